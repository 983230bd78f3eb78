// Transactions of the record manager (Begin 19, End 20, Abort 21) over the
// record files of one data set: misuse statuses, commit and rollback across
// files, isolation from other processes and threads, crashes before End,
// nested levels, transactions begun by data-set name
// (pelmarin_support_begin), and the other checks of an open data set (Stat,
// a replaced database, key buffers inside data buffers).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/dataset_faults.h"
#include "common/process.h"
#include "common/test_backend.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "support_test_util.h"

namespace {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::RecordFile;
using support_test::ScratchDir;

constexpr uint16_t kLength = 16;

// Code (8 bytes, key 0, unique), then a group number (key 1, duplicates).
pelmarin_file_definition Definition() {
  return MakeDefinition(kLength, {KeySpec{false, {{0, 8, PELMARIN_SEGMENT_STRING, 0}}},
                                  KeySpec{true, {{8, 4, PELMARIN_SEGMENT_SIGNED, 0}}}});
}

std::string Rec(const std::string& code, int32_t group = 0) {
  std::string r(kLength, '\0');
  std::string c = code;
  c.resize(8, ' ');
  memcpy(&r[0], c.data(), 8);
  memcpy(&r[8], &group, 4);
  return r;
}

int32_t Txn(RecordFile& f, int32_t op, int32_t key = PELMARIN_TRANSACTION_WRITE) {
  uint16_t length = 0;
  return RecordCall(op, f.block(), nullptr, &length, nullptr, key, 0);
}
int32_t Begin(RecordFile& f, int32_t kind = PELMARIN_TRANSACTION_WRITE) {
  return Txn(f, PELMARIN_OP_BEGIN_TRANSACTION, kind);
}
int32_t End(RecordFile& f) { return Txn(f, PELMARIN_OP_END_TRANSACTION, 0); }
int32_t Abort(RecordFile& f) { return Txn(f, PELMARIN_OP_ABORT_TRANSACTION, 0); }

int32_t Insert(RecordFile& f, const std::string& code, int32_t group = 0) {
  std::string r = Rec(code, group), kb;
  return f.Call(PELMARIN_OP_INSERT, &r, &kb, 0);
}

// op (an Insert, Update or Delete) with the mark how given just before it.
int32_t Marked(RecordFile& f, int32_t how, int32_t op, std::string* record, std::string* key,
               int key_number) {
  EXPECT_EQ(pelmarin_support_expect(f.block(), how), 0);
  return f.Call(op, record, key, key_number);
}

bool Has(RecordFile& f, const std::string& code) {
  std::string r(kLength, '\0'), kb = Rec(code).substr(0, 8);
  return f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0) == 0;
}

// The codes of the file in key-0 order.
std::vector<std::string> Codes(RecordFile& f) {
  std::vector<std::string> out;
  std::string r(kLength, '\0'), kb;
  int32_t s = f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0);
  while (s == 0) {
    std::string c = r.substr(0, 8);
    while (!c.empty() && c.back() == ' ') c.pop_back();
    out.push_back(c);
    s = f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0);
  }
  return out;
}

constexpr int kBusyTimeoutMs = 300;

// A child process started in one of the roles below, which reports bytes
// back; the parent reads them (-1 at EOF, when the child died) and reaps the
// child.
struct Child : pelmarin_test::Child {
  static Child Start(const std::string& role, const std::vector<std::string>& args) {
    Child c;
    c.StartRole(role, args);
    return c;
  }
  int Read() { return ReadByte(); }
  void Send(unsigned char b) {
    if (!WriteByte(b)) ADD_FAILURE() << "child gone";
  }
};

// In a child: one byte to the parent, one from it.
void Tell(unsigned char b) {
  if (!pelmarin_test::parent::SendByte(b)) pelmarin_test::parent::Exit(3);
}
unsigned char Hear() {
  unsigned char b = 0;
  if (!pelmarin_test::parent::Receive(&b, 1)) pelmarin_test::parent::Exit(4);
  return b;
}

// Child roles. Each waits for locks as long as the parent does.

// Arguments path, code: tells 1 when the file holds code, else 0.
PELMARIN_CHILD_ROLE(SeesCode) {
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  RecordFile f;
  if (args.size() != 2 || f.Open(args[0]) != 0) return 2;
  Tell(Has(f, args[1]) ? 1 : 0);
  return 0;
}

// Arguments A, B, how: inserts GONE into both files in a transaction, tells
// 1, then ends without End or Close ("exit") or waits to be killed ("kill").
PELMARIN_CHILD_ROLE(DiesInsideATransaction) {
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  RecordFile fa, fb;
  if (args.size() != 3 || fa.Open(args[0]) != 0 || fb.Open(args[1]) != 0) return 2;
  if (Begin(fa) != 0 || Insert(fa, "GONE") != 0 || Insert(fb, "GONE") != 0) return 3;
  Tell(1);
  if (args[2] == "exit") pelmarin_test::parent::Exit(0);  // no End, no Close
  pelmarin_test::parent::WaitToBeKilled();
}

// Arguments A, B: inserts A1 and B1 in one transaction, then tells 1.
PELMARIN_CHILD_ROLE(WritesBothInATransaction) {
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  RecordFile fa, fb;
  if (args.size() != 2 || fa.Open(args[0]) != 0 || fb.Open(args[1]) != 0) return 2;
  // A writer is not held up by the reader.
  if (Begin(fa) != 0 || Insert(fa, "A1") != 0 || Insert(fb, "B1") != 0 || End(fa) != 0) {
    return 3;
  }
  Tell(1);
  return 0;
}

// Argument A: inserts CHILD in a transaction, tells 1; on the parent's byte
// ends it and tells 2 (9 when End failed); exits on the next byte.
PELMARIN_CHILD_ROLE(HoldsAWriteTransaction) {
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  RecordFile f;
  if (args.size() != 1 || f.Open(args[0]) != 0) return 2;
  if (Begin(f) != 0 || Insert(f, "CHILD") != 0) return 3;
  Tell(1);
  Hear();
  Tell(End(f) == 0 ? 2 : 9);
  Hear();
  return 0;
}

class TransactionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMARIN_REQUIRE_BACKEND();
    pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
    a_path_ = dir_.File("A.DBF");
    b_path_ = dir_.File("B.DBF");
    ASSERT_EQ(support_test::CreateFile(a_path_, Definition()), 0);
    ASSERT_EQ(support_test::CreateFile(b_path_, Definition()), 0);
    ASSERT_EQ(a_.Open(a_path_), 0);
    ASSERT_EQ(b_.Open(b_path_), 0);
  }
  void TearDown() override {
    // A test that stopped halfway leaves no transaction open: one begun by
    // name would outlive the files and hold the data set's locks.
    pelmarin_support_abort(dir_.name().c_str());
    pelmarin_support_set_busy_timeout_ms(5000);
  }

  // Whether another process sees code in A.DBF now.
  bool OtherProcessSees(const std::string& code) {
    Child c = Child::Start("SeesCode", {a_path_, code});
    int seen = c.Read();
    c.Wait();
    EXPECT_NE(seen, -1) << "child failed";
    return seen == 1;
  }

  pelmarin_test::ScratchDataSet dir_;  // on the backend the tests run on
  std::string a_path_, b_path_;
  RecordFile a_, b_;
};

TEST_F(TransactionsTest, StatusesOfMisuse) {
  EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);
  EXPECT_EQ(Abort(a_), PELMARIN_STATUS_NO_TRANSACTION);
  EXPECT_EQ(Begin(a_, 4), PELMARIN_STATUS_INVALID_KEY_NUMBER);
  EXPECT_EQ(Begin(a_, -1), PELMARIN_STATUS_INVALID_KEY_NUMBER);
  unsigned char garbage[PELMARIN_POSITION_BLOCK_SIZE];
  memset(garbage, 0x5A, sizeof garbage);
  uint16_t length = 0;
  EXPECT_EQ(RecordCall(PELMARIN_OP_BEGIN_TRANSACTION, garbage, nullptr, &length, nullptr, 1, 0),
            PELMARIN_STATUS_FILE_NOT_OPEN);

  ASSERT_EQ(Begin(a_), 0);
  // One transaction for the data set: a Begin through another of its files
  // is a Begin inside it.
  EXPECT_EQ(Begin(b_), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  EXPECT_EQ(Begin(a_, PELMARIN_TRANSACTION_READ), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  EXPECT_EQ(support_test::CreateFile(dir_.File("C.DBF"), Definition()),
            PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(End(b_), 0);  // ended through another file of the data set
  EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);

  // A read transaction writes nothing.
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_READ), 0);
  EXPECT_EQ(Insert(a_, "R1"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(End(a_), 0);
  EXPECT_FALSE(Has(a_, "R1"));
}

TEST_F(TransactionsTest, EndKeepsAndAbortUndoesTheWritesOfEveryFile) {
  ASSERT_EQ(Insert(a_, "OLD"), 0);
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "A1"), 0);
  ASSERT_EQ(Insert(b_, "B1"), 0);
  std::string r(kLength, '\0'), kb = Rec("OLD").substr(0, 8);
  ASSERT_EQ(a_.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0);
  ASSERT_EQ(a_.Call(PELMARIN_OP_DELETE, &r, &kb, 0), 0);
  // Inside the transaction its own changes are seen.
  EXPECT_TRUE(Has(a_, "A1"));
  EXPECT_TRUE(Has(b_, "B1"));
  EXPECT_FALSE(Has(a_, "OLD"));
  EXPECT_EQ(Abort(a_), 0);
  EXPECT_EQ(Codes(a_), std::vector<std::string>{"OLD"});
  EXPECT_TRUE(Codes(b_).empty());

  ASSERT_EQ(Begin(b_), 0);
  ASSERT_EQ(Insert(a_, "A2"), 0);
  ASSERT_EQ(Insert(b_, "B2"), 0);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"A2", "OLD"}));
  EXPECT_EQ(Codes(b_), std::vector<std::string>{"B2"});
  // And another process sees them.
  EXPECT_TRUE(OtherProcessSees("A2"));
}

TEST_F(TransactionsTest, ARefusedWriteInsideATransactionChangesNothingAndTheTransactionGoesOn) {
  ASSERT_EQ(Insert(a_, "TAKEN"), 0);
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "NEW1"), 0);
  EXPECT_EQ(Insert(a_, "TAKEN", 9), PELMARIN_STATUS_DUPLICATE_KEY);
  ASSERT_EQ(Insert(a_, "NEW2"), 0);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"NEW1", "NEW2", "TAKEN"}));
}

// Writes whose answer may come later (PELMARIN_EXPECT_LATER): a data set on a
// server sends them without waiting, a directory answers at once. Either
// way a refusal is given by the write itself or, at the latest, by the End
// of its transaction or level, which then keeps nothing of it; currency and
// the seeks after deleted records go on as after plain writes.
TEST_F(TransactionsTest, AWriteWhoseAnswerComesLaterIsRefusedByEndAtTheLatest) {
  ASSERT_EQ(Insert(a_, "TAKEN"), 0);
  auto deferred_insert = [&](const std::string& code, int32_t group = 0) {
    std::string r = Rec(code, group), kb;
    return Marked(a_, PELMARIN_EXPECT_LATER, PELMARIN_OP_INSERT, &r, &kb, 0);
  };
  for (int32_t kind : {PELMARIN_TRANSACTION_WRITE, PELMARIN_TRANSACTION_NESTED_WRITE}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(Begin(a_, kind), 0);
    EXPECT_EQ(deferred_insert("NEW1"), 0);
    const int32_t refused = deferred_insert("TAKEN", 9);
    if (refused != 0) {
      EXPECT_EQ(refused, PELMARIN_STATUS_DUPLICATE_KEY);
      EXPECT_EQ(Abort(a_), 0);
    } else {
      EXPECT_EQ(End(a_), PELMARIN_STATUS_DUPLICATE_KEY);
    }
    EXPECT_EQ(Codes(a_), (std::vector<std::string>{"TAKEN"}));
  }

  // Inside a nested level the refusal undoes the level alone.
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "OUTER1"), 0);
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  EXPECT_EQ(deferred_insert("INNER"), 0);
  const int32_t refused = deferred_insert("TAKEN", 9);
  if (refused != 0) {
    EXPECT_EQ(refused, PELMARIN_STATUS_DUPLICATE_KEY);
    EXPECT_EQ(Abort(a_), 0);
  } else {
    EXPECT_EQ(End(a_), PELMARIN_STATUS_DUPLICATE_KEY);
  }
  ASSERT_EQ(Insert(a_, "OUTER2"), 0);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"OUTER1", "OUTER2", "TAKEN"}));

  // The currency of a deferred Insert, and seeks of one key value after
  // each record found was deleted (as an area's links are removed).
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  EXPECT_EQ(deferred_insert("CUR", 3), 0);
  std::string r = Rec("CUR", 4), kb;
  EXPECT_EQ(Marked(a_, PELMARIN_EXPECT_LATER, PELMARIN_OP_UPDATE, &r, &kb, 0), 0);
  for (const char* code : {"G1", "G2", "G3"}) EXPECT_EQ(deferred_insert(code, 7), 0);
  EXPECT_EQ(End(a_), 0);
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  std::vector<std::string> removed;
  for (;;) {
    std::string rec(kLength, '\0'), key(4, '\0');
    const int32_t group = 7;
    memcpy(&key[0], &group, 4);
    const int32_t s = a_.Call(PELMARIN_OP_GET_GREATER_OR_EQUAL, &rec, &key, 1);
    int32_t found = -1;
    if (s == 0) memcpy(&found, &rec[8], 4);
    if (s != 0 || found != group) break;
    removed.push_back(rec.substr(0, 2));
    ASSERT_EQ(Marked(a_, PELMARIN_EXPECT_LATER, PELMARIN_OP_DELETE, &rec, &key, 1), 0);
  }
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(removed, (std::vector<std::string>{"G1", "G2", "G3"}));
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"CUR", "OUTER1", "OUTER2", "TAKEN"}));
  std::string cur(kLength, '\0'), cur_key = Rec("CUR").substr(0, 8);
  ASSERT_EQ(a_.Call(PELMARIN_OP_GET_EQUAL, &cur, &cur_key, 0), 0);
  int32_t group = 0;
  memcpy(&group, &cur[8], 4);
  EXPECT_EQ(group, 4);
}

// Many writes whose answer may come later, in the order given: every open
// of the data set sees them at once, a group removed from its start and
// given again comes back whole, one whose record another open changed
// meanwhile is a conflict that keeps nothing of the transaction, and one made
// through an open closed before End still counts.
TEST_F(TransactionsTest, WritesWhoseAnswerComesLaterAreDoneInTheirOrder) {
  RecordFile other;
  ASSERT_EQ(other.Open(a_path_), 0);
  const auto deferred = [](RecordFile& f, int32_t op, std::string* rec, std::string* key,
                           int key_number) {
    return Marked(f, PELMARIN_EXPECT_LATER, op, rec, key, key_number);
  };
  const auto insert_group = [&](int32_t group, int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string r = Rec("G" + std::to_string(100 + i), group), kb;
      ASSERT_EQ(deferred(a_, PELMARIN_OP_INSERT, &r, &kb, 0), 0) << i;
    }
  };
  // Removes the group from its start, seeking it again after each delete;
  // the codes removed.
  const auto remove_group = [&](int32_t group) {
    std::vector<std::string> removed;
    for (;;) {
      std::string rec(kLength, '\0'), key(4, '\0');
      memcpy(&key[0], &group, 4);
      const int32_t s = a_.Call(PELMARIN_OP_GET_GREATER_OR_EQUAL, &rec, &key, 1);
      int32_t found = -1;
      if (s == 0) memcpy(&found, &rec[8], 4);
      if (s != 0 || found != group) break;
      removed.push_back(rec.substr(0, 4));
      EXPECT_EQ(deferred(a_, PELMARIN_OP_DELETE, &rec, &key, 1), 0);
    }
    return removed;
  };
  std::vector<std::string> all, first_five;
  for (int i = 0; i < 41; ++i) all.push_back("G" + std::to_string(100 + i));
  first_five.assign(all.begin(), all.begin() + 5);

  ASSERT_EQ(Begin(a_), 0);
  insert_group(5, 0, 41);
  EXPECT_EQ(Codes(other), all);
  EXPECT_EQ(remove_group(5).size(), all.size());
  insert_group(6, 0, 5);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), first_five);
  EXPECT_TRUE(remove_group(5).empty());

  // Changed through the other open after it was read: the delete is no
  // longer of that record.
  ASSERT_EQ(Begin(a_), 0);
  std::string rec(kLength, '\0'), key = Rec("G100").substr(0, 8), theirs, kb;
  ASSERT_EQ(a_.Call(PELMARIN_OP_GET_EQUAL, &rec, &key, 0), 0);
  theirs = rec;
  ASSERT_EQ(other.Call(PELMARIN_OP_GET_EQUAL, &theirs, &key, 0), 0);
  theirs[12] = 'x';
  ASSERT_EQ(other.Call(PELMARIN_OP_UPDATE, &theirs, &kb, 0), 0);
  const int32_t refused = deferred(a_, PELMARIN_OP_DELETE, &rec, &key, 0);
  std::string g101 = Rec("G101"), k101 = g101.substr(0, 8);
  ASSERT_EQ(a_.Call(PELMARIN_OP_GET_EQUAL, &g101, &k101, 0),
            refused == 0 ? PELMARIN_STATUS_CONFLICT : 0);
  if (refused != 0) {
    EXPECT_EQ(refused, PELMARIN_STATUS_CONFLICT);
  }
  EXPECT_EQ(Abort(a_), 0);
  EXPECT_EQ(Codes(a_), first_five);

  // Through an open closed before End.
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(other.Call(PELMARIN_OP_GET_EQUAL, &rec, &key, 0), 0);
  ASSERT_EQ(deferred(other, PELMARIN_OP_DELETE, &rec, &key, 0), 0);
  ASSERT_EQ(other.Close(), 0);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), std::vector<std::string>(first_five.begin() + 1, first_five.end()));
}

// A mark holds for the next call on the data set, and only when that call
// is a write through the marked block inside the marking thread's
// transaction; any other call, the transaction's end, and a mark given
// outside a transaction leave the write answered at once. A data set on a
// server shows it: a refused write it answers later gives 0 first.
TEST_F(TransactionsTest, AMarkHoldsForTheNextWriteOnItsBlockOnly) {
  ASSERT_EQ(Insert(a_, "TAKEN"), 0);
  ASSERT_EQ(Insert(b_, "TAKEN"), 0);
  auto taken = [&](RecordFile& f) {
    std::string r = Rec("TAKEN", 9), kb;
    return f.Call(PELMARIN_OP_INSERT, &r, &kb, 0);
  };
  struct Case {
    const char* name;
    std::function<void()> between;  // after the mark, before the write
  };
  const Case cases[] = {
      {"a read on the block", [&] { EXPECT_TRUE(Has(a_, "TAKEN")); }},
      {"a write on another file", [&] { EXPECT_EQ(taken(b_), PELMARIN_STATUS_DUPLICATE_KEY); }},
      {"a mark of no write", [&] { EXPECT_EQ(pelmarin_support_expect(a_.block(), 0), 0); }},
      {"a mark that is none",
       [&] {
         EXPECT_EQ(pelmarin_support_expect(a_.block(), 7), PELMARIN_STATUS_INVALID_OPERATION);
       }},
      {"the end of the transaction",
       [&] {
         EXPECT_EQ(End(a_), 0);
         ASSERT_EQ(Begin(a_), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Begin(a_), 0);
    ASSERT_EQ(pelmarin_support_expect(a_.block(), PELMARIN_EXPECT_LATER), 0);
    c.between();
    EXPECT_EQ(taken(a_), PELMARIN_STATUS_DUPLICATE_KEY);
    EXPECT_EQ(End(a_), 0);
  }

  // Outside a transaction there is nothing to mark.
  EXPECT_EQ(pelmarin_support_expect(a_.block(), PELMARIN_EXPECT_LATER), 0);
  EXPECT_EQ(taken(a_), PELMARIN_STATUS_DUPLICATE_KEY);
  // A mark another thread gives inside this thread's transaction is none.
  ASSERT_EQ(Begin(a_), 0);
  std::thread([&] {
    EXPECT_EQ(pelmarin_support_expect(a_.block(), PELMARIN_EXPECT_LATER), 0);
  }).join();
  EXPECT_EQ(taken(a_), PELMARIN_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(End(a_), 0);

  // The marked write itself: both backends answer it later, End gives the
  // refusal and keeps nothing of the transaction.
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "KEPT"), 0);
  ASSERT_EQ(pelmarin_support_expect(a_.block(), PELMARIN_EXPECT_LATER), 0);
  EXPECT_EQ(taken(a_), 0);
  EXPECT_EQ(End(a_), PELMARIN_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(Codes(a_), std::vector<std::string>{"TAKEN"});

  // A block that is not open.
  unsigned char garbage[PELMARIN_POSITION_BLOCK_SIZE] = {};
  EXPECT_EQ(pelmarin_support_expect(garbage, PELMARIN_EXPECT_LATER), PELMARIN_STATUS_FILE_NOT_OPEN);
  EXPECT_EQ(pelmarin_support_expect(nullptr, PELMARIN_EXPECT_LAST), PELMARIN_STATUS_FILE_NOT_OPEN);
}

// Operation numbers outside the documented table give 1 and do nothing, the
// writes' numbers plus 1000 or 2000 too, inside a transaction or not.
TEST_F(TransactionsTest, OperationNumbersOutsideTheTableGive1) {
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "alone");
    if (in_transaction) {
      ASSERT_EQ(Begin(a_), 0);
    }
    for (int32_t op : {8, 10, 24, 1002, 1003, 1004, 2002, 2003, 2004, 3002, -2}) {
      SCOPED_TRACE(op);
      std::string r = Rec("NEW"), kb;
      EXPECT_EQ(a_.Call(op, &r, &kb, 0), PELMARIN_STATUS_INVALID_OPERATION);
    }
    if (in_transaction) {
      EXPECT_EQ(End(a_), 0);
    }
    EXPECT_TRUE(Codes(a_).empty());
  }
}

// The last write of a transaction (PELMARIN_EXPECT_LAST) may take the commit
// along: End then gives the commit's status; a refused one is the write's,
// and Abort ends the transaction with nothing of it kept.
TEST_F(TransactionsTest, TheLastWriteOfATransactionEndsItWithEnd) {
  ASSERT_EQ(Insert(a_, "TAKEN"), 0);
  auto last_insert = [&](const std::string& code) {
    std::string r = Rec(code), kb;
    return Marked(a_, PELMARIN_EXPECT_LAST, PELMARIN_OP_INSERT, &r, &kb, 0);
  };
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  ASSERT_EQ(Insert(a_, "FIRST"), 0);
  EXPECT_EQ(last_insert("LAST"), 0);
  EXPECT_EQ(End(a_), 0);
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  ASSERT_EQ(Insert(a_, "UNDONE"), 0);
  EXPECT_EQ(last_insert("TAKEN"), PELMARIN_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(Abort(a_), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"FIRST", "LAST", "TAKEN"}));
}

TEST_F(TransactionsTest, OtherProcessesSeeNothingBeforeEnd) {
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "HIDDEN"), 0);
  EXPECT_FALSE(OtherProcessSees("HIDDEN"));
  ASSERT_EQ(End(a_), 0);
  EXPECT_TRUE(OtherProcessSees("HIDDEN"));
}

TEST_F(TransactionsTest, ACrashBeforeEndLeavesNothing) {
  for (bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "killed" : "exited");
    Child c = Child::Start("DiesInsideATransaction", {a_path_, b_path_, kill_it ? "kill" : "exit"});
    ASSERT_EQ(c.Read(), 1);
    if (kill_it) {
      EXPECT_TRUE(c.Kill());
    }
    EXPECT_EQ(c.Wait(), kill_it ? pelmarin_test::kKilledStatus : 0);
    EXPECT_FALSE(Has(a_, "GONE"));
    EXPECT_FALSE(Has(b_, "GONE"));
    // The write lock went with the process.
    ASSERT_EQ(Insert(a_, kill_it ? "K" : "E"), 0);
  }
}

TEST_F(TransactionsTest, AReadTransactionSeesOneStateOfEveryFile) {
  ASSERT_EQ(Insert(a_, "A0"), 0);
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_READ), 0);
  EXPECT_TRUE(Has(a_, "A0"));  // the snapshot starts with the first read
  Child c = Child::Start("WritesBothInATransaction", {a_path_, b_path_});
  ASSERT_EQ(c.Read(), 1);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_FALSE(Has(a_, "A1"));
  EXPECT_FALSE(Has(b_, "B1"));
  EXPECT_EQ(End(a_), 0);
  EXPECT_TRUE(Has(a_, "A1"));
  EXPECT_TRUE(Has(b_, "B1"));
}

TEST_F(TransactionsTest, TwoProcessesWithWritingTransactions) {
  Child c = Child::Start("HoldsAWriteTransaction", {a_path_});
  ASSERT_EQ(c.Read(), 1);
  // The child holds the write lock: a writing Begin waits the busy timeout.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Begin(a_), PELMARIN_STATUS_FILE_BUSY);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  // A write outside a transaction waits as well; a read goes on.
  EXPECT_EQ(Insert(a_, "PARENT"), PELMARIN_STATUS_FILE_BUSY);
  EXPECT_FALSE(Has(a_, "CHILD"));
  c.Send(1);
  ASSERT_EQ(c.Read(), 2);
  ASSERT_EQ(Begin(a_), 0);
  EXPECT_TRUE(Has(a_, "CHILD"));
  ASSERT_EQ(Insert(a_, "PARENT"), 0);
  EXPECT_EQ(End(a_), 0);
  c.Send(1);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"CHILD", "PARENT"}));
}

TEST_F(TransactionsTest, OtherThreadsWaitForTheEnd) {
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "T1"), 0);
  std::atomic<int> seen{-1};
  std::thread reader([&] {
    RecordFile f;
    if (f.Open(a_path_) != 0) return;  // waits too: the open reads the data set
    seen = Has(f, "T1") ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen.load(), -1);  // still waiting
  EXPECT_EQ(End(a_), 0);
  reader.join();
  EXPECT_EQ(seen.load(), 1);  // never saw the transaction half done

  // Past the busy timeout the other thread gives up with 85.
  ASSERT_EQ(Begin(a_), 0);
  int32_t status = 0;
  std::thread writer([&] { status = Insert(b_, "T2"); });
  writer.join();
  EXPECT_EQ(status, PELMARIN_STATUS_FILE_BUSY);
  EXPECT_EQ(Abort(a_), 0);
}

TEST_F(TransactionsTest, AWalkInsideATransactionSeesItsOwnWrites) {
  for (const char* code : {"C1", "C3", "C5"}) ASSERT_EQ(Insert(a_, code, 1), 0);
  RecordFile other;
  ASSERT_EQ(other.Open(a_path_), 0);
  ASSERT_EQ(Begin(a_), 0);
  std::string r(kLength, '\0'), kb;
  ASSERT_EQ(a_.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 1), 0);
  // Another open of the file inserts ahead of the walk and deletes behind
  // the next record: the walk's next steps see both.
  ASSERT_EQ(Insert(other, "C2", 1), 0);
  std::vector<std::string> walked = {r.substr(0, 2)};
  int32_t s;
  while ((s = a_.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 1)) == 0) {
    walked.push_back(r.substr(0, 2));
    if (walked.size() == 2) {
      ASSERT_EQ(Insert(other, "C4", 1), 0);
    }
  }
  EXPECT_EQ(s, PELMARIN_STATUS_END_OF_FILE);
  EXPECT_EQ(walked, (std::vector<std::string>{"C1", "C3", "C5", "C2", "C4"}));
  EXPECT_EQ(End(a_), 0);
}

TEST_F(TransactionsTest, ClosingTheLastFileAbortsAnOpenTransaction) {
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "LOST"), 0);
  ASSERT_EQ(a_.Close(), 0);
  ASSERT_EQ(b_.Close(), 0);
  ASSERT_EQ(a_.Open(a_path_), 0);
  EXPECT_FALSE(Has(a_, "LOST"));
  EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);
}

TEST_F(TransactionsTest, StatGivesTheDefinition) {
  const pelmarin_file_definition def = Definition();
  const uint16_t size = PELMARIN_FILE_DEFINITION_SIZE(def.key_count);
  std::vector<unsigned char> out(sizeof(pelmarin_file_definition), 0xEE);
  uint16_t length = static_cast<uint16_t>(out.size());
  ASSERT_EQ(RecordCall(PELMARIN_OP_STAT, a_.block(), out.data(), &length, nullptr, 0, 0), 0);
  EXPECT_EQ(length, size);
  EXPECT_EQ(memcmp(out.data(), &def, size), 0);
  length = static_cast<uint16_t>(size - 1);
  EXPECT_EQ(RecordCall(PELMARIN_OP_STAT, a_.block(), out.data(), &length, nullptr, 0, 0),
            PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT);
  EXPECT_EQ(RecordCall(PELMARIN_OP_STAT, a_.block(), nullptr, &length, nullptr, 0, 0),
            PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT);
}

TEST_F(TransactionsTest, AReplacedOrDeletedDatabaseRefusesWrites) {
  PELMARIN_SQLITE_ONLY("replaces the data set's database file");
  if (!pelmarin_test::OpenFilesCanBeReplaced()) {
    GTEST_SKIP() << "an open database file cannot be renamed or deleted on Windows";
  }
  ASSERT_EQ(Insert(a_, "KEPT"), 0);
  const std::string database = dir_.File(PELMARIN_SQLITE_DATABASE);
  ScratchDir elsewhere;
  ASSERT_EQ(support_test::CreateFile(elsewhere.File("A.DBF"), Definition()), 0);
  // A copy put in its place: the open connection would write to a file that
  // no longer has the name.
  ASSERT_EQ(rename(database.c_str(), (database + ".moved").c_str()), 0);
  ASSERT_EQ(rename(elsewhere.File(PELMARIN_SQLITE_DATABASE).c_str(), database.c_str()), 0);
  EXPECT_EQ(Insert(a_, "LOST"), PELMARIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(Begin(a_), PELMARIN_STATUS_FILE_NOT_FOUND);
  ASSERT_EQ(std::remove(database.c_str()), 0);
  EXPECT_EQ(Insert(a_, "LOST"), PELMARIN_STATUS_FILE_NOT_FOUND);
  // Back in place, the data set takes writes again and lost nothing.
  ASSERT_EQ(rename((database + ".moved").c_str(), database.c_str()), 0);
  EXPECT_EQ(Insert(a_, "AFTER"), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"AFTER", "KEPT"}));
}

TEST_F(TransactionsTest, AKeyBufferInsideTheDataBufferMustFitInIt) {
  ASSERT_EQ(Insert(a_, "K1"), 0);
  // Key 1 is 4 bytes: at offset 14 of the 16-byte data buffer it would run
  // past its end.
  std::string r(kLength, '\0');
  uint16_t length = kLength;
  EXPECT_EQ(RecordCall(PELMARIN_OP_GET_EQUAL, a_.block(), &r[0], &length, &r[14], 1, 0),
            PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT);
  EXPECT_EQ(RecordCall(PELMARIN_OP_GET_GREATER_OR_EQUAL, a_.block(), &r[0], &length, &r[12], 1, 0),
            0);
}

}  // namespace

namespace {

constexpr int32_t kNestedRead = PELMARIN_TRANSACTION_NESTED_READ;
constexpr int32_t kNestedWrite = PELMARIN_TRANSACTION_NESTED_WRITE;

TEST_F(TransactionsTest, NestedLevelsThreeDeepEachEndOrAbortOnTheirOwn) {
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "L0"), 0);
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);  // level 1
  ASSERT_EQ(Insert(a_, "L1"), 0);
  ASSERT_EQ(Begin(b_, kNestedWrite), 0);  // level 2, through another file
  ASSERT_EQ(Insert(b_, "L2"), 0);
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);  // level 3
  ASSERT_EQ(Insert(a_, "L3"), 0);
  EXPECT_EQ(Abort(a_), 0);  // undoes level 3 only
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"L0", "L1"}));
  EXPECT_EQ(Codes(b_), std::vector<std::string>{"L2"});
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);  // level 3 again
  ASSERT_EQ(Insert(a_, "L3B"), 0);
  EXPECT_EQ(End(a_), 0);  // merged into level 2
  EXPECT_EQ(End(b_), 0);  // level 2 merged into level 1
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"L0", "L1", "L3B"}));
  EXPECT_EQ(Abort(a_), 0);  // level 1 with everything merged into it
  EXPECT_EQ(Codes(a_), std::vector<std::string>{"L0"});
  EXPECT_TRUE(Codes(b_).empty());
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);
  ASSERT_EQ(Insert(a_, "L1C"), 0);
  EXPECT_EQ(End(a_), 0);
  // Merged levels are the transaction's, still seen by nobody else.
  EXPECT_FALSE(OtherProcessSees("L1C"));
  EXPECT_EQ(End(a_), 0);  // the transaction: commits
  EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);
  EXPECT_TRUE(OtherProcessSees("L0"));
  EXPECT_TRUE(OtherProcessSees("L1C"));
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"L0", "L1C"}));
}

TEST_F(TransactionsTest, NestedKeyNumbersWithoutATransactionBeginOne) {
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);
  ASSERT_EQ(Insert(a_, "TOP"), 0);
  EXPECT_EQ(Begin(a_, PELMARIN_TRANSACTION_WRITE), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  EXPECT_FALSE(OtherProcessSees("TOP"));
  EXPECT_EQ(End(a_), 0);
  EXPECT_TRUE(OtherProcessSees("TOP"));
  EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);

  ASSERT_EQ(Begin(a_, kNestedRead), 0);
  EXPECT_EQ(Insert(a_, "R"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(Begin(a_, kNestedWrite), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(Abort(a_), 0);
  EXPECT_EQ(Abort(a_), PELMARIN_STATUS_NO_TRANSACTION);
}

TEST_F(TransactionsTest, StatusesOfMisuseWithNestedLevels) {
  // In a read transaction: no writing level, reading levels nest.
  ASSERT_EQ(Begin(a_, PELMARIN_TRANSACTION_READ), 0);
  EXPECT_EQ(Begin(a_, kNestedWrite), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  ASSERT_EQ(Begin(a_, kNestedRead), 0);
  EXPECT_EQ(Begin(a_, kNestedWrite), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(Begin(a_, PELMARIN_TRANSACTION_READ), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  EXPECT_EQ(Begin(a_, 4), PELMARIN_STATUS_INVALID_KEY_NUMBER);
  EXPECT_EQ(Insert(a_, "R1"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(End(a_), 0);  // the level
  EXPECT_EQ(End(a_), 0);  // the transaction
  EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);

  // In a write transaction a reading level writes nothing, and opens no
  // writing level; once it ended, writes go on.
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Begin(a_, kNestedRead), 0);
  EXPECT_EQ(Insert(a_, "W1"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(Begin(a_, kNestedWrite), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(support_test::CreateFile(dir_.File("C.DBF"), Definition()),
            PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Insert(a_, "W2"), 0);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), std::vector<std::string>{"W2"});
}

TEST_F(TransactionsTest, ARefusedWriteInsideALevelLeavesTheLevelAndTheTransactionGoingOn) {
  ASSERT_EQ(Insert(a_, "TAKEN"), 0);
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);
  ASSERT_EQ(Insert(a_, "N1"), 0);
  EXPECT_EQ(Insert(a_, "TAKEN"), PELMARIN_STATUS_DUPLICATE_KEY);
  ASSERT_EQ(Insert(b_, "N2"), 0);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"N1", "TAKEN"}));
  EXPECT_EQ(Codes(b_), std::vector<std::string>{"N2"});
}

// An undone level takes back the record numbers it drew: numbers drawn
// after it, and after the transaction, are not given twice.
TEST_F(TransactionsTest, RecordsInsertedAfterAnUndoneLevelKeepDistinctPositions) {
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);
  ASSERT_EQ(Insert(a_, "UNDONE", 1), 0);
  ASSERT_EQ(Abort(a_), 0);
  ASSERT_EQ(Insert(a_, "IN1", 1), 0);
  ASSERT_EQ(Insert(a_, "IN2", 1), 0);
  ASSERT_EQ(End(a_), 0);
  for (const char* code : {"OUT1", "OUT2", "OUT3"}) EXPECT_EQ(Insert(a_, code, 1), 0) << code;
  // Duplicates of key 1 in insertion order: the numbers rose throughout.
  std::vector<std::string> walked;
  std::string r(kLength, '\0'), kb;
  for (int32_t s = a_.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 1); s == 0;
       s = a_.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 1)) {
    walked.push_back(r.substr(0, r.find(' ')));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"IN1", "IN2", "OUT1", "OUT2", "OUT3"}));
}

TEST_F(TransactionsTest, AWalkGoesOnPastAnUndoneLevel) {
  for (const char* code : {"C1", "C3", "C5"}) ASSERT_EQ(Insert(a_, code), 0);
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Begin(a_, kNestedWrite), 0);
  ASSERT_EQ(Insert(b_, "X"), 0);
  ASSERT_EQ(Insert(a_, "C2"), 0);
  ASSERT_EQ(Insert(a_, "C4"), 0);
  // The walk starts inside the level and stands on one of its records when
  // the level is undone.
  std::string r(kLength, '\0'), kb;
  ASSERT_EQ(a_.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0), 0);
  ASSERT_EQ(a_.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0), 0);
  std::vector<std::string> walked = {"C1", r.substr(0, 2)};
  ASSERT_EQ(Abort(a_), 0);
  int32_t s;
  while ((s = a_.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0)) == 0) walked.push_back(r.substr(0, 2));
  EXPECT_EQ(s, PELMARIN_STATUS_END_OF_FILE);
  EXPECT_EQ(walked, (std::vector<std::string>{"C1", "C2", "C3", "C5"}));
  EXPECT_EQ(End(a_), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"C1", "C3", "C5"}));
  EXPECT_TRUE(Codes(b_).empty());
}

// A trigger that rolls the whole transaction back, as a disk-full or I/O
// error can: the transaction is lost, with every level in it.
TEST_F(TransactionsTest, ALostTransactionFailsItsLevelsWith36) {
  PELMARIN_SQLITE_ONLY("a trigger of the data set's database rolls the transaction back");
  const int file_no = pelmarin_test::RecordFileNumber(dir_.name(), "A.DBF");
  ASSERT_GT(file_no, 0);
  const std::string table = "r" + std::to_string(file_no);
  ASSERT_EQ(pelmarin_test::RunSql(pelmarin_test::DataSetDatabase(dir_.name()),
                                  "CREATE TRIGGER lose BEFORE INSERT ON " + table +
                                      " WHEN substr(NEW.data, 1, 4) = X'4C4F5354' "
                                      "BEGIN SELECT RAISE(ROLLBACK, 'lost'); END"),
            "");
  for (const char* ending : {"end", "abort", "by name"}) {
    SCOPED_TRACE(ending);
    ASSERT_EQ(Begin(a_), 0);
    ASSERT_EQ(Insert(a_, "KEPT?"), 0);
    ASSERT_EQ(Begin(a_, kNestedWrite), 0);
    ASSERT_EQ(Begin(b_, kNestedWrite), 0);
    EXPECT_NE(Insert(a_, "LOST"), 0);
    EXPECT_EQ(Insert(b_, "AFTER"), PELMARIN_STATUS_TRANSACTION_ERROR);
    EXPECT_FALSE(Has(a_, "KEPT?"));  // 36 as well: nothing is found
    EXPECT_EQ(Begin(a_, kNestedRead), PELMARIN_STATUS_TRANSACTION_ERROR);
    EXPECT_EQ(End(b_), PELMARIN_STATUS_TRANSACTION_ERROR);  // level 2
    EXPECT_EQ(Abort(a_), 0);                                // level 1
    if (std::string(ending) == "end") {
      EXPECT_EQ(End(a_), PELMARIN_STATUS_TRANSACTION_ERROR);
    } else if (std::string(ending) == "abort") {
      EXPECT_EQ(Abort(a_), 0);
    } else {
      EXPECT_EQ(pelmarin_support_end(dir_.name().c_str()), PELMARIN_STATUS_TRANSACTION_ERROR);
    }
    EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);
    EXPECT_TRUE(Codes(a_).empty());
    EXPECT_TRUE(Codes(b_).empty());
  }
}

// ---- Transactions by data-set name ----------------------------------------

int32_t BeginNamed(const std::string& name, int write = 1) {
  return pelmarin_support_begin(name.c_str(), write);
}

TEST_F(TransactionsTest, ATransactionByNameSpansTheFilesAndKeepsTheDataSetOpen) {
  ASSERT_EQ(a_.Close(), 0);
  ASSERT_EQ(b_.Close(), 0);
  // No file of the data set is open: begin opens it.
  ASSERT_EQ(BeginNamed(dir_.name()), 0);
  ASSERT_EQ(a_.Open(a_path_), 0);
  ASSERT_EQ(Insert(a_, "BYNAME"), 0);
  EXPECT_EQ(Begin(a_), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  // Closing every file leaves the transaction open.
  ASSERT_EQ(a_.Close(), 0);
  EXPECT_FALSE(OtherProcessSees("BYNAME"));
  EXPECT_EQ(pelmarin_support_end(dir_.name().c_str()), 0);
  EXPECT_TRUE(OtherProcessSees("BYNAME"));

  // Aborted by name; and ended through a file, or by name after a Begin
  // through a file.
  ASSERT_EQ(a_.Open(a_path_), 0);
  ASSERT_EQ(BeginNamed(dir_.name()), 0);
  ASSERT_EQ(Insert(a_, "ABORTED"), 0);
  EXPECT_EQ(pelmarin_support_abort(dir_.name().c_str()), 0);
  ASSERT_EQ(BeginNamed(dir_.name()), 0);
  ASSERT_EQ(Insert(a_, "ENDED"), 0);
  EXPECT_EQ(End(a_), 0);
  ASSERT_EQ(Begin(a_), 0);
  ASSERT_EQ(Insert(a_, "NAMED"), 0);
  EXPECT_EQ(pelmarin_support_end(dir_.name().c_str()), 0);
  EXPECT_EQ(Codes(a_), (std::vector<std::string>{"BYNAME", "ENDED", "NAMED"}));
}

TEST_F(TransactionsTest, DataSetNamesOfTransactionsByName) {
  // NULL is the data directory; the separator may be left out.
  std::string without = dir_.name();
  without.pop_back();
  ASSERT_EQ(pelmarin_support_set_data_directory(without.c_str()), 0);
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(Insert(a_, "VIANULL"), 0);
  EXPECT_EQ(BeginNamed(without), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  EXPECT_EQ(pelmarin_support_end(without.c_str()), 0);
  ASSERT_EQ(pelmarin_support_set_data_directory(nullptr), 0);
  EXPECT_TRUE(OtherProcessSees("VIANULL"));

  ScratchDir empty;
  if (getenv("PELMARIN_DATA_DIR") == nullptr) {
    EXPECT_EQ(pelmarin_support_begin(nullptr, 1), PELMARIN_STATUS_INVALID_FILE_NAME);
  }
  EXPECT_EQ(BeginNamed(empty.path() + "/"), PELMARIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(pelmarin_support_end(empty.path().c_str()), PELMARIN_STATUS_NO_TRANSACTION);
}

// The files were opened under one spelling of the directory, the
// transaction is begun under another: one data set, one transaction.
TEST_F(TransactionsTest, AnotherNameOfTheDataSetSharesItsTransaction) {
  PELMARIN_SQLITE_ONLY("spells the data set's directory another way");
  const std::string other = dir_.name() + "./";
  ASSERT_EQ(BeginNamed(other), 0);
  EXPECT_EQ(Begin(a_), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  ASSERT_EQ(Insert(a_, "ALIAS"), 0);
  EXPECT_FALSE(OtherProcessSees("ALIAS"));
  // Ended under a third spelling.
  EXPECT_EQ(pelmarin_support_end((dir_.name() + "././").c_str()), 0);
  EXPECT_TRUE(OtherProcessSees("ALIAS"));
  EXPECT_EQ(End(a_), PELMARIN_STATUS_NO_TRANSACTION);
  // Create under another spelling inside the transaction.
  ASSERT_EQ(Begin(a_), 0);
  EXPECT_EQ(support_test::CreateFile(other + "C.DBF", Definition()),
            PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(End(a_), 0);
}

TEST_F(TransactionsTest, StatusesOfMisuseByName) {
  const char* name = dir_.name().c_str();
  EXPECT_EQ(pelmarin_support_end(name), PELMARIN_STATUS_NO_TRANSACTION);
  EXPECT_EQ(pelmarin_support_abort(name), PELMARIN_STATUS_NO_TRANSACTION);
  ASSERT_EQ(pelmarin_support_begin(name, 0), 0);
  EXPECT_EQ(pelmarin_support_begin(name, 1), PELMARIN_STATUS_TRANSACTION_ACTIVE);
  EXPECT_EQ(Insert(a_, "R"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  // Another thread has none to end, and does not wait for this one's.
  int32_t other = 0;
  std::thread([&] { other = pelmarin_support_end(name); }).join();
  EXPECT_EQ(other, PELMARIN_STATUS_NO_TRANSACTION);
  EXPECT_EQ(pelmarin_support_end(name), 0);
  EXPECT_EQ(pelmarin_support_end(name), PELMARIN_STATUS_NO_TRANSACTION);
}

}  // namespace
