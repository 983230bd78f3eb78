// The definitions of the five record files, created through the record
// manager's Create operation.
#include "standard_files.h"

#include <string.h>

#include <vector>

#include "pelmarin_recordmgr.h"
#include "platform/platform.h"

namespace pelmarin_tools {

namespace platform = pelmarin_support::platform;

const char* const kStandardFileNames[5] = {"DOCTORS2.DBF", "DOCANCIL.DBF", "LOCATS2.DBF",
                                           "AREA.DBF", "AREALOC.DBF"};

namespace {

constexpr uint8_t kString = PELMARIN_SEGMENT_STRING;
constexpr uint8_t kSigned = PELMARIN_SEGMENT_SIGNED;
constexpr uint8_t kUnsigned = PELMARIN_SEGMENT_UNSIGNED;
constexpr uint8_t kAutoincrement = PELMARIN_SEGMENT_AUTOINCREMENT;
constexpr uint8_t kFold = PELMARIN_SEGMENT_CASE_INSENSITIVE;

struct SegmentSpec {
  uint16_t offset;
  uint16_t length;
  uint8_t type;
  uint8_t flags;
};

class Definition {
 public:
  explicit Definition(uint16_t record_length) {
    memset(&def_, 0, sizeof def_);
    def_.magic = PELMARIN_FILE_DEFINITION_MAGIC;
    def_.version = PELMARIN_FILE_DEFINITION_VERSION;
    def_.record_length = record_length;
  }
  Definition& Key(bool duplicates, std::initializer_list<SegmentSpec> segments) {
    pelmarin_key_definition& key = def_.keys[def_.key_count++];
    key.flags = duplicates ? PELMARIN_KEY_DUPLICATES : 0;
    for (const SegmentSpec& s : segments) {
      pelmarin_key_segment& seg = key.segments[key.segment_count++];
      seg.offset = s.offset;
      seg.length = s.length;
      seg.type = s.type;
      seg.flags = s.flags;
    }
    return *this;
  }
  const pelmarin_file_definition& get() const { return def_; }

 private:
  pelmarin_file_definition def_;
};

}  // namespace

// Returns the first system error met when the directory is still missing at
// the end (a root or a share name cannot be made, but exists).
int MakeDirectories(const std::string& directory, std::vector<std::string>* made) {
  if (directory.empty() || IsServerDataSet(directory)) return 0;
  int first_error = 0;
  for (size_t at = 0; at <= directory.size(); ++at) {
    if (at < directory.size() && !platform::IsSeparator(directory[at])) continue;
    const std::string partial = directory.substr(0, at);
    platform::FileInfo info;
    if (partial.empty() || platform::StatPath(partial, &info) == 0) continue;
    const int err = platform::MakeDirectory(partial);
    if (err == 0) {
      // The new directory's name is durable only once its parent is synced:
      // a data set created in it must not vanish with it at a power cut.
      std::string parent, name;
      platform::SplitPath(partial, &parent, &name);
      platform::SyncDirectory(parent);
      made->push_back(partial);
    } else if (!platform::IsExistsError(err) && first_error == 0) {
      first_error = err;
    }
  }
  platform::FileInfo info;
  if (platform::StatPath(directory, &info) == 0 && info.directory) return 0;
  return first_error != 0 ? first_error : platform::LastError();
}

void RemoveDirectories(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) platform::RemoveEmptyDirectory(*it);
}

namespace {

// The name of a standard file that the data set in directory holds already
// (also as a file of the older format), or null.
const char* ExistingStandardFile(const std::string& prefix) {
  for (const char* name : kStandardFileNames) {
    const int32_t status = RecordFileStatus(prefix + name);
    if (status == PELMARIN_STATUS_OK || status == PELMARIN_STATUS_OLDER_FORMAT) return name;
  }
  return nullptr;
}

}  // namespace

std::vector<pelmarin_file_definition> StandardDefinitions() {
  constexpr bool kUnique = false, kDuplicates = true;
  return {
      // DOCTORS2.DBF: code; text_a
      Definition(195)
          .Key(kUnique, {{0, 8, kString, kFold}})
          .Key(kDuplicates, {{10, 30, kString, kFold}})
          .get(),
      // DOCANCIL.DBF: code; id
      Definition(286)
          .Key(kUnique, {{0, 8, kString, kFold}})
          .Key(kDuplicates, {{8, 20, kString, kFold}})
          .get(),
      // LOCATS2.DBF: code; flags; text
      Definition(68)
          .Key(kUnique, {{0, 8, kString, kFold}})
          .Key(kDuplicates, {{8, 2, kUnsigned, 0}})
          .Key(kDuplicates, {{18, 30, kString, kFold}})
          .get(),
      // AREA.DBF: name; unique (autoincrement)
      Definition(84)
          .Key(kUnique, {{0, 20, kString, kFold}})
          .Key(kUnique, {{80, 4, kAutoincrement, 0}})
          .get(),
      // AREALOC.DBF: area, then code
      Definition(14).Key(kDuplicates, {{0, 4, kSigned, 0}, {4, 8, kString, kFold}}).get(),
  };
}

bool IsServerDataSet(const std::string& name) {
  return name.compare(0, 3, "pg:") == 0 || name.compare(0, 13, "postgresql://") == 0 ||
         name.compare(0, 11, "postgres://") == 0;
}

int32_t RecordFileStatus(const std::string& path) {
  unsigned char position_block[PELMARIN_POSITION_BLOCK_SIZE] = {0};
  const int32_t status = OpenRecordFile(nullptr, path.c_str(), 0, position_block);
  if (status == PELMARIN_STATUS_OK) {
    uint16_t length = 0;
    RecordCall(PELMARIN_OP_CLOSE, position_block, nullptr, &length, nullptr, 0, 0);
  }
  return status;
}

namespace {

// Creates the files; with encoding not null, records it with them.
int32_t Create(const std::string& directory, const char* encoding, std::string* failed_file) {
  const std::vector<pelmarin_file_definition> definitions = StandardDefinitions();
  const std::string prefix = directory.empty() ? directory : platform::DirectoryPrefix(directory);
  // Refuse before creating anything when any of the files exists.
  if (const char* existing = ExistingStandardFile(prefix)) {
    if (failed_file != nullptr) *failed_file = existing;
    return PELMARIN_STATUS_FILE_EXISTS;
  }
  std::vector<std::string> made;
  auto remove_made = [&made] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) platform::RemoveEmptyDirectory(*it);
  };
  if (const int err = MakeDirectories(directory, &made)) {
    remove_made();
    if (failed_file != nullptr) *failed_file = kStandardFileNames[0];
    return platform::ErrorStatus(err) == PELMARIN_STATUS_ACCESS_DENIED
               ? PELMARIN_STATUS_ACCESS_DENIED
               : PELMARIN_STATUS_FILE_NOT_FOUND;
  }
  // All five files in one transaction: all of them appear, or none.
  const pelmarin_file_definition* defs[5];
  for (int i = 0; i < 5; ++i) defs[i] = &definitions[static_cast<size_t>(i)];
  int32_t status;
  if (encoding != nullptr) {
    const char* const names[] = {"encoding"};
    const char* const values[] = {encoding};
    status = pelmarin_support_create_data_set(prefix.c_str(), 5, kStandardFileNames, defs, 1, names,
                                              values);
  } else {
    status = pelmarin_support_create_record_files(prefix.c_str(), 5, kStandardFileNames, defs);
  }
  if (status != PELMARIN_STATUS_OK) {
    remove_made();
    if (failed_file != nullptr) {
      const char* existing =
          status == PELMARIN_STATUS_FILE_EXISTS ? ExistingStandardFile(prefix) : nullptr;
      *failed_file = existing != nullptr ? existing : kStandardFileNames[0];
    }
    return status;
  }
  return 0;
}

}  // namespace

int32_t CreateStandardFiles(const std::string& directory, std::string* failed_file) {
  return Create(directory, nullptr, failed_file);
}

int32_t CreateStandardDataSet(const std::string& directory, const std::string& encoding,
                              std::string* failed_file) {
  return Create(directory, encoding.c_str(), failed_file);
}

}  // namespace pelmarin_tools
