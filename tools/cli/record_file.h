// The record files of the data set as the record manager holds them, read
// (and for import's areas, written) with position blocks of the command's
// own, beside the library's. The path is the one the library opens, so that
// both share the data set's connection and, inside a transaction of this
// thread, its snapshot.
#ifndef PELMARIN_TOOLS_CLI_RECORD_FILE_H_
#define PELMARIN_TOOLS_CLI_RECORD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelmarin_recordmgr.h"

namespace pelmarin_cli {

class RecordFile {
 public:
  explicit RecordFile(const std::string& name);
  // The file of another data set (its name as in a path: "dir/").
  RecordFile(const std::string& name, const std::string& data_set);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens the file in the data directory; returns the record manager's
  // status. Once open, it is closed by the destructor.
  int32_t Open();
  const std::string& name() const { return name_; }
  int key_count() const { return key_count_; }
  // The length of key k's values (from the key table).
  std::size_t key_length(int k) const { return static_cast<std::size_t>(keys_[k] & 0xFF); }

  // A Get operation (GetFirst, GetLast, GetNext, GetPrevious, GetEqual,
  // GetGreaterOrEqual) on key k; key_value is read by GetEqual and
  // GetGreaterOrEqual. On 0 the record is in record().
  int32_t Get(int32_t operation, int k, const void* key_value = nullptr);
  // Reads the record at position (of GetPosition) and makes it current on
  // key k.
  int32_t GetDirect(uint32_t position, int k);
  // The position of the current record; false when there is none.
  bool Position(uint32_t* position);
  // Inserts record (the file's record length); key k's value comes back in
  // the key buffer.
  int32_t Insert(const void* record, std::size_t length, int k);
  // Begin (key PELMARIN_TRANSACTION_*), End and Abort of a transaction over
  // every file of the data set.
  int32_t Transaction(int32_t operation, int32_t key = 0);

  const unsigned char* record() const { return record_.data(); }
  std::size_t length() const { return length_; }

 private:
  std::string name_;
  std::string data_set_;
  bool other_data_set_ = false;
  bool open_ = false;
  int key_count_ = 0;
  int32_t keys_[PELMARIN_MAX_KEYS] = {};
  unsigned char block_[PELMARIN_POSITION_BLOCK_SIZE] = {};
  std::vector<unsigned char> record_;
  std::size_t length_ = 0;
  unsigned char key_[PELMARIN_MAX_KEY_LENGTH] = {};
};

// "I/O error (status 2)"
std::string StatusText(int32_t status);

// How a record of one of the five files is named in messages: "doctor
// 'D1'", "area 3 'North'", "link of area 3 to 'L1'".
std::string RecordLabel(const std::string& file, const unsigned char* record, std::size_t length);

// Walks key k of an open file from its first record to its end, calling
// visit() with each record current in file. Returns the status that ended
// the walk (9 at the end of the file) and the records visited in *count.
template <typename Visit>
int32_t WalkKey(RecordFile* file, int k, int64_t* count, Visit visit) {
  *count = 0;
  int32_t status = file->Get(PELMARIN_OP_GET_FIRST, k);
  while (status == PELMARIN_STATUS_OK) {
    ++*count;
    visit();
    status = file->Get(PELMARIN_OP_GET_NEXT, k);
  }
  return status;
}

// Why a walk of key k stopped short: "DOCTORS2.DBF cannot be read past the
// record at position 65 (doctor 'D1') along key 0: I/O error (status 2)".
// The file's current record is the last one the walk read (count of them).
std::string WalkFailure(RecordFile* file, int k, int64_t count, int32_t status);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_RECORD_FILE_H_
