// Fixture of the black-box tests: the shared library loaded with dlopen over a
// fresh data directory of real record files, its seventeen functions looked up
// by name, notices captured through the support library's handler, and the
// stored records read back through the record manager on a position block of
// the test's own.
#ifndef PELMARIN_TESTS_LIBRARY_CONFORMANCE_FIXTURE_H_
#define PELMARIN_TESTS_LIBRARY_CONFORMANCE_FIXTURE_H_

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/dataset_faults.h"
#include "common/test_util.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

namespace conformance {

using Bytes = std::vector<unsigned char>;

// The seventeen exported functions, resolved from the loaded library.
struct Api {
  int32_t (*doctor_read1by_code)(char*, DoctorRecord*);
  int32_t (*doctor_read1by_ID)(char*, DoctorRecord*);
  int32_t (*doctor_write1_code)(char*, DoctorRecord*);
  int32_t (*doctor_delete_code)(char*);
  int32_t (*doctor_list2)(int32_t, int32_t, int32_t, char*, int32_t, DoctorListEntry*, int32_t);
  int32_t (*location_read1by_code)(char*, LocationRecord*);
  int32_t (*location_write1_code)(char*, LocationRecord*);
  int32_t (*location_delete_code)(char*);
  int32_t (*location_list1)(int32_t, int32_t, int32_t, char*, int32_t, LocationRecord*, int32_t);
  int32_t (*area_read1by_unique)(int32_t, AreaRecord*);
  int32_t (*area_read1by_name)(char*, AreaRecord*);
  int32_t (*area_write1)(AreaRecord*);
  int32_t (*area_delete_unique)(int32_t);
  int32_t (*area_list1)(int32_t, char*, AreaRecord*, int32_t);
  int32_t (*area_get_locations)(int32_t, AreaLocationEntry*, int32_t);
  int32_t (*area_set_locations)(int32_t, const AreaLocationEntry*, int32_t);
  int32_t (*area_check_location)(int32_t, const char*);
};

// One posted notice: the decoded fields and copies of the raw request and
// report block, with the address the request named.
struct Notice {
  bool has_sender;
  std::string sender;
  int16_t kind;
  std::string source;
  int32_t code;
  std::string message;
  Bytes request;
  Bytes report;
  const void* report_address;
};

inline std::mutex& NoticeMutex() {
  static std::mutex mu;
  return mu;
}

inline std::vector<Notice>& NoticeList() {
  static std::vector<Notice> notices;
  return notices;
}

inline void CaptureNotice(const pelmarin_notice* n, void*) {
  Notice copy;
  copy.has_sender = n->has_sender != 0;
  copy.sender = n->sender;
  copy.kind = n->kind;
  copy.source = n->source;
  copy.code = n->code;
  copy.message = n->message;
  copy.request.assign(n->request, n->request + PELMARIN_NOTICE_REQUEST_SIZE);
  copy.report.assign(n->report, n->report + PELMARIN_NOTICE_REPORT_SIZE);
  copy.report_address = n->report;
  std::lock_guard<std::mutex> lock(NoticeMutex());
  NoticeList().push_back(copy);
}

// The report code of a record-manager status, as a signed value.
inline int32_t ReportCode(int32_t status) {
  return static_cast<int32_t>((static_cast<uint32_t>(status) + 40000u) | 0x80000000u);
}

// A fixed field of width bytes: text, then spaces.
inline std::string Pad(const std::string& text, std::size_t width) {
  return pelmarin_test::Padded(text, width);
}

// A fixed field of width bytes: text, then zero bytes.
inline std::string ZeroPad(const std::string& text, std::size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, '\0');
  return s;
}

inline std::string Str(const void* p, std::size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

inline std::string Str(const Bytes& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + at, b.begin() + at + n);
}

inline uint32_t U32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

inline uint16_t U16(const Bytes& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline bool Zero(const Bytes& b, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// An 8- or 20-byte key field filled with spaces.
template <std::size_t N>
struct Field {
  explicit Field(const std::string& text) { pelmarin_test::SetField(bytes, N, text); }
  char bytes[N];
};
using Code = Field<8>;
using Name = Field<20>;

class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(NoticeMutex());
      NoticeList().clear();
    }
    pelmarin_support_set_notice_handler(&CaptureNotice, nullptr);
    pelmarin_support_set_sender("HOSTAPP1");
    pelmarin_test::CreateStandardFilesOrFail(dir_.path());
    ASSERT_EQ(pelmarin_support_set_data_directory(dir_.path().c_str()), 0);
    Load();
  }

  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    pelmarin_support_set_notice_handler(nullptr, nullptr);
    pelmarin_support_set_data_directory(nullptr);
    pelmarin_support_set_sender(nullptr);
  }

  void Load() {
    ASSERT_EQ(handle_, nullptr);
    handle_ = dlopen(PELMARIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
#define PELMARIN_RESOLVE(name)                                              \
  api_.name = reinterpret_cast<decltype(api_.name)>(dlsym(handle_, #name)); \
  ASSERT_NE(api_.name, nullptr) << #name;
    PELMARIN_RESOLVE(doctor_read1by_code)
    PELMARIN_RESOLVE(doctor_read1by_ID)
    PELMARIN_RESOLVE(doctor_write1_code)
    PELMARIN_RESOLVE(doctor_delete_code)
    PELMARIN_RESOLVE(doctor_list2)
    PELMARIN_RESOLVE(location_read1by_code)
    PELMARIN_RESOLVE(location_write1_code)
    PELMARIN_RESOLVE(location_delete_code)
    PELMARIN_RESOLVE(location_list1)
    PELMARIN_RESOLVE(area_read1by_unique)
    PELMARIN_RESOLVE(area_read1by_name)
    PELMARIN_RESOLVE(area_write1)
    PELMARIN_RESOLVE(area_delete_unique)
    PELMARIN_RESOLVE(area_list1)
    PELMARIN_RESOLVE(area_get_locations)
    PELMARIN_RESOLVE(area_set_locations)
    PELMARIN_RESOLVE(area_check_location)
#undef PELMARIN_RESOLVE
  }

  void Unload() {
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(dlclose(handle_), 0);
    handle_ = nullptr;
  }

  // Unloads the library (closing its files) and loads it again.
  void Reload() {
    Unload();
    Load();
  }

  // Makes the data set's database readable only; the next load opens it for
  // reading, so that the record manager refuses every write on every file
  // (status 46), and every writing transaction with it.
  void MakeDataSetReadOnly() {
    ASSERT_EQ(chmod(pelmarin_test::DataSetDatabase(dir_.path()).c_str(), 0444), 0);
  }

  // Makes the database refuse these writes (pelmarin_test::RefusedWrites) on
  // one record file only: the record manager gives kRefusedWriteStatus.
  void RefuseWrites(const std::string& file, unsigned which) {
    ASSERT_EQ(pelmarin_test::RefuseWrites(dir_.path(), file, which), "");
  }

  // Runs SQL on the data set's database past the library.
  void DataSetSql(const std::string& sql) {
    ASSERT_EQ(pelmarin_test::RunSql(pelmarin_test::DataSetDatabase(dir_.path()), sql), "");
  }

  // Everything the data set holds, to compare before and after a call.
  std::string DataSetContents() { return pelmarin_test::DataSetContents(dir_.path()); }

  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> lock(NoticeMutex());
    return NoticeList();
  }

  void ClearNotices() {
    std::lock_guard<std::mutex> lock(NoticeMutex());
    NoticeList().clear();
  }

  // Exactly one notice posted since the last clear: a failure report of this
  // status and message.
  void ExpectOneReport(int32_t status, const std::string& message) {
    std::vector<Notice> notices = Notices();
    ASSERT_EQ(notices.size(), 1u) << "expected one report for " << message;
    EXPECT_EQ(notices[0].kind, 5);
    EXPECT_EQ(notices[0].source, "Pelmarin");
    EXPECT_EQ(notices[0].code, ReportCode(status));
    EXPECT_EQ(notices[0].message, message);
    EXPECT_EQ(Str(notices[0].report, 20, 128), Pad(message, 128));
  }

  // ---- Stored records, read past the library ----------------------------

  // Opens one of the five files on a position block of the test's own.
  class File {
   public:
    File(const std::string& path) { status_ = OpenRecordFile(keys_, path.c_str(), 0, pos_); }
    ~File() {
      if (status_ == 0) {
        uint16_t length = 0;
        RecordCall(PELMARIN_OP_CLOSE, pos_, nullptr, &length, nullptr, 0, 0);
      }
    }
    int32_t status() const { return status_; }
    int32_t Call(int32_t op, Bytes* data, void* key, int32_t key_number) {
      uint16_t length = static_cast<uint16_t>(data->size());
      return RecordCall(op, pos_, data->data(), &length, key, key_number, keys_[key_number]);
    }

   private:
    unsigned char pos_[PELMARIN_POSITION_BLOCK_SIZE] = {};
    int32_t keys_[PELMARIN_MAX_KEYS] = {};
    int32_t status_;
  };

  // The stored record whose key key_number equals key; empty if none.
  Bytes Stored(const std::string& file, std::size_t length, const void* key, std::size_t key_size,
               int32_t key_number = 0) {
    File f(dir_.File(file));
    EXPECT_EQ(f.status(), 0) << file;
    Bytes data(length, 0);
    unsigned char key_buffer[100] = {};
    std::memcpy(key_buffer, key, key_size);
    if (f.Call(PELMARIN_OP_GET_EQUAL, &data, key_buffer, key_number) != 0) return Bytes();
    return data;
  }

  // Every stored record of the file in key-0 order.
  std::vector<Bytes> AllStored(const std::string& file, std::size_t length) {
    std::vector<Bytes> records;
    File f(dir_.File(file));
    EXPECT_EQ(f.status(), 0) << file;
    unsigned char key_buffer[100] = {};
    Bytes data(length, 0);
    int32_t status = f.Call(PELMARIN_OP_GET_FIRST, &data, key_buffer, 0);
    while (status == 0) {
      records.push_back(data);
      status = f.Call(PELMARIN_OP_GET_NEXT, &data, key_buffer, 0);
    }
    return records;
  }

  // Inserts a raw record past the library.
  void Plant(const std::string& file, Bytes record) {
    File f(dir_.File(file));
    ASSERT_EQ(f.status(), 0) << file;
    unsigned char key_buffer[100] = {};
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &record, key_buffer, 0), 0) << file;
  }

  Bytes StoredMain(const std::string& code) {
    Code key(code);
    return Stored("DOCTORS2.DBF", 195, key.bytes, 8);
  }
  Bytes StoredAncillary(const std::string& code) {
    Code key(code);
    return Stored("DOCANCIL.DBF", 286, key.bytes, 8);
  }
  Bytes StoredLocation(const std::string& code) {
    Code key(code);
    return Stored("LOCATS2.DBF", 68, key.bytes, 8);
  }
  Bytes StoredArea(int32_t unique) { return Stored("AREA.DBF", 84, &unique, 4, 1); }

  // ---- Calls with text arguments ----------------------------------------

  int32_t WriteDoctor(const std::string& old_code, DoctorRecord record) {
    Code old(old_code);
    return api_.doctor_write1_code(old.bytes, &record);
  }
  int32_t ReadDoctor(const std::string& code, DoctorRecord* out) {
    Code key(code);
    return api_.doctor_read1by_code(key.bytes, out);
  }
  int32_t DeleteDoctor(const std::string& code) {
    Code key(code);
    return api_.doctor_delete_code(key.bytes);
  }
  int32_t WriteLocation(const std::string& old_code, const std::string& code, uint16_t flags,
                        const std::string& text) {
    Code old(old_code);
    LocationRecord r;
    pelmarin_test::SetField(r.code, 8, code);
    r.flags = flags;
    pelmarin_test::SetField(r.text, 30, text);
    return api_.location_write1_code(old.bytes, &r);
  }
  // Creates an area; its number, or 0 on failure.
  int32_t NewArea(const std::string& name, const std::string& text) {
    AreaRecord a;
    a.unique = 0;
    pelmarin_test::SetField(a.name, 20, name);
    pelmarin_test::SetField(a.text, 60, text);
    if (api_.area_write1(&a) != 0) return 0;
    return a.unique;
  }
  int32_t SetLinks(int32_t area, const std::vector<std::pair<std::string, uint16_t>>& links) {
    std::vector<AreaLocationEntry> entries(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      pelmarin_test::SetField(entries[i].code, 8, links[i].first);
      entries[i].value = links[i].second;
    }
    return api_.area_set_locations(area, entries.data(), static_cast<int32_t>(entries.size()));
  }
  // The codes of the area's links (up to 16), trimmed of spaces.
  std::vector<std::string> LinkCodes(int32_t area) {
    AreaLocationEntry entries[16];
    EXPECT_EQ(api_.area_get_locations(area, entries, 16), 0);
    std::vector<std::string> codes;
    for (const AreaLocationEntry& e : entries) {
      if (pelmarin_test::AllZero(&e, sizeof e)) break;
      std::string code(e.code, 8);
      code.erase(code.find_last_not_of(' ') + 1);
      codes.push_back(code);
    }
    return codes;
  }

  pelmarin_test::TempDir dir_;
  void* handle_ = nullptr;
  Api api_ = {};
};

// A doctor with every fixed field set from its code; tagged fields blank;
// reserved and the last byte hold junk that a write must ignore.
inline DoctorRecord MakeDoctor(const std::string& code, const std::string& id) {
  using pelmarin_test::SetField;
  DoctorRecord r;
  std::memset(&r, 0x5A, sizeof r);
  SetField(r.code, 8, code);
  r.flags = 0x1234;
  SetField(r.id, 20, id);
  SetField(r.text_a, 30, "A " + code);
  SetField(r.text_b, 30, "B " + code);
  SetField(r.text_c, 30, "C " + code);
  SetField(r.text_d, 10, "D " + code);
  SetField(r.text_e, 20, "E " + code);
  SetField(r.tag1_text, 60, "");
  SetField(r.tag2_text, 60, "");
  SetField(r.tag3_text, 40, "");
  SetField(r.tag4_text, 2, "");
  SetField(r.tag5_text, 10, "");
  SetField(r.tag8_text, 10, "");
  SetField(r.tag7_text, 20, "");
  r.mark = 'Q';
  return r;
}

// Tagged entries laid back to back.
using pelmarin_test::TagEntry;

inline Bytes Chain(const std::vector<TagEntry>& entries) {
  return pelmarin_test::TagChain(entries);
}

}  // namespace conformance

#endif  // PELMARIN_TESTS_LIBRARY_CONFORMANCE_FIXTURE_H_
