// Contract of the record manager: statuses, key order, duplicates, currency,
// autoincrement, conflicts and persistence.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_backend.h"
#include "pelmarin_recordmgr.h"
#include "support_test_util.h"

namespace {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::RecordFile;

// A 32-byte test record:
//   0  code  char[8]   key 0: case-insensitive string, unique
//   8  sgn   int32     key 1: signed, duplicates
//   12 uns   uint16    key 2: unsigned, duplicates
//   14 text  char[8]   key 3: case-sensitive string, duplicates
//   22 num   uint32    key 4: autoincrement, unique
//   key 5: uns then text, duplicates
//   26 payload char[6]
constexpr uint16_t kRecordLength = 32;
enum { kCode, kSigned, kUnsigned, kText, kNumber, kSegmented };

pelmarin_file_definition TestDefinition() {
  return MakeDefinition(
      kRecordLength,
      {KeySpec{false, {{0, 8, PELMARIN_SEGMENT_STRING, PELMARIN_SEGMENT_CASE_INSENSITIVE}}},
       KeySpec{true, {{8, 4, PELMARIN_SEGMENT_SIGNED, 0}}},
       KeySpec{true, {{12, 2, PELMARIN_SEGMENT_UNSIGNED, 0}}},
       KeySpec{true, {{14, 8, PELMARIN_SEGMENT_STRING, 0}}},
       KeySpec{false, {{22, 4, PELMARIN_SEGMENT_AUTOINCREMENT, 0}}},
       KeySpec{true,
               {{12, 2, PELMARIN_SEGMENT_UNSIGNED, 0}, {14, 8, PELMARIN_SEGMENT_STRING, 0}}}});
}

std::string Field(const std::string& text, size_t width) {
  std::string f = text.substr(0, width);
  f.resize(width, ' ');
  return f;
}

std::string Rec(const std::string& code, int32_t sgn = 0, uint16_t uns = 0,
                const std::string& text = "", uint32_t num = 0, const std::string& payload = "") {
  std::string r(kRecordLength, '\0');
  memcpy(&r[0], Field(code, 8).data(), 8);
  memcpy(&r[8], &sgn, 4);
  memcpy(&r[12], &uns, 2);
  memcpy(&r[14], Field(text, 8).data(), 8);
  memcpy(&r[22], &num, 4);
  memcpy(&r[26], Field(payload, 6).data(), 6);
  return r;
}

std::string CodeOf(const std::string& record) {
  std::string c = record.substr(0, 8);
  while (!c.empty() && c.back() == ' ') c.pop_back();
  return c;
}
uint32_t NumberOf(const std::string& record) {
  uint32_t n;
  memcpy(&n, &record[22], 4);
  return n;
}

class RecordManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMARIN_REQUIRE_BACKEND();
    path_ = data_.File("TEST.DBF");
    ASSERT_EQ(support_test::CreateFile(path_, TestDefinition()), 0);
    ASSERT_EQ(file_.Open(path_), 0);
  }

  int32_t Insert(RecordFile& f, std::string record, int key = kCode) {
    std::string key_buffer;
    return f.Call(PELMARIN_OP_INSERT, &record, &key_buffer, key);
  }
  int32_t Insert(std::string record) { return Insert(file_, std::move(record)); }

  // GetEqual on key 0 by code; fills record.
  int32_t Find(RecordFile& f, const std::string& code, std::string* record) {
    record->assign(kRecordLength, '\0');
    std::string key = Field(code, 8);
    return f.Call(PELMARIN_OP_GET_EQUAL, record, &key, kCode);
  }

  // The codes along key from GetFirst with GetNext, or from GetLast with
  // GetPrevious.
  std::vector<std::string> Walk(int key, bool forward) {
    std::vector<std::string> codes;
    std::string rec(kRecordLength, '\0'), kb;
    int32_t s = file_.Call(forward ? PELMARIN_OP_GET_FIRST : PELMARIN_OP_GET_LAST, &rec, &kb, key);
    while (s == 0) {
      codes.push_back(CodeOf(rec));
      s = file_.Call(forward ? PELMARIN_OP_GET_NEXT : PELMARIN_OP_GET_PREVIOUS, &rec, &kb, key);
    }
    EXPECT_EQ(s, PELMARIN_STATUS_END_OF_FILE);
    return codes;
  }

  void InsertSample() {
    ASSERT_EQ(Insert(Rec("m1", 5, 300, "beta")), 0);
    ASSERT_EQ(Insert(Rec("M0", -3, 2, "Beta")), 0);
    ASSERT_EQ(Insert(Rec("x", -300, 65535, "alpha")), 0);
    ASSERT_EQ(Insert(Rec("b", 0, 2, "beta")), 0);
    ASSERT_EQ(Insert(Rec("a", 5, 1, "alpha")), 0);
  }

  // On the backend the tests run on (SQLite or PostgreSQL).
  pelmarin_test::ScratchDataSet data_;
  std::string path_;
  RecordFile file_;
};

TEST_F(RecordManagerTest, KeyTableDescribesEachKey) {
  const int32_t* table = file_.key_table();
  EXPECT_EQ(table[kCode] & 0xFF, 8);
  EXPECT_EQ((table[kCode] >> 16) & PELMARIN_KEY_DUPLICATES, 0);
  EXPECT_EQ((table[kSigned] >> 16) & PELMARIN_KEY_DUPLICATES, PELMARIN_KEY_DUPLICATES);
  EXPECT_EQ(table[kSegmented] & 0xFF, 10);
  EXPECT_EQ((table[kSegmented] >> 8) & 0xFF, 2);
  EXPECT_EQ(table[6], -1) << "an entry past the file's keys was written";
}

TEST_F(RecordManagerTest, EachKeyOrdersRecordsAndKeepsDuplicatesInInsertionOrder) {
  InsertSample();
  struct Case {
    int key;
    std::vector<std::string> order;
  } cases[] = {
      {kCode, {"a", "b", "M0", "m1", "x"}},       // folded: A B M0 M1 X
      {kSigned, {"x", "M0", "b", "m1", "a"}},     // -300 -3 0 5 5
      {kUnsigned, {"a", "M0", "b", "m1", "x"}},   // 1 2 2 300 65535
      {kText, {"M0", "x", "a", "m1", "b"}},       // Beta alpha alpha beta beta
      {kNumber, {"m1", "M0", "x", "b", "a"}},     // numbers 1..5 in insertion order
      {kSegmented, {"a", "M0", "b", "m1", "x"}},  // (1,alpha) (2,Beta) (2,beta) ...
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key));
    EXPECT_EQ(Walk(c.key, true), c.order);
    std::vector<std::string> reversed(c.order.rbegin(), c.order.rend());
    EXPECT_EQ(Walk(c.key, false), reversed);
  }
}

TEST_F(RecordManagerTest, GetEqualAndGreaterOrEqual) {
  InsertSample();
  struct Case {
    int op;
    int key;
    std::string key_value;  // raw key bytes
    int32_t status;
    std::string code;  // expected record
  };
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  const Case cases[] = {
      {PELMARIN_OP_GET_EQUAL, kCode, Field("M1", 8), 0, "m1"},  // folded match
      {PELMARIN_OP_GET_EQUAL, kCode, Field("zz", 8), PELMARIN_STATUS_KEY_NOT_FOUND, ""},
      {PELMARIN_OP_GET_EQUAL, kSigned, i32(5), 0, "m1"},  // first of the duplicates
      {PELMARIN_OP_GET_EQUAL, kSigned, i32(4), PELMARIN_STATUS_KEY_NOT_FOUND, ""},
      {PELMARIN_OP_GET_EQUAL, kText, Field("beta", 8), 0, "m1"},
      {PELMARIN_OP_GET_EQUAL, kText, Field("BETA", 8), PELMARIN_STATUS_KEY_NOT_FOUND, ""},
      {PELMARIN_OP_GET_EQUAL, kSegmented, u16(2) + Field("beta", 8), 0, "b"},
      {PELMARIN_OP_GET_GREATER_OR_EQUAL, kCode, Field("c", 8), 0, "M0"},
      {PELMARIN_OP_GET_GREATER_OR_EQUAL, kCode, Field("A", 8), 0, "a"},
      {PELMARIN_OP_GET_GREATER_OR_EQUAL, kCode, Field("y", 8), PELMARIN_STATUS_END_OF_FILE, ""},
      {PELMARIN_OP_GET_GREATER_OR_EQUAL, kSigned, i32(-4), 0, "M0"},
      {PELMARIN_OP_GET_GREATER_OR_EQUAL, kSigned, i32(1), 0, "m1"},
      {PELMARIN_OP_GET_GREATER_OR_EQUAL, kUnsigned, u16(301), 0, "x"},
      {PELMARIN_OP_GET_GREATER_OR_EQUAL, kSegmented, u16(2) + std::string(8, '\0'), 0, "M0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("op " + std::to_string(c.op) + " key " + std::to_string(c.key));
    std::string rec(kRecordLength, '#'), kb = c.key_value;
    int32_t s = file_.Call(c.op, &rec, &kb, c.key);
    EXPECT_EQ(s, c.status);
    if (c.status == 0) {
      EXPECT_EQ(CodeOf(rec), c.code);
      // The key buffer receives the record's own value of the key.
      std::string expected;
      if (c.key == kCode) expected = rec.substr(0, 8);
      if (c.key == kSigned) expected = rec.substr(8, 4);
      if (c.key == kUnsigned) expected = rec.substr(12, 2);
      if (c.key == kText) expected = rec.substr(14, 8);
      if (c.key == kSegmented) expected = rec.substr(12, 10);
      EXPECT_EQ(kb.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(rec, std::string(kRecordLength, '#')) << "a failed Get wrote the data buffer";
    }
  }
}

TEST_F(RecordManagerTest, StatusesOfMisuse) {
  InsertSample();
  RecordFile fresh;
  ASSERT_EQ(fresh.Open(path_), 0);
  const std::string untouched(kRecordLength, '#');
  struct Case {
    const char* what;
    RecordFile* file;
    int op;
    int key;
    size_t data_length;
    int32_t status;
  } cases[] = {
      {"unknown operation", &fresh, 99, 0, kRecordLength, PELMARIN_STATUS_INVALID_OPERATION},
      {"operation 8", &fresh, 8, 0, kRecordLength, PELMARIN_STATUS_INVALID_OPERATION},
      {"key number past the keys", &fresh, PELMARIN_OP_GET_FIRST, 6, kRecordLength,
       PELMARIN_STATUS_INVALID_KEY_NUMBER},
      {"negative key number", &fresh, PELMARIN_OP_GET_FIRST, -1, kRecordLength,
       PELMARIN_STATUS_INVALID_KEY_NUMBER},
      {"data buffer too short", &fresh, PELMARIN_OP_GET_FIRST, 0, kRecordLength - 1,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"GetNext without currency", &fresh, PELMARIN_OP_GET_NEXT, 0, kRecordLength,
       PELMARIN_STATUS_INVALID_POSITIONING},
      {"GetPrevious without currency", &fresh, PELMARIN_OP_GET_PREVIOUS, 0, kRecordLength,
       PELMARIN_STATUS_INVALID_POSITIONING},
      {"GetPosition without currency", &fresh, PELMARIN_OP_GET_POSITION, 0, 4,
       PELMARIN_STATUS_INVALID_POSITIONING},
      {"Update without currency", &fresh, PELMARIN_OP_UPDATE, 0, kRecordLength,
       PELMARIN_STATUS_INVALID_POSITIONING},
      {"Delete without currency", &fresh, PELMARIN_OP_DELETE, 0, kRecordLength,
       PELMARIN_STATUS_INVALID_POSITIONING},
      {"Insert of a short record", &fresh, PELMARIN_OP_INSERT, 0, kRecordLength - 1,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"Insert of a long record", &fresh, PELMARIN_OP_INSERT, 0, kRecordLength + 1,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"Insert on a bad key number", &fresh, PELMARIN_OP_INSERT, 7, kRecordLength,
       PELMARIN_STATUS_INVALID_KEY_NUMBER},
      {"GetDirect of position 0", &fresh, PELMARIN_OP_GET_DIRECT, 0, kRecordLength,
       PELMARIN_STATUS_INVALID_RECORD_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string rec = untouched;
    rec.resize(c.data_length, '#');
    if (c.op == PELMARIN_OP_GET_DIRECT) memset(&rec[0], 0, 4);
    const std::string before = rec;
    std::string kb;
    EXPECT_EQ(c.file->Call(c.op, &rec, &kb, c.key), c.status);
    EXPECT_EQ(rec, before);
  }

  std::string rec(kRecordLength, '\0'), kb;
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_FIRST, &rec, &kb, kCode), 0);
  EXPECT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kSigned),
            PELMARIN_STATUS_DIFFERENT_KEY_NUMBER);
  std::string pos(3, '\0');
  EXPECT_EQ(file_.Call(PELMARIN_OP_GET_POSITION, &pos, &kb, 0),
            PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT);
  uint32_t nowhere = 999999;
  memcpy(&rec[0], &nowhere, 4);
  EXPECT_EQ(file_.Call(PELMARIN_OP_GET_DIRECT, &rec, &kb, kCode),
            PELMARIN_STATUS_INVALID_RECORD_ADDRESS);
  EXPECT_EQ(rec.substr(0, 4), std::string(reinterpret_cast<char*>(&nowhere), 4));
}

TEST_F(RecordManagerTest, UniqueViolationLeavesTheFileUnchanged) {
  InsertSample();
  std::string rec;
  ASSERT_EQ(Find(file_, "b", &rec), 0);
  const std::string before = data_.Dump();
  // An insert that would also have taken an autoincrement number and a new
  // insertion sequence, on each key; an update that changes several keys.
  for (int key : {kCode, kSigned, kNumber}) {
    std::string dup = Rec("A", 77, 7, "new"), kb;  // the code "a", folded
    EXPECT_EQ(file_.Call(PELMARIN_OP_INSERT, &dup, &kb, key), PELMARIN_STATUS_DUPLICATE_KEY);
  }
  std::string changed = rec;
  memcpy(&changed[0], Field("x", 8).data(), 8);  // the code of another record
  int32_t sgn = 1000;
  memcpy(&changed[8], &sgn, 4);
  std::string kb;
  EXPECT_EQ(file_.Call(PELMARIN_OP_UPDATE, &changed, &kb, kCode), PELMARIN_STATUS_DUPLICATE_KEY);
  std::string numbered = rec;
  uint32_t taken = 1;  // the number of "m1"
  memcpy(&numbered[22], &taken, 4);
  EXPECT_EQ(file_.Call(PELMARIN_OP_UPDATE, &numbered, &kb, kCode), PELMARIN_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(data_.Dump(), before);
  // The refused update left the currency on "b".
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), 0);
  EXPECT_EQ(CodeOf(rec), "M0");
  // The next number is the one the refused insert did not take.
  rec = Rec("new");
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &rec, &kb, kNumber), 0);
  EXPECT_EQ(NumberOf(rec), 6u);
}

TEST_F(RecordManagerTest, UpdateMovesARecordToItsNewKeyValue) {
  InsertSample();
  std::string rec;
  ASSERT_EQ(Find(file_, "b", &rec), 0);
  memcpy(&rec[0], Field("zz", 8).data(), 8);
  std::string kb;
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
  EXPECT_EQ(kb.substr(0, 8), Field("zz", 8));
  std::string found;
  EXPECT_EQ(Find(file_, "b", &found), PELMARIN_STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(Find(file_, "ZZ", &found), 0);
  EXPECT_EQ(found, rec);
  EXPECT_EQ(Walk(kCode, true), (std::vector<std::string>{"a", "M0", "m1", "x", "zz"}));

  // Currency follows the record to its new place: after the update of "M0"
  // to "y" the next record along the code key is "zz".
  ASSERT_EQ(Find(file_, "M0", &rec), 0);
  memcpy(&rec[0], Field("y", 8).data(), 8);
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), 0);
  EXPECT_EQ(CodeOf(rec), "zz");
}

TEST_F(RecordManagerTest, UpdateIntoADuplicateGroupGoesLast) {
  InsertSample();  // signed 5: m1, a
  std::string rec, kb;
  ASSERT_EQ(Find(file_, "b", &rec), 0);
  int32_t five = 5;
  memcpy(&rec[8], &five, 4);
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
  // An update that keeps the value keeps the place in the group.
  ASSERT_EQ(Find(file_, "m1", &rec), 0);
  memcpy(&rec[26], "zzzzzz", 6);
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
  EXPECT_EQ(Walk(kSigned, true), (std::vector<std::string>{"x", "M0", "m1", "a", "b"}));

  // Along that key as the path, the currency moves with the record to the
  // end of its new group.
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  kb = i32(-3);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_EQUAL, &rec, &kb, kSigned), 0);  // M0
  memcpy(&rec[8], &five, 4);
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kSigned), 0);
  EXPECT_EQ(kb.substr(0, 4), i32(5));
  EXPECT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kSigned), PELMARIN_STATUS_END_OF_FILE);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kSigned), 0);
  EXPECT_EQ(CodeOf(rec), "b");
  // An update that keeps the value keeps the currency in the middle.
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kSigned), 0);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kSigned), 0);
  EXPECT_EQ(CodeOf(rec), "a");
}

// An update moves the record along every key whose value it changes, and
// leaves it in place along the others, whatever made the record current:
// a read, its insert, an update before, a direct read, or a read before a
// nested level was undone.
TEST_F(RecordManagerTest, UpdateMovesTheRecordAlongEachKeyItChanges) {
  InsertSample();  // signed: x(-300) M0(-3) b(0) m1(5) a(5)
  struct Case {
    const char* name;
    std::function<void(std::string*)> make_current;  // the record "c" current
  };
  std::string kb;
  const auto read = [&](std::string* rec) { ASSERT_EQ(Find(file_, "c", rec), 0); };
  const Case cases[] = {
      {"after a read", read},
      {"after its insert",
       [&](std::string* rec) {
         ASSERT_EQ(Find(file_, "c", rec), 0);
         ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, rec, &kb, kCode), 0);
         *rec = Rec("c", 1, 7, "gamma");
         ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, rec, &kb, kCode), 0);
       }},
      {"after an update",
       [&](std::string* rec) {
         // The text goes elsewhere and comes back with the update below: an
         // update compares with what the one before it stored.
         read(rec);
         memcpy(&(*rec)[14], Field("aaaa", 8).data(), 8);
         ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, rec, &kb, kCode), 0);
         memcpy(&(*rec)[14], Field("gamma", 8).data(), 8);
       }},
      {"after a direct read",
       [&](std::string* rec) {
         read(rec);
         std::string pos(4, '\0');
         ASSERT_EQ(file_.Call(PELMARIN_OP_GET_POSITION, &pos, &kb, 0), 0);
         ASSERT_EQ(Find(file_, "a", rec), 0);
         rec->assign(kRecordLength, '\0');
         memcpy(&(*rec)[0], pos.data(), 4);
         ASSERT_EQ(file_.Call(PELMARIN_OP_GET_DIRECT, rec, &kb, kCode), 0);
       }},
      {"after an undone level",
       [&](std::string* rec) {
         ASSERT_EQ(file_.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE), 0);
         read(rec);
         ASSERT_EQ(
             file_.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_NESTED_WRITE),
             0);
         // Through another open: the currency of this one stays on "c".
         RecordFile other;
         ASSERT_EQ(other.Open(path_), 0);
         ASSERT_EQ(Insert(other, Rec("undone", 5)), 0);
         ASSERT_EQ(file_.Transaction(PELMARIN_OP_ABORT_TRANSACTION), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Insert(Rec("c", 1, 7, "gamma")), 0);
    std::string rec;
    c.make_current(&rec);
    ASSERT_EQ(CodeOf(rec), "c");
    // The signed key joins the group of 5 after m1 and a; the text keeps
    // its value, in other letter case only where the key sees case.
    int32_t five = 5;
    memcpy(&rec[8], &five, 4);
    memcpy(&rec[0], Field("C2", 8).data(), 8);
    ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
    file_.Transaction(PELMARIN_OP_END_TRANSACTION);  // the transaction of the last case
    EXPECT_EQ(Walk(kCode, true), (std::vector<std::string>{"a", "b", "C2", "M0", "m1", "x"}));
    EXPECT_EQ(Walk(kSigned, true), (std::vector<std::string>{"x", "M0", "b", "m1", "a", "C2"}));
    EXPECT_EQ(Walk(kText, true), (std::vector<std::string>{"M0", "x", "a", "m1", "b", "C2"}));
    std::string found;
    EXPECT_EQ(Find(file_, "c", &found), PELMARIN_STATUS_KEY_NOT_FOUND);
    ASSERT_EQ(Find(file_, "c2", &found), 0);
    ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, &found, &kb, kCode), 0);
  }
}

TEST_F(RecordManagerTest, AutoincrementNeverReusesANumber) {
  std::string rec = Rec("a"), kb;
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &rec, &kb, kNumber), 0);
  uint32_t key_number;
  memcpy(&key_number, kb.data(), 4);
  EXPECT_EQ(key_number, 1u);
  EXPECT_EQ(NumberOf(rec), 1u) << "the data buffer gets the number";
  ASSERT_EQ(Insert(Rec("b")), 0);
  ASSERT_EQ(Insert(Rec("c")), 0);
  // Delete the highest, close, reopen: the next number is still 4.
  ASSERT_EQ(Find(file_, "c", &rec), 0);
  ASSERT_EQ(NumberOf(rec), 3u);
  ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, &rec, &kb, 0), 0);
  ASSERT_EQ(file_.Close(), 0);
  ASSERT_EQ(file_.Open(path_), 0);
  rec = Rec("d");
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &rec, &kb, kNumber), 0);
  EXPECT_EQ(NumberOf(rec), 4u);
  // A number given is kept and raises the counter; a taken one gives 5.
  ASSERT_EQ(Insert(Rec("e", 0, 0, "", 40)), 0);
  EXPECT_EQ(Insert(Rec("f", 0, 0, "", 2)), PELMARIN_STATUS_DUPLICATE_KEY);
  rec = Rec("g");
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &rec, &kb, kNumber), 0);
  EXPECT_EQ(NumberOf(rec), 41u);
  ASSERT_EQ(Find(file_, "e", &rec), 0);
  ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, &rec, &kb, 0), 0);
  ASSERT_EQ(Find(file_, "g", &rec), 0);
  ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, &rec, &kb, 0), 0);
  rec = Rec("h");
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &rec, &kb, kNumber), 0);
  EXPECT_EQ(NumberOf(rec), 42u);
}

TEST_F(RecordManagerTest, InsertMakesTheNewRecordCurrentOnTheGivenKey) {
  InsertSample();
  std::string rec = Rec("c", 1, 9, "gamma"), kb;
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &rec, &kb, kSigned), 0);
  EXPECT_EQ(kb.substr(0, 4), rec.substr(8, 4));
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kSigned), 0);
  EXPECT_EQ(CodeOf(rec), "m1");
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kSigned), 0);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kSigned), 0);
  EXPECT_EQ(CodeOf(rec), "b");
}

TEST_F(RecordManagerTest, GetPositionAndGetDirectSwitchTheKeyPath) {
  InsertSample();
  std::string rec(kRecordLength, '\0'), kb;
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_FIRST, &rec, &kb, kCode), 0);  // a
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), 0);   // b
  std::string pos(4, '\0');
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_POSITION, &pos, &kb, 0), 0);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), 0);  // M0
  // Back to "b" through its position, now along the text key.
  std::string direct(kRecordLength, '\0');
  memcpy(&direct[0], pos.data(), 4);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_DIRECT, &direct, &kb, kText), 0);
  EXPECT_EQ(CodeOf(direct), "b");
  EXPECT_EQ(kb.substr(0, 8), Field("beta", 8));
  EXPECT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode),
            PELMARIN_STATUS_DIFFERENT_KEY_NUMBER);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kText), 0);
  EXPECT_EQ(CodeOf(rec), "m1");  // text order: M0 x a m1 b
  // The position of a record does not change when it is updated.
  std::string pos_m1(4, '\0');
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_POSITION, &pos_m1, &kb, 0), 0);
  memcpy(&rec[0], Field("n", 8).data(), 8);
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
  std::string pos_after(4, '\0');
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_POSITION, &pos_after, &kb, 0), 0);
  EXPECT_EQ(pos_after, pos_m1);
}

TEST_F(RecordManagerTest, FailedGetLeavesTheDataBufferAndTheCurrency) {
  InsertSample();  // code order: a b M0 m1 x
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  struct Case {
    const char* what;
    int op;
    int key;
    std::string key_value;
    size_t data_length;
    int32_t status;
  } cases[] = {
      {"GetEqual not found", PELMARIN_OP_GET_EQUAL, kCode, Field("zz", 8), kRecordLength,
       PELMARIN_STATUS_KEY_NOT_FOUND},
      {"GetEqual not found on another key", PELMARIN_OP_GET_EQUAL, kSigned, i32(4), kRecordLength,
       PELMARIN_STATUS_KEY_NOT_FOUND},
      {"GetGreaterOrEqual past the end", PELMARIN_OP_GET_GREATER_OR_EQUAL, kCode, Field("y", 8),
       kRecordLength, PELMARIN_STATUS_END_OF_FILE},
      {"GetFirst on a bad key", PELMARIN_OP_GET_FIRST, 9, "", kRecordLength,
       PELMARIN_STATUS_INVALID_KEY_NUMBER},
      {"GetLast into a short buffer", PELMARIN_OP_GET_LAST, kSigned, "", kRecordLength - 1,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"GetNext on another key", PELMARIN_OP_GET_NEXT, kSigned, "", kRecordLength,
       PELMARIN_STATUS_DIFFERENT_KEY_NUMBER},
      {"GetDirect of no record", PELMARIN_OP_GET_DIRECT, kText, "", kRecordLength,
       PELMARIN_STATUS_INVALID_RECORD_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string rec;
    ASSERT_EQ(Find(file_, "b", &rec), 0);
    std::string data(c.data_length, '#'), kb = c.key_value;
    if (c.op == PELMARIN_OP_GET_DIRECT) {
      uint32_t nowhere = 999999;
      memcpy(&data[0], &nowhere, 4);
    }
    const std::string before = data;
    EXPECT_EQ(file_.Call(c.op, &data, &kb, c.key), c.status);
    EXPECT_EQ(data, before);
    ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), 0);
    EXPECT_EQ(CodeOf(rec), "M0");
  }
  // Running off either end keeps the last record read.
  std::string rec(kRecordLength, '\0'), kb;
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_LAST, &rec, &kb, kCode), 0);
  EXPECT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), PELMARIN_STATUS_END_OF_FILE);
  EXPECT_EQ(CodeOf(rec), "x");
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kCode), 0);
  EXPECT_EQ(CodeOf(rec), "m1");
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_FIRST, &rec, &kb, kCode), 0);
  EXPECT_EQ(file_.Call(PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kCode), PELMARIN_STATUS_END_OF_FILE);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), 0);
  EXPECT_EQ(CodeOf(rec), "b");
}

TEST_F(RecordManagerTest, GetNextAndGetPreviousIgnoreTheKeyBuffer) {
  InsertSample();  // code order: a b M0 m1 x; text order: M0 x a m1 b
  std::string rec;
  ASSERT_EQ(Find(file_, "b", &rec), 0);
  std::string kb = Field("x", 8);  // would lead past "m1" if it were used
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kCode), 0);
  EXPECT_EQ(CodeOf(rec), "M0");
  EXPECT_EQ(kb.substr(0, 8), Field("M0", 8));
  uint16_t len = kRecordLength;
  ASSERT_EQ(RecordCall(PELMARIN_OP_GET_PREVIOUS, file_.block(), &rec[0], &len, nullptr, kCode, 0),
            0);
  EXPECT_EQ(CodeOf(rec), "b");
  // Along a duplicates key, from the middle of a group.
  kb = Field("alpha", 8);
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_EQUAL, &rec, &kb, kText), 0);  // x
  kb.assign(PELMARIN_MAX_KEY_LENGTH, '\xFF');
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kText), 0);
  EXPECT_EQ(CodeOf(rec), "a");
  kb.assign(PELMARIN_MAX_KEY_LENGTH, '\0');
  ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kText), 0);
  EXPECT_EQ(CodeOf(rec), "m1");
  EXPECT_EQ(kb.substr(0, 8), Field("beta", 8));
}

// The library passes its record buffer as the key buffer too, or a field of
// it: the record is copied in first, then the key value over it.
TEST_F(RecordManagerTest, KeyBufferInsideTheDataBuffer) {
  InsertSample();
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  struct Case {
    int key;
    size_t key_at;  // offset of the key buffer in the data buffer
    std::string key_value;
    std::string code;  // the record found
  } cases[] = {
      {kCode, 0, Field("M1", 8), "m1"},  // the key's own field
      {kText, 14, Field("alpha", 8), "x"},
      {kText, 0, Field("beta", 8), "m1"},
      {kText, 8, Field("beta", 8), "m1"},  // overlaps the field it is copied from
      {kText, 20, Field("beta", 8), "m1"},
      {kSegmented, 12, u16(2) + Field("beta", 8), "b"},
      {kSegmented, 10, u16(2) + Field("beta", 8), "b"},
      {kSegmented, 16, u16(2) + Field("beta", 8), "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " at " + std::to_string(c.key_at));
    std::string stored;
    ASSERT_EQ(Find(file_, c.code, &stored), 0);
    std::string value = c.key == kCode   ? stored.substr(0, 8)
                        : c.key == kText ? stored.substr(14, 8)
                                         : stored.substr(12, 10);
    std::string expected = stored;
    expected.replace(c.key_at, value.size(), value);

    for (int op : {PELMARIN_OP_GET_EQUAL, PELMARIN_OP_GET_GREATER_OR_EQUAL}) {
      std::string data(kRecordLength, '#');
      data.replace(c.key_at, c.key_value.size(), c.key_value);
      uint16_t len = kRecordLength;
      ASSERT_EQ(RecordCall(op, file_.block(), &data[0], &len, &data[c.key_at], c.key, 0), 0);
      EXPECT_EQ(data, expected);
    }
    // GetDirect reads the position from the same bytes.
    std::string pos(4, '\0'), kb;
    ASSERT_EQ(file_.Call(PELMARIN_OP_GET_POSITION, &pos, &kb, 0), 0);
    std::string data(kRecordLength, '#');
    data.replace(0, 4, pos);
    uint16_t len = kRecordLength;
    ASSERT_EQ(RecordCall(PELMARIN_OP_GET_DIRECT, file_.block(), &data[0], &len, &data[c.key_at],
                         c.key, 0),
              0);
    EXPECT_EQ(data, expected);
  }
  // Insert and Update with the key buffer on the autoincrement field.
  std::string rec = Rec("new");
  uint16_t len = kRecordLength;
  ASSERT_EQ(RecordCall(PELMARIN_OP_INSERT, file_.block(), &rec[0], &len, &rec[22], kNumber, 0), 0);
  EXPECT_EQ(NumberOf(rec), 6u);
  std::string found;
  ASSERT_EQ(Find(file_, "new", &found), 0);
  EXPECT_EQ(found, rec);
  memcpy(&rec[0], Field("newer", 8).data(), 8);
  ASSERT_EQ(RecordCall(PELMARIN_OP_UPDATE, file_.block(), &rec[0], &len, &rec[0], kSegmented, 0),
            0);
  std::string after;
  ASSERT_EQ(Find(file_, "newer", &after), 0);
  std::string expected = after;
  expected.replace(0, 10, after.substr(12, 10));
  EXPECT_EQ(rec, expected);
}

TEST_F(RecordManagerTest, MissingBuffersGiveAStatus) {
  InsertSample();
  std::string rec(kRecordLength, '\0'), kb;
  ASSERT_EQ(Find(file_, "b", &rec), 0);  // a current record for Update and GetPosition
  unsigned char* block = file_.block();
  std::string data(kRecordLength, '#'), key = Field("a", 8);
  uint16_t len = kRecordLength;
  struct Case {
    const char* what;
    int op;
    int key;
    bool data, length, key_buffer;
    int32_t status;
  } cases[] = {
      {"GetFirst without data buffer", PELMARIN_OP_GET_FIRST, 0, false, true, true,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"GetNext without data length", PELMARIN_OP_GET_NEXT, 0, true, false, true,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"GetEqual without key buffer", PELMARIN_OP_GET_EQUAL, 0, true, true, false,
       PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT},
      {"GetGreaterOrEqual without key buffer", PELMARIN_OP_GET_GREATER_OR_EQUAL, 1, true, true,
       false, PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT},
      {"Insert without data buffer", PELMARIN_OP_INSERT, 0, false, true, true,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"Update without data length", PELMARIN_OP_UPDATE, 0, true, false, true,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"GetPosition without data buffer", PELMARIN_OP_GET_POSITION, 0, false, true, true,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"GetDirect without data length", PELMARIN_OP_GET_DIRECT, 0, true, false, true,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
      {"Create without definition", PELMARIN_OP_CREATE, 0, false, true, true,
       PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT},
  };
  const std::string before = data_.Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    len = kRecordLength;
    EXPECT_EQ(RecordCall(c.op, block, c.data ? &data[0] : nullptr, c.length ? &len : nullptr,
                         c.key_buffer ? &key[0] : nullptr, c.key, 0),
              c.status);
    EXPECT_EQ(data, std::string(kRecordLength, '#'));
  }
  EXPECT_EQ(data_.Dump(), before);
  // Where the key buffer is only written, it may be left out.
  len = kRecordLength;
  ASSERT_EQ(RecordCall(PELMARIN_OP_GET_NEXT, block, &data[0], &len, nullptr, kCode, 0), 0);
  EXPECT_EQ(CodeOf(data), "M0");
  data = Rec("c");
  ASSERT_EQ(RecordCall(PELMARIN_OP_INSERT, block, &data[0], &len, nullptr, kNumber, 0), 0);
  EXPECT_EQ(NumberOf(data), 6u);
  ASSERT_EQ(RecordCall(PELMARIN_OP_DELETE, block, nullptr, nullptr, nullptr, 0, 0), 0);
  unsigned char other[PELMARIN_POSITION_BLOCK_SIZE];
  EXPECT_EQ(OpenRecordFile(nullptr, nullptr, 0, other), PELMARIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(OpenRecordFile(nullptr, path_.c_str(), 0, nullptr), PELMARIN_STATUS_FILE_NOT_OPEN);
  ASSERT_EQ(OpenRecordFile(nullptr, path_.c_str(), 0, other), 0);
  EXPECT_EQ(RecordCall(PELMARIN_OP_CLOSE, other, nullptr, nullptr, nullptr, 0, 0), 0);
}

TEST_F(RecordManagerTest, WalkAfterDeleteContinuesFromWhereTheRecordStood) {
  InsertSample();  // unsigned order: a(1) M0(2) b(2) m1(300) x(65535)
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "GetNext" : "GetPrevious");
    std::string rec(kRecordLength, '\0'), kb;
    uint16_t two = 2;
    kb.assign(reinterpret_cast<char*>(&two), 2);
    ASSERT_EQ(file_.Call(PELMARIN_OP_GET_EQUAL, &rec, &kb, kUnsigned), 0);  // M0
    ASSERT_EQ(file_.Call(PELMARIN_OP_GET_NEXT, &rec, &kb, kUnsigned), 0);   // b
    ASSERT_EQ(CodeOf(rec), "b");
    const std::string deleted = rec;
    ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, &rec, &kb, kUnsigned), 0);
    std::string pos(4, '\0');
    EXPECT_EQ(file_.Call(PELMARIN_OP_GET_POSITION, &pos, &kb, 0),
              PELMARIN_STATUS_INVALID_POSITIONING);
    EXPECT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kUnsigned),
              PELMARIN_STATUS_INVALID_POSITIONING);
    ASSERT_EQ(
        file_.Call(forward ? PELMARIN_OP_GET_NEXT : PELMARIN_OP_GET_PREVIOUS, &rec, &kb, kUnsigned),
        0);
    EXPECT_EQ(CodeOf(rec), forward ? "m1" : "M0");
    ASSERT_EQ(Insert(deleted), 0);  // back for the second round
  }
}

TEST_F(RecordManagerTest, ConflictBetweenTwoOpensOfOneFile) {
  InsertSample();
  RecordFile other;
  ASSERT_EQ(other.Open(path_), 0);
  std::string mine, theirs, kb;
  ASSERT_EQ(Find(file_, "a", &mine), 0);
  ASSERT_EQ(Find(other, "a", &theirs), 0);
  memcpy(&theirs[26], "theirs", 6);
  ASSERT_EQ(other.Call(PELMARIN_OP_UPDATE, &theirs, &kb, kCode), 0);

  std::string changed = mine;
  memcpy(&changed[26], "mine!!", 6);
  EXPECT_EQ(file_.Call(PELMARIN_OP_UPDATE, &changed, &kb, kCode), PELMARIN_STATUS_CONFLICT);
  EXPECT_EQ(file_.Call(PELMARIN_OP_DELETE, &changed, &kb, kCode), PELMARIN_STATUS_CONFLICT);
  std::string now;
  ASSERT_EQ(Find(other, "a", &now), 0);
  EXPECT_EQ(now, theirs);

  // Reading again makes the write possible; a delete by the other open then
  // makes the next write a conflict too.
  ASSERT_EQ(Find(file_, "a", &mine), 0);
  ASSERT_EQ(other.Call(PELMARIN_OP_DELETE, &now, &kb, kCode), 0);
  EXPECT_EQ(file_.Call(PELMARIN_OP_UPDATE, &changed, &kb, kCode), PELMARIN_STATUS_CONFLICT);
  EXPECT_EQ(Find(file_, "a", &now), PELMARIN_STATUS_KEY_NOT_FOUND);
}

TEST_F(RecordManagerTest, RecordsPersistAcrossCloseAndReopen) {
  InsertSample();
  std::string rec, kb;
  ASSERT_EQ(Find(file_, "x", &rec), 0);
  ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, &rec, &kb, kCode), 0);
  ASSERT_EQ(Find(file_, "a", &rec), 0);
  memcpy(&rec[26], "edited", 6);
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
  ASSERT_EQ(file_.Close(), 0);
  ASSERT_EQ(file_.Open(path_), 0);
  EXPECT_EQ(Walk(kCode, true), (std::vector<std::string>{"a", "b", "M0", "m1"}));
  EXPECT_EQ(Walk(kSigned, true), (std::vector<std::string>{"M0", "b", "m1", "a"}));
  std::string found;
  ASSERT_EQ(Find(file_, "a", &found), 0);
  EXPECT_EQ(found, rec);
}

// The position of the current record, as GetPosition gives it.
uint32_t PositionOf(RecordFile& f) {
  std::string pos(4, '\0'), kb;
  EXPECT_EQ(f.Call(PELMARIN_OP_GET_POSITION, &pos, &kb, 0), 0);
  uint32_t p;
  memcpy(&p, pos.data(), 4);
  return p;
}

// A position is never given twice, and a record that gets a value of a key
// with duplicates goes after the records holding it already, whatever
// happened to the records that held the highest numbers: deleted in a write
// of their own, inside a transaction, in a nested level that was merged
// before a later one was undone, or with the file closed and opened in
// between.
TEST_F(RecordManagerTest, NumbersAreNeverGivenTwice) {
  uint32_t highest = 0;
  int serial = 0;
  // Inserts a record and checks that its position is above every one seen.
  const auto insert_new = [&](std::string* code) {
    *code = "n" + std::to_string(serial++);
    std::string rec = Rec(*code, 9), kb;
    ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &rec, &kb, kCode), 0);
    const uint32_t pos = PositionOf(file_);
    EXPECT_GT(pos, highest) << *code;
    highest = pos > highest ? pos : highest;
  };
  const auto remove = [&](const std::string& code) {
    std::string rec, kb;
    ASSERT_EQ(Find(file_, code, &rec), 0);
    ASSERT_EQ(file_.Call(PELMARIN_OP_DELETE, &rec, &kb, kCode), 0);
  };
  const auto txn = [&](int32_t op, int32_t kind = 0) { ASSERT_EQ(file_.Transaction(op, kind), 0); };
  std::string code;

  // Writes of their own.
  insert_new(&code);
  remove(code);
  insert_new(&code);
  // Inside one transaction, then after it.
  txn(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE);
  insert_new(&code);
  remove(code);
  insert_new(&code);
  remove(code);
  txn(PELMARIN_OP_END_TRANSACTION);
  insert_new(&code);
  // Deleted in a merged level; a later level is undone.
  txn(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE);
  txn(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_NESTED_WRITE);
  insert_new(&code);
  remove(code);
  txn(PELMARIN_OP_END_TRANSACTION);
  txn(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_NESTED_WRITE);
  std::string undone = Rec("undone", 9), kb;
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &undone, &kb, kCode), 0);
  txn(PELMARIN_OP_ABORT_TRANSACTION);
  undone = Rec("undone", 9);
  insert_new(&code);
  txn(PELMARIN_OP_END_TRANSACTION);
  // The first numbers after the file was opened again go to a transaction
  // that is undone (what it took may be given again, what was kept before
  // may not); then the file is closed and opened once more.
  ASSERT_EQ(file_.Close(), 0);
  ASSERT_EQ(file_.Open(path_), 0);
  txn(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE);
  ASSERT_EQ(file_.Call(PELMARIN_OP_INSERT, &undone, &kb, kCode), 0);
  txn(PELMARIN_OP_ABORT_TRANSACTION);
  insert_new(&code);
  ASSERT_EQ(file_.Close(), 0);
  ASSERT_EQ(file_.Open(path_), 0);
  insert_new(&code);
  remove(code);
  ASSERT_EQ(file_.Close(), 0);
  ASSERT_EQ(file_.Open(path_), 0);
  insert_new(&code);

  // The group of signed value 9 in insertion order; a record moved into it
  // by an update, last in the transaction, stays behind the record inserted
  // into it after the file was opened again.
  ASSERT_EQ(Insert(Rec("early", 4)), 0);
  std::string rec;
  ASSERT_EQ(Find(file_, "early", &rec), 0);
  int32_t nine = 9;
  memcpy(&rec[8], &nine, 4);
  ASSERT_EQ(file_.Call(PELMARIN_OP_UPDATE, &rec, &kb, kCode), 0);
  ASSERT_EQ(file_.Close(), 0);
  ASSERT_EQ(file_.Open(path_), 0);
  ASSERT_EQ(Insert(Rec("late", 9)), 0);
  std::vector<std::string> group = Walk(kSigned, true);
  ASSERT_GE(group.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(group.end() - 2, group.end()),
            (std::vector<std::string>{"early", "late"}));
}

TEST_F(RecordManagerTest, WalkOverManyDuplicatesStaysInInsertionOrder) {
  // Several groups, more records than a page holds.
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Insert(Rec("c" + std::to_string(i), i % 3, 0, "")), 0);
  }
  std::vector<std::string> expected;
  for (int g = 0; g < 3; ++g) {
    for (int i = g; i < 600; i += 3) expected.push_back("c" + std::to_string(i));
  }
  EXPECT_EQ(Walk(kSigned, true), expected);
}

}  // namespace
