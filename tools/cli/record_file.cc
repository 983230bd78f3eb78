// Record files read through the record manager with the command's own
// position blocks.
#include "record_file.h"

#include <cstring>

#include "cli.h"

namespace pelmarin_cli {

// Wraps one record file of the data set: Open fills the position block and the key table, and the
// other calls pass that block to the record manager, which keeps the current record through it.
// The reads share one buffer sized for the longest record, so a record is valid only until the
// next call that fills it. Key table entries start at -1, the value that ends the table when Open
// counts the keys.
RecordFile::RecordFile(const std::string& name) : name_(name), record_(PELMARIN_MAX_RECORD_LENGTH) {
  for (int32_t& k : keys_) k = -1;
}

RecordFile::RecordFile(const std::string& name, const std::string& data_set)
    : name_(name), data_set_(data_set), other_data_set_(true), record_(PELMARIN_MAX_RECORD_LENGTH) {
  for (int32_t& k : keys_) k = -1;
}

// Closes only what Open opened; a failed Open leaves nothing to close here.
RecordFile::~RecordFile() {
  if (open_) {
    uint16_t length = 0;
    RecordCall(PELMARIN_OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
  }
}

int32_t RecordFile::Open() {
  const char* dir = DataDirectory();
  // The folder and the name are joined as they are, so the folder must bring its own trailing
  // slash.
  const std::string path =
      (other_data_set_ ? data_set_ : std::string(dir != nullptr ? dir : "")) + name_;
  int32_t status = OpenRecordFile(keys_, path.c_str(), 0, block_);
  open_ = status == PELMARIN_STATUS_OK;
  key_count_ = 0;
  while (open_ && key_count_ < PELMARIN_MAX_KEYS && keys_[key_count_] != -1) ++key_count_;
  return status;
}

// key_value must point to at least key_length(k) bytes, as that many are copied whatever the
// operation. A failed read keeps the former length_, which WalkFailure needs to label the last
// record read.
int32_t RecordFile::Get(int32_t operation, int k, const void* key_value) {
  if (key_value != nullptr) std::memcpy(key_, key_value, key_length(k));
  uint16_t length = static_cast<uint16_t>(record_.size());
  int32_t status = RecordCall(operation, block_, record_.data(), &length, key_, k, keys_[k]);
  if (status == PELMARIN_STATUS_OK) length_ = length;
  return status;
}

int32_t RecordFile::GetDirect(uint32_t position, int k) {
  // The record manager takes the wanted position from the first four bytes of the data buffer, and
  // the record then overwrites it there.
  std::memcpy(record_.data(), &position, 4);
  uint16_t length = static_cast<uint16_t>(record_.size());
  int32_t status =
      RecordCall(PELMARIN_OP_GET_DIRECT, block_, record_.data(), &length, key_, k, keys_[k]);
  if (status == PELMARIN_STATUS_OK) length_ = length;
  return status;
}

bool RecordFile::Position(uint32_t* position) {
  unsigned char at[4];
  uint16_t length = 4;
  if (RecordCall(PELMARIN_OP_GET_POSITION, block_, at, &length, nullptr, 0, 0) !=
      PELMARIN_STATUS_OK) {
    return false;
  }
  std::memcpy(position, at, 4);
  return true;
}

// length must not exceed PELMARIN_MAX_RECORD_LENGTH, the size of the buffer the record is copied
// into.
int32_t RecordFile::Insert(const void* record, std::size_t length, int k) {
  std::memcpy(record_.data(), record, length);
  uint16_t n = static_cast<uint16_t>(length);
  return RecordCall(PELMARIN_OP_INSERT, block_, record_.data(), &n, key_, k, keys_[k]);
}

int32_t RecordFile::Transaction(int32_t operation, int32_t key) {
  uint16_t length = 0;
  return RecordCall(operation, block_, nullptr, &length, nullptr, key, 0);
}

std::string StatusText(int32_t status) {
  return StatusWords(status) + " (status " + std::to_string(status) + ")";
}

namespace {

// Puts the number together from its lowest byte up, whatever the machine's byte order or the
// pointer's alignment: 2C 01 00 00 gives 300.
int32_t Int32At(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string RecordLabel(const std::string& file, const unsigned char* record, std::size_t length) {
  // The number lies in bytes 80 to 83, so a record needs 84 bytes before it can be read.
  if (file == "AREA.DBF" && length >= 84) {
    return "area " + std::to_string(Int32At(record + 80)) + " '" + ShownField(record, 20) + "'";
  }
  if (file == "AREALOC.DBF" && length >= 12) {
    return "link of area " + std::to_string(Int32At(record)) + " to '" + ShownField(record + 4, 8) +
           "'";
  }
  if (length >= 8) {
    const char* kind = file == "LOCATS2.DBF" ? "location" : "doctor";
    return std::string(kind) + " '" + ShownField(record, 8) + "'";
  }
  return "a record of " + std::to_string(length) + " bytes";
}

// With no record visited there is no current one to name. Otherwise the message gives its position
// if the record manager can still tell it, and the label alone if not.
std::string WalkFailure(RecordFile* file, int k, int64_t count, int32_t status) {
  std::string where;
  uint32_t position = 0;
  if (count == 0) {
    where = "cannot be read from its first record";
  } else if (file->Position(&position)) {
    where = "cannot be read past the record at position " + std::to_string(position) + " (" +
            RecordLabel(file->name(), file->record(), file->length()) + ")";
  } else {
    where = "cannot be read past " + RecordLabel(file->name(), file->record(), file->length());
  }
  return file->name() + " " + where + " along key " + std::to_string(k) + ": " + StatusText(status);
}

}  // namespace pelmarin_cli
