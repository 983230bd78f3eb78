// Fixture and helpers of the doctor tests: building DoctorRecords, reading
// and planting the stored DOCTORS2.DBF and DOCANCIL.DBF records past the
// library's functions, building tagged areas, and checking reports.
#ifndef PELMARIN_TESTS_LIBRARY_DOCTOR_FIXTURE_H_
#define PELMARIN_TESTS_LIBRARY_DOCTOR_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/library_fixture.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace doctor_test {

using Bytes = std::vector<unsigned char>;

constexpr int32_t kOpInsert = pelmarin::kOpInsert;
constexpr int32_t kOpUpdate = pelmarin::kOpUpdate;
constexpr int32_t kOpDelete = pelmarin::kOpDelete;
constexpr int32_t kOpGetEqual = pelmarin::kOpGetEqual;

constexpr int32_t kNotFound = 4;  // the record manager's "no such key"
constexpr int32_t kBusy = 85;     // a refusal that is not "no such key"

constexpr char kMainFile[] = "DOCTORS2.DBF";
constexpr char kAncillaryFile[] = "DOCANCIL.DBF";

struct Code {
  explicit Code(const std::string& text) { pelmarin_test::SetField(bytes, 8, text); }
  char bytes[8];
};

struct Id {
  explicit Id(const std::string& text) { pelmarin_test::SetField(bytes, 20, text); }
  char bytes[20];
};

// A doctor with every fixed field set from its code; tagged fields blank.
inline DoctorRecord Doctor(const std::string& code, const std::string& id = "") {
  using pelmarin_test::SetField;
  DoctorRecord r;
  std::memset(&r, 0x5A, sizeof r);  // reserved and trailing must not matter
  SetField(r.code, 8, code);
  r.flags = 0x8421;
  SetField(r.id, 20, id.empty() ? "ID-" + code : id);
  SetField(r.text_a, 30, "Alder " + code);
  SetField(r.text_b, 30, "Birch street 4");
  SetField(r.text_c, 30, "Cedar town");
  SetField(r.text_d, 10, "D-" + code);
  SetField(r.text_e, 20, "Elm " + code);
  SetField(r.tag1_text, 60, "");
  SetField(r.tag2_text, 60, "");
  SetField(r.tag3_text, 40, "");
  SetField(r.tag4_text, 2, "");
  SetField(r.tag5_text, 10, "");
  SetField(r.tag8_text, 10, "");
  SetField(r.tag7_text, 20, "");
  r.mark = 'M';
  return r;
}

// One tagged entry, and an area built from entries laid back to back.
using pelmarin_test::TagEntry;

inline Bytes Area(const std::vector<TagEntry>& entries) { return pelmarin_test::TagChain(entries); }

// A 286-byte ancillary record: code, id, used length, area bytes (zero after).
inline Bytes AncillaryRecord(const std::string& code, const std::string& id, int16_t used,
                             const Bytes& area) {
  Bytes r(286, 0);
  pelmarin_test::SetField(&r[0], 8, code);
  pelmarin_test::SetField(&r[8], 20, id);
  r[28] = static_cast<unsigned char>(static_cast<uint16_t>(used) & 0xFF);
  r[29] = static_cast<unsigned char>(static_cast<uint16_t>(used) >> 8);
  EXPECT_LE(area.size(), 256u);
  std::copy(area.begin(), area.begin() + (area.size() < 256 ? area.size() : 256), r.begin() + 30);
  return r;
}

inline int16_t TagUsed(const Bytes& ancillary) {
  return static_cast<int16_t>(ancillary[28] | (ancillary[29] << 8));
}

inline Bytes AreaBytes(const Bytes& ancillary, std::size_t n) {
  return Bytes(ancillary.begin() + 30, ancillary.begin() + 30 + n);
}

inline std::string Text(const Bytes& v, std::size_t at, std::size_t n) {
  return std::string(v.begin() + at, v.begin() + at + n);
}

inline std::string Field(const void* p, std::size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// A field of `width` bytes holding text followed by zero bytes, as a tagged
// field reads back.
inline std::string ZeroFilled(const std::string& text, std::size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, '\0');
  return s;
}

class DoctorTest : public pelmarin_test::LibraryTest {
 protected:
  int32_t Write(const std::string& old_code, DoctorRecord record) {
    Code old(old_code);
    return doctor_write1_code(old.bytes, &record);
  }
  int32_t ReadByCode(const std::string& code, DoctorRecord* out) {
    Code key(code);
    return doctor_read1by_code(key.bytes, out);
  }
  int32_t ReadById(const std::string& id, DoctorRecord* out) {
    Id key(id);
    return doctor_read1by_ID(key.bytes, out);
  }
  int32_t Delete(const std::string& code) {
    Code key(code);
    return doctor_delete_code(key.bytes);
  }

  // The stored record with this code, read with the record manager's
  // GetEqual; empty when there is none. Clears the call log.
  Bytes Stored(pelmarin::FileId file, const std::string& code) {
    Bytes bytes;
    Code key(code);
    EXPECT_TRUE(pelmarin::AcquireFiles());
    if (pelmarin::FileCall(file, kOpGetEqual, key.bytes, 0) == 0) {
      const unsigned char* buffer = pelmarin::RecordBuffer(file);
      bytes.assign(buffer, buffer + pelmarin::RecordLength(file));
    }
    pelmarin::ReleaseFiles();
    RestoreCalls();
    return bytes;
  }
  Bytes StoredMain(const std::string& code) { return Stored(pelmarin::kDoctorsFile, code); }
  Bytes StoredAncillary(const std::string& code) { return Stored(pelmarin::kAncillaryFile, code); }

  // Inserts a raw record past the library's write, replacing the one with
  // the same code if there is one. Clears the call log.
  void Plant(pelmarin::FileId file, const Bytes& record) {
    ASSERT_EQ(record.size(), pelmarin::RecordLength(file));
    ASSERT_TRUE(pelmarin::AcquireFiles());
    unsigned char* buffer = pelmarin::RecordBuffer(file);
    Bytes key(record.begin(), record.begin() + 8);
    int32_t found = pelmarin::FileCall(file, kOpGetEqual, key.data(), 0);
    std::memcpy(buffer, record.data(), record.size());
    int32_t status = pelmarin::FileCall(file, found == 0 ? kOpUpdate : kOpInsert, buffer, 0);
    pelmarin::ReleaseFiles();
    RestoreCalls();
    ASSERT_EQ(status, 0);
  }
  void PlantAncillary(const Bytes& record) { Plant(pelmarin::kAncillaryFile, record); }

  // Deletes the stored record with this code past the library's delete.
  // Clears the call log.
  void Remove(pelmarin::FileId file, const std::string& code) {
    Code key(code);
    ASSERT_TRUE(pelmarin::AcquireFiles());
    int32_t status = pelmarin::FileCall(file, kOpGetEqual, key.bytes, 0);
    if (status == 0) status = pelmarin::FileCall(file, kOpDelete, key.bytes, 0);
    pelmarin::ReleaseFiles();
    RestoreCalls();
    ASSERT_EQ(status, 0);
  }

  // Operations on one file since the call log was last cleared.
  std::vector<int32_t> Ops(const std::string& file) const {
    std::vector<int32_t> ops;
    for (const auto& call : faults_.CallsOn(file)) {
      // Not the open and its check.
      if (call.operation != 0 && call.operation != pelmarin::kOpStat) ops.push_back(call.operation);
    }
    return ops;
  }

  // Exactly one report posted, for this status and file.
  void ExpectOneReport(int32_t status, const std::string& file) {
    std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    const Bytes& report = notices[0].report;
    ASSERT_EQ(report.size(), 148u);
    uint32_t code;
    std::memcpy(&code, report.data() + 12, 4);
    EXPECT_EQ(code, (static_cast<uint32_t>(status) + 40000u) | 0x80000000u);
    EXPECT_EQ(Text(report, 2, 8), "Pelmarin");
    EXPECT_EQ(Text(report, 20, 128), pelmarin_test::Padded(file, 128));
  }

 private:
  // The helpers' own record-manager calls are not the library's: they end
  // by clearing the call log.
  void RestoreCalls() { faults_.ClearCalls(); }
};

}  // namespace doctor_test

#endif  // PELMARIN_TESTS_LIBRARY_DOCTOR_FIXTURE_H_
