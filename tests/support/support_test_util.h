// Helpers for the support library's tests: temporary directories, file
// definitions, and an open record file.
#ifndef PELMARIN_TESTS_SUPPORT_SUPPORT_TEST_UTIL_H_
#define PELMARIN_TESTS_SUPPORT_SUPPORT_TEST_UTIL_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pelmarin_recordmgr.h"

namespace support_test {

// A temporary folder under the system's temporary folder, removed with
// everything in it (folders and files a test made read-only too).
class ScratchDir {
 public:
  // Tries up to 100 random names, since one may be taken, and aborts when none works, so path_ is
  // not empty afterwards.
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) abort();
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[40];
      snprintf(name, sizeof name, "pelmarin-support-%08x", static_cast<unsigned>(random()));
      const std::filesystem::path candidate = base / name;
      // True only when this call made the folder, so two test processes cannot share one.
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.u8string();
    }
    if (path_.empty()) abort();
  }
  ~ScratchDir() { Remove(std::filesystem::u8path(path_)); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(path_), ec)) {
      names.insert(e.path().filename().u8string());
    }
    return names;
  }

 private:
  // Works depth first, because remove takes a folder only once it is empty. symlink_status looks
  // at a link itself, so the link is removed and its target left alone.
  static void Remove(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_directory(st)) {
      // Without these rights a folder made read-only could be neither listed nor emptied.
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
      // Listed in full first, so that nothing is deleted under a running iterator.
      std::vector<fs::path> entries;
      for (const auto& e : fs::directory_iterator(path, ec)) entries.push_back(e.path());
      for (const fs::path& e : entries) Remove(e);
    } else if (!fs::is_symlink(st)) {
      fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove(path, ec);
  }
  std::string path_;
};

// In brace order, {8, 4, type, 0} covers bytes 8 to 11 of the record.
struct Seg {
  uint16_t offset;
  uint16_t length;
  uint8_t type;
  uint8_t flags;
};

struct KeySpec {
  bool duplicates;
  std::vector<Seg> segments;
};

// A key's place in the list is its number. Zeroing first gives unused slots and padding known
// bytes, so definitions can be compared with memcmp. The loops stop at the array limits but the
// counts do not: too many keys give a key_count over PELMARIN_MAX_KEYS without a write past
// def.keys.
inline pelmarin_file_definition MakeDefinition(uint16_t record_length,
                                               const std::vector<KeySpec>& keys) {
  pelmarin_file_definition def;
  memset(&def, 0, sizeof def);
  def.magic = PELMARIN_FILE_DEFINITION_MAGIC;
  def.version = PELMARIN_FILE_DEFINITION_VERSION;
  def.record_length = record_length;
  def.key_count = static_cast<uint16_t>(keys.size());
  for (size_t k = 0; k < keys.size() && k < PELMARIN_MAX_KEYS; ++k) {
    def.keys[k].flags = keys[k].duplicates ? PELMARIN_KEY_DUPLICATES : 0;
    def.keys[k].segment_count = static_cast<uint8_t>(keys[k].segments.size());
    for (size_t s = 0; s < keys[k].segments.size() && s < PELMARIN_MAX_SEGMENTS; ++s) {
      const Seg& g = keys[k].segments[s];
      def.keys[k].segments[s] = {g.offset, g.length, g.type, g.flags, 0};
    }
  }
  return def;
}

inline int32_t CreateFile(const std::string& path, const pelmarin_file_definition& def,
                          uint16_t length = 0) {
  pelmarin_file_definition copy = def;
  // 0 stands for the whole struct; another value gives Create a shorter definition.
  if (length == 0) length = static_cast<uint16_t>(sizeof copy);
  std::vector<char> key(path.begin(), path.end());
  key.push_back('\0');
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {0};
  return RecordCall(PELMARIN_OP_CREATE, block, &copy, &length, key.data(), 0, 0);
}

// One open of a record file.
class RecordFile {
 public:
  RecordFile() { memset(block_, 0, sizeof block_); }
  ~RecordFile() { Close(); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Call it on a closed object, because block_ is reused without a Close.
  int32_t Open(const std::string& path) {
    for (auto& e : key_table_) e = -1;
    int32_t s = OpenRecordFile(key_table_, path.c_str(), 0, block_);
    open_ = s == 0;
    return s;
  }
  // Clearing open_ first gives one close for each successful Open, even when a test closes the
  // file and the destructor calls this again.
  int32_t Close() {
    if (!open_) return 0;
    open_ = false;
    uint16_t len = 0;
    return RecordCall(PELMARIN_OP_CLOSE, block_, nullptr, &len, nullptr, 0, 0);
  }
  // Runs op with record as the data buffer (resized to the data length).
  int32_t Call(int32_t op, std::string* record, std::string* key, int key_number) {
    // The caller sizes record beforehand; a length put back into len is not returned.
    uint16_t len = static_cast<uint16_t>(record->size());
    // Leaves room for a key the call writes back; a shorter key is padded with zero bytes.
    key->resize(PELMARIN_MAX_KEY_LENGTH, '\0');
    // A key number outside 0 to 7 is passed on unchanged for RecordCall to judge, while the lookup
    // uses entry 0 to stay inside the table.
    int32_t s = RecordCall(op, block_, &(*record)[0], &len, &(*key)[0], key_number,
                           key_table_[key_number >= 0 && key_number < 8 ? key_number : 0]);
    return s;
  }
  // Begin Transaction (key_number PELMARIN_TRANSACTION_READ or _WRITE), End
  // or Abort Transaction on the file's data set.
  int32_t Transaction(int32_t op, int32_t key_number = 0) {
    uint16_t len = 0;
    return RecordCall(op, block_, nullptr, &len, nullptr, key_number, 0);
  }
  unsigned char* block() { return block_; }
  const int32_t* key_table() const { return key_table_; }

 private:
  unsigned char block_[PELMARIN_POSITION_BLOCK_SIZE];
  int32_t key_table_[PELMARIN_MAX_KEYS + 1];
  bool open_ = false;
};

// A file that cannot be opened and an empty one both give an empty string.
inline std::string ReadWholeFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Output of a shell command.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  // Only standard output is read and the exit status is dropped, so a failed command shows only in
  // its text.
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace support_test

#endif  // PELMARIN_TESTS_SUPPORT_SUPPORT_TEST_UTIL_H_
