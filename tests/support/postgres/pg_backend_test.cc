// The PostgreSQL backend through the backend interface (DataSet, Table):
// names, creation, key order, autoincrement, refusals inside transactions,
// isolation, read-ahead, read-only roles, nested levels, properties, and a
// server that goes away, freezes, shuts down or refuses the connection. Needs
// a server: PELMARIN_PG_TEST_SERVICE names a libpq service of a role that
// may create schemas (scripts/pg-server sets it up).
#include "postgres/pg_backend.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "file_definition.h"
#include "pelmarin_support.h"

namespace ps = pelmarin_support;

namespace {

// A variable that is set but empty counts as no server, so callers need to test only for null.
const char* Service() {
  const char* s = getenv("PELMARIN_PG_TEST_SERVICE");
  return s != nullptr && s[0] != '\0' ? s : nullptr;
}

// GTEST_SKIP returns from the function it is expanded in, so this has to stand directly in a test
// body or in SetUp. In a helper it would end only the helper, and the caller would run on without
// a server.
#define REQUIRE_SERVER()                                                                    \
  if (Service() == nullptr) {                                                               \
    GTEST_SKIP() << "no PostgreSQL server: PELMARIN_PG_TEST_SERVICE is not set (run under " \
                    "scripts/pg-server)";                                                   \
  }

// Runs SQL on the test service as the superuser; returns "" or the error.
std::string Sql(const std::string& sql, const char* service = nullptr) {
  // Opens a connection of its own, so the statement runs outside any transaction the tested data
  // set has open, and is committed when the call returns.
  const std::string conninfo = std::string("service=") + (service ? service : Service());
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    // libpq prints notices to standard error by default; DROP ... IF EXISTS on a missing schema
    // would fill the test output with them.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      err = PQerrorMessage(c);
    }
    PQclear(r);
  }
  // Needed after a failed connection too, since PQconnectdb still returns an object then. The
  // error text was copied into err before this frees it.
  PQfinish(c);
  return err;
}

// A 24-byte record: code char[8] (key 0, case-insensitive, unique), group
// uint16 at 8 (key 1, duplicates), number uint16 at 10 (key 2,
// autoincrement), payload at 12.
constexpr int kLen = 24;

ps::FileDef Definition() {
  ps::FileDef d;
  // Clears the fields that are not set below, such as the duplicates flag of keys 0 and 2.
  memset(&d, 0, sizeof d);
  d.record_length = kLen;
  d.key_count = 3;
  d.keys[0].segment_count = 1;
  d.keys[0].segments[0] = {0, 8, PELMARIN_SEGMENT_STRING, PELMARIN_SEGMENT_CASE_INSENSITIVE};
  d.keys[1].segment_count = 1;
  d.keys[1].duplicates = true;
  d.keys[1].segments[0] = {8, 2, PELMARIN_SEGMENT_UNSIGNED, 0};
  d.keys[2].segment_count = 1;
  d.keys[2].segments[0] = {10, 2, PELMARIN_SEGMENT_AUTOINCREMENT, 0};
  // The definition goes in by pointer. The key lengths that Walk copies by are not filled in by
  // hand above, so a definition that has not been through this check would not do for the fixture.
  EXPECT_EQ(ps::CheckDefinition(&d), 0);
  return d;
}

// Number 0 asks the insert to assign the next one. Group and number are stored in the machine's
// byte order, while the encoded keys are big-endian. Payload beyond 12 bytes is cut, and a shorter
// one leaves zero bytes behind it.
std::string Rec(const std::string& code, uint16_t group = 0, uint16_t number = 0,
                const std::string& payload = "") {
  std::string r(kLen, '\0');
  std::string c = code;
  c.resize(8, ' ');
  memcpy(&r[0], c.data(), 8);
  memcpy(&r[8], &group, 2);
  memcpy(&r[10], &number, 2);
  memcpy(&r[12], payload.data(), std::min<size_t>(payload.size(), 12));
  return r;
}

// Undoes the padding Rec adds: "b" followed by seven spaces becomes "b", and a code of spaces
// alone becomes empty.
std::string Code(const unsigned char* data) {
  std::string c(reinterpret_cast<const char*>(data), 8);
  while (!c.empty() && c.back() == ' ') c.pop_back();
  return c;
}

uint16_t Number(const std::string& r) {
  uint16_t n;
  memcpy(&n, &r[10], 2);
  return n;
}

class PgBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    static int counter = 0;
    // Process id and counter together keep the schema apart from those of tests running in other
    // processes and of earlier tests in this one, for example pgbt_4711_0 and then pgbt_4711_1.
    schema_ = "pgbt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    name_ = std::string("pg:") + Service() + "/" + schema_ + "/";
    // An earlier process with the same id may have died before its TearDown and left its schema
    // behind.
    Sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    const std::string files[] = {"ONE.DBF"};
    const ps::FileDef defs[] = {Definition()};
    ASSERT_EQ(ps::CreatePostgresRecordFiles(name_, files, defs, 1), 0);
    // Created as ONE.DBF and opened as one.dbf: from here on the tests rely on file names being
    // matched without regard to case.
    ASSERT_EQ(Open(&ds_, &table_), 0);
  }
  void TearDown() override {
    // The table goes before the data set it came from, and both before the DROP, which would
    // otherwise wait for locks held by a transaction a failed test left open.
    table_.reset();
    ds_.reset();
    // TearDown runs even when SetUp skipped the test. The schema name is still empty then, and
    // there is no service to connect to.
    if (!schema_.empty()) Sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  // Without a name this opens the fixture's own data set a second time, which gives a test a
  // further independent session. The definition read back is dropped; the fixture encodes keys
  // with def_. The first status that is not 0 is returned.
  int32_t Open(std::unique_ptr<ps::DataSet>* ds, std::unique_ptr<ps::Table>* table,
               const std::string& name = "") {
    int32_t s = ps::OpenPostgresDataSet(name.empty() ? name_ : name, ds);
    if (s != 0) return s;
    ps::FileDef def;
    return (*ds)->OpenTable("one.dbf", &def, table);
  }

  // The record is passed by pointer because the insert writes the assigned autoincrement number
  // back into it; Number reads it from there.
  int32_t Insert(ps::Table* t, std::string* r, int64_t* pos = nullptr) {
    int64_t p = 0, seq = 0;
    int32_t s = t->Insert(reinterpret_cast<unsigned char*>(&(*r)[0]), &p, &seq);
    if (pos != nullptr) *pos = p;
    return s;
  }
  // Works on a copy, so the assigned number is lost to the caller. Tests that check numbers use
  // the other overload.
  int32_t Insert(const std::string& record) {
    std::string r = record;
    return Insert(table_.get(), &r);
  }

  int32_t Find(ps::Table* t, const std::string& code, ps::Row* row) {
    std::string c = code;
    c.resize(8, ' ');
    unsigned char k[PELMARIN_MAX_KEY_LENGTH];
    // Key values are compared in encoded form, so the padded code goes through the same encoding
    // as stored keys. That is how looking for "a" finds a record stored as "A".
    ps::EncodeKeyValue(def_.keys[0], reinterpret_cast<const unsigned char*>(c.data()), k);
    return t->Read(0, ps::Seek::kEqual, k, 0, 0, row);
  }

  // The codes along key from the first row (or the last, backwards).
  std::vector<std::string> Walk(ps::Table* t, int key, bool forward) {
    std::vector<std::string> codes;
    ps::Row row;
    int32_t s = t->Read(key, forward ? ps::Seek::kFirst : ps::Seek::kLast, nullptr, 0, 0, &row);
    // Holds the key of the last row outside row, because the next read both starts from this key
    // and overwrites row.
    unsigned char k[PELMARIN_MAX_KEY_LENGTH];
    while (s == 0) {
      codes.push_back(Code(row.data));
      memcpy(k, row.k, static_cast<size_t>(def_.keys[key].length));
      // The sequence number goes along with the key to tell duplicates apart. With the key alone,
      // a step from one of several rows with equal keys could repeat or skip the others.
      s = t->Read(key, forward ? ps::Seek::kAfter : ps::Seek::kBefore, k, row.seq, 0, &row);
    }
    // Only running out of rows may end a walk. An error status also ends the loop but is recorded
    // as a failure here, so a short list is not taken for a complete one.
    EXPECT_EQ(s, ps::kNoRow);
    return codes;
  }

  ps::FileDef def_ = Definition();
  std::string schema_, name_;
  // Declared before table_, so that when the fixture is destroyed the table goes first.
  std::unique_ptr<ps::DataSet> ds_;
  std::unique_ptr<ps::Table> table_;
};

// Parsing needs no server. After a service name one more part is the schema; in a URI the first
// part is the database and the second the schema. Without a schema it is "pelmarin":
// "pg:practice/" gives service "practice", schema "pelmarin".
TEST(PgNames, ParsesServicesAndUrisAndRefusesPasswords) {
  struct Case {
    const char* name;
    int32_t status;
    const char* service;
    const char* uri;
    const char* schema;
  } cases[] = {
      {"pg:practice/", 0, "practice", "", "pelmarin"},
      {"pg:practice/north_2/", 0, "practice", "", "north_2"},
      {"pg:my.svc-1/", 0, "my.svc-1", "", "pelmarin"},
      {"postgresql://db.example/ref/", 0, "", "postgresql://db.example/ref", "pelmarin"},
      {"postgres://ann@db:5433/ref/s1/", 0, "", "postgres://ann@db:5433/ref", "s1"},
      {"postgresql:///ref/", 0, "", "postgresql:///ref", "pelmarin"},
      {"pg:practice", 11, "", "", ""},                      // no final '/'
      {"pg:/", 11, "", "", ""},                             // no service
      {"pg:prac tice/", 11, "", "", ""},                    // not a service name
      {"pg:a/b/c/", 11, "", "", ""},                        // too many parts
      {"pg:a/x\"y/", 11, "", "", ""},                       // not a schema name
      {"pg:a/pg_catalog/", 11, "", "", ""},                 // reserved schema
      {"postgresql://ann:secret@db/ref/", 11, "", "", ""},  // a password
      {"postgresql://db/ref?password=x/", 11, "", "", ""},  // parameters
      {"postgresql://db/", 11, "", "", ""},                 // no database
      {"pg:../etc/", 11, "", "", ""},                       // not a plain service name
      {"pg:./", 11, "", "", ""},
      {"pg:a..b/", 11, "", "", ""},
      {"pg:-x/", 11, "", "", ""},
      {"pg:x/public/", 11, "", "", ""},              // schemas the server shares
      {"pg:x/Information_Schema/", 11, "", "", ""},  // whatever the case
      {"pg:x/PG_temp_1/", 11, "", "", ""},
      {"postgresql://db/ref/public/", 11, "", "", ""},
      {"postgresql://ann:@db/ref/", 11, "", "", ""},  // an empty password is one too
      {"postgresql://db%zz/ref/", 11, "", "", ""},    // libpq cannot parse it
      {"postgresql://h1,h2:5433/ref/", 0, "", "postgresql://h1,h2:5433/ref", "pelmarin"},
  };
  for (const Case& c : cases) {
    ps::PostgresName n;
    EXPECT_EQ(ps::ParsePostgresName(c.name, &n), c.status) << c.name;
    // For a refused name only the status counts; what the parser left in n is not looked at.
    if (c.status != 0) continue;
    EXPECT_EQ(n.service, c.service) << c.name;
    EXPECT_EQ(n.uri, c.uri) << c.name;
    EXPECT_EQ(n.schema, c.schema) << c.name;
  }
  EXPECT_TRUE(ps::IsPostgresName("pg:x/"));
  EXPECT_TRUE(ps::IsPostgresName("postgresql://x/y/"));
  EXPECT_FALSE(ps::IsPostgresName("data/pg/"));
}

TEST_F(PgBackendTest, CreateIsAllOrNothingAndOpenNeverCreates) {
  // The second name collides with the fixture's ONE.DBF despite its lower case. The first name is
  // free, so a creation that worked file by file would leave TWO.DBF behind.
  const std::string two[] = {"TWO.DBF", "one.dbf"};
  const ps::FileDef defs[] = {Definition(), Definition()};
  EXPECT_EQ(ps::CreatePostgresRecordFiles(name_, two, defs, 2), PELMARIN_STATUS_FILE_EXISTS);
  ps::FileDef def;
  std::unique_ptr<ps::Table> t;
  // Asked through a session that took no part in the failed creation, so it sees only what was
  // committed.
  EXPECT_EQ(ds_->OpenTable("TWO.DBF", &def, &t), PELMARIN_STATUS_FILE_NOT_FOUND);
  std::unique_ptr<ps::DataSet> missing;
  EXPECT_EQ(
      ps::OpenPostgresDataSet(std::string("pg:") + Service() + "/" + schema_ + "x/", &missing),
      PELMARIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(Sql("SELECT 1 FROM pg_namespace WHERE nspname = '" + schema_ + "x'"), "");
  EXPECT_EQ(ds_->OpenTable("One.Dbf", &def, &t), 0);
  EXPECT_EQ(def.record_length, kLen);
  EXPECT_TRUE(def.keys[1].duplicates);
  EXPECT_TRUE(def.keys[2].autoincrement);
}

TEST_F(PgBackendTest, KeyOrderDuplicatesAndDirectReads) {
  // Codes and groups are chosen so that the two keys give different orders: by code A, b, c, _; by
  // group c (1), then b, A and _ (all 2) as they were inserted.
  ASSERT_EQ(Insert(Rec("b", 2)), 0);
  ASSERT_EQ(Insert(Rec("A", 2)), 0);
  ASSERT_EQ(Insert(Rec("c", 1)), 0);
  ASSERT_EQ(Insert(Rec("_", 2)), 0);
  // Folds to the same key as "b". The walks below also show that the refused record left nothing
  // behind.
  EXPECT_EQ(Insert(Rec("B", 9)), PELMARIN_STATUS_DUPLICATE_KEY);  // case-insensitive
  // Folded to upper case: '_' (0x5F) sorts after the letters.
  EXPECT_EQ(Walk(table_.get(), 0, true), (std::vector<std::string>{"A", "b", "c", "_"}));
  EXPECT_EQ(Walk(table_.get(), 0, false), (std::vector<std::string>{"_", "c", "b", "A"}));
  // Duplicates in insertion order.
  EXPECT_EQ(Walk(table_.get(), 1, true), (std::vector<std::string>{"c", "b", "A", "_"}));
  // The exact reverse of the forward walk, duplicates included: equal keys run from the last
  // inserted to the first.
  EXPECT_EQ(Walk(table_.get(), 1, false), (std::vector<std::string>{"_", "A", "b", "c"}));
  ps::Row row;
  ASSERT_EQ(Find(table_.get(), "a", &row), 0);
  const int64_t pos = row.pos;
  // Reads by position but along key 1, so the row comes back with its value for key 1, from which
  // a walk along that key could continue.
  ASSERT_EQ(table_->Read(1, ps::Seek::kDirect, nullptr, 0, pos, &row), 0);
  EXPECT_EQ(Code(row.data), "A");
  // Group 2 is encoded as the bytes 00 02, so the second byte holds the 2.
  EXPECT_EQ(row.k[1], 2);  // key 1's value, big-endian
  EXPECT_EQ(table_->Read(0, ps::Seek::kDirect, nullptr, 0, pos + 100, &row), ps::kNoRow);
}

TEST_F(PgBackendTest, AutoincrementNumbersAreNeverReused) {
  std::string r = Rec("a");
  ASSERT_EQ(Insert(table_.get(), &r), 0);
  EXPECT_EQ(Number(r), 1);
  // A number given by the caller is kept and moves the counter: after 7 the next assigned number
  // is 8, and 2 to 6 stay unused.
  r = Rec("b", 0, 7);
  ASSERT_EQ(Insert(table_.get(), &r), 0);
  EXPECT_EQ(Number(r), 7);
  r = Rec("c");
  ASSERT_EQ(Insert(table_.get(), &r), 0);
  EXPECT_EQ(Number(r), 8);
  ps::Row row;
  ASSERT_EQ(Find(table_.get(), "c", &row), 0);
  // Removes the record holding the highest number, 8. If the next number were taken from the rows
  // present, 8 would be handed out again.
  ASSERT_EQ(table_->Delete(row.pos, row.ver), 0);
  // A refused insert takes no number.
  r = Rec("a");
  EXPECT_EQ(Insert(table_.get(), &r), PELMARIN_STATUS_DUPLICATE_KEY);
  r = Rec("d");
  ASSERT_EQ(Insert(table_.get(), &r), 0);
  // 9 proves two things at once: 8 was not reused after the delete, and the refused "a" used
  // nothing up, or this would be 10.
  EXPECT_EQ(Number(r), 9);
  // An update raises the counter; the range end refuses the insert.
  ASSERT_EQ(Find(table_.get(), "d", &row), 0);
  std::string upd(reinterpret_cast<const char*>(row.data), kLen);
  // The largest value a 2-byte unsigned field can hold. The number after it, 65536, does not fit,
  // so the next insert that asks for one is refused as a duplicate key and does not wrap to 0.
  const uint16_t top = 65535;
  memcpy(&upd[10], &top, 2);
  int64_t seq = 0;
  ASSERT_EQ(
      table_->Update(row.pos, row.ver, reinterpret_cast<const unsigned char*>(upd.data()), &seq),
      0);
  r = Rec("e");
  EXPECT_EQ(Insert(table_.get(), &r), PELMARIN_STATUS_DUPLICATE_KEY);
}

TEST_F(PgBackendTest, RefusedWritesLeaveTheTransactionUsable) {
  ASSERT_EQ(Insert(Rec("a", 1)), 0);
  ASSERT_EQ(Insert(Rec("b", 1)), 0);
  ps::Row row;
  ASSERT_EQ(Find(table_.get(), "b", &row), 0);
  // A write names the version it is based on. The refused attempts below must leave this version
  // valid for the one that succeeds.
  const int64_t pos = row.pos, ver = row.ver;
  ASSERT_EQ(ds_->Begin(true), 0);
  EXPECT_EQ(Insert(Rec("A")), PELMARIN_STATUS_DUPLICATE_KEY);
  // The code belongs to the other record, while 2 is this record's own number, so the collision is
  // on key 0 alone.
  std::string taken = Rec("a", 1, 2);
  int64_t seq = 0;
  EXPECT_EQ(table_->Update(pos, ver, reinterpret_cast<const unsigned char*>(taken.data()), &seq),
            PELMARIN_STATUS_DUPLICATE_KEY);
  // The same colliding record with a version that does not match: the conflict is reported, not
  // the duplicate key.
  EXPECT_EQ(
      table_->Update(pos, ver + 1, reinterpret_cast<const unsigned char*>(taken.data()), &seq),
      PELMARIN_STATUS_CONFLICT);
  EXPECT_EQ(table_->Delete(pos, ver + 1), PELMARIN_STATUS_CONFLICT);
  // PostgreSQL aborts a transaction on a failing statement unless a savepoint catches it. These
  // refusals are ordinary answers to the caller, so the transaction must survive all four and
  // still commit the update below.
  EXPECT_TRUE(ds_->TransactionAlive());
  std::string moved = Rec("b", 5, 2);
  ASSERT_EQ(table_->Update(pos, ver, reinterpret_cast<const unsigned char*>(moved.data()), &seq),
            0);
  ASSERT_EQ(ds_->End(), 0);
  ASSERT_EQ(Find(table_.get(), "b", &row), 0);
  // One successful update raises the version by exactly one; the refused ones did not count.
  EXPECT_EQ(row.ver, ver + 1);
  EXPECT_EQ(Walk(table_.get(), 1, true), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PgBackendTest, TransactionsAreIsolatedAndAbortDiscards) {
  std::unique_ptr<ps::DataSet> other_ds;
  std::unique_ptr<ps::Table> other;
  ASSERT_EQ(Open(&other_ds, &other), 0);
  ps::Row row;
  ASSERT_EQ(ds_->Begin(true), 0);
  ASSERT_EQ(Insert(Rec("a")), 0);
  ASSERT_EQ(Insert(Rec("b")), 0);
  EXPECT_EQ(Find(other.get(), "a", &row), ps::kNoRow);
  // A reader's snapshot holds for its whole transaction.
  ASSERT_EQ(other_ds->Begin(false), 0);
  // This read comes before the commit on purpose. A PostgreSQL snapshot is taken by the first
  // statement and not by BEGIN, so without it the later read could already see the committed rows.
  EXPECT_EQ(Find(other.get(), "a", &row), ps::kNoRow);
  ASSERT_EQ(ds_->End(), 0);
  EXPECT_EQ(Find(other.get(), "b", &row), ps::kNoRow);
  ASSERT_EQ(other_ds->End(), 0);
  // Outside a transaction each read sees what is committed by then.
  EXPECT_EQ(Find(other.get(), "b", &row), 0);

  ASSERT_EQ(ds_->Begin(true), 0);
  ASSERT_EQ(Insert(Rec("c")), 0);
  ASSERT_EQ(ds_->Abort(), 0);
  EXPECT_EQ(Find(table_.get(), "c", &row), ps::kNoRow);
  // A second writer waits for the first one's lock: the busy bound.
  ASSERT_EQ(ds_->Begin(true), 0);
  // Set just while third_ds opens and removed before its Begin, so the short bound of 100 ms has
  // to be picked up during the open. ds_ and other_ds were opened without it.
  ASSERT_EQ(setenv("PELMARIN_BUSY_TIMEOUT_MS", "100", 1), 0);
  std::unique_ptr<ps::DataSet> third_ds;
  std::unique_ptr<ps::Table> third;
  ASSERT_EQ(Open(&third_ds, &third), 0);
  unsetenv("PELMARIN_BUSY_TIMEOUT_MS");
  EXPECT_EQ(third_ds->Begin(true), PELMARIN_STATUS_FILE_BUSY);
  std::string d = Rec("d");
  // The refused Begin left no transaction open, so this insert stands alone. It needs the writers'
  // lock all the same and runs into the same bound.
  EXPECT_EQ(Insert(third.get(), &d), PELMARIN_STATUS_FILE_BUSY);
  ASSERT_EQ(ds_->End(), 0);
  EXPECT_EQ(Insert(third.get(), &d), 0);
}

TEST_F(PgBackendTest, ReadAheadStopsAtWritesAndKeepsTheOrder) {
  // Enough rows that a walk cannot be served by one small batch. Codes run from r0000 to r0299 and
  // groups cycle through 0, 1 and 2, so each group holds 100 duplicates.
  for (int i = 0; i < 300; ++i) {
    char code[9];
    snprintf(code, sizeof code, "r%04d", i);
    ASSERT_EQ(Insert(Rec(code, static_cast<uint16_t>(i % 3))), 0);
  }
  ASSERT_EQ(ds_->Begin(false), 0);
  std::vector<std::string> walked = Walk(table_.get(), 0, true);
  ASSERT_EQ(walked.size(), 300u);
  EXPECT_EQ(walked[299], "r0299");
  std::vector<std::string> back = Walk(table_.get(), 1, false);
  ASSERT_EQ(back.size(), 300u);
  // Backwards along key 1 starts in the highest group, 2, with its last inserted row: 299 % 3 is
  // 2. The one before it in that group is three inserts earlier, 296.
  EXPECT_EQ(back[0], "r0299");
  EXPECT_EQ(back[1], "r0296");
  ASSERT_EQ(ds_->End(), 0);

  // Inside a write transaction, a row inserted ahead of the walk is met.
  ASSERT_EQ(ds_->Begin(true), 0);
  ps::Row row;
  ASSERT_EQ(table_->Read(0, ps::Seek::kFirst, nullptr, 0, 0, &row), 0);
  unsigned char k[PELMARIN_MAX_KEY_LENGTH];
  memcpy(k, row.k, 8);
  ASSERT_EQ(table_->Read(0, ps::Seek::kAfter, k, row.seq, 0, &row), 0);  // fetches ahead
  // The walk now stands on r0001, and rows behind it may already have been fetched.
  memcpy(k, row.k, 8);
  // Sorts between r0001 and r0002: the space that pads r0001 is below any letter. If rows fetched
  // earlier were still used after this insert, the next read would give r0002.
  ASSERT_EQ(Insert(Rec("r0001a")), 0);
  ASSERT_EQ(table_->Read(0, ps::Seek::kAfter, k, row.seq, 0, &row), 0);
  EXPECT_EQ(Code(row.data), "r0001a");
  ASSERT_EQ(ds_->End(), 0);
}

TEST_F(PgBackendTest, ARoleWithoutWriteRightsReadsAndGets46) {
  // Written by the owner before the reader opens, so the read below has a row to find.
  ASSERT_EQ(Insert(Rec("a")), 0);
  const char* reader = getenv("PELMARIN_PG_TEST_READER");
  if (reader == nullptr) GTEST_SKIP() << "PELMARIN_PG_TEST_READER is not set";
  // The schema is new for each test, so the rights have to be given here. PostgreSQL asks for
  // USAGE on the schema besides SELECT on its tables; SELECT alone would not let the role reach
  // them.
  ASSERT_EQ(Sql("GRANT USAGE ON SCHEMA " + schema_ +
                " TO pelmarin_reader; GRANT SELECT ON ALL "
                "TABLES IN SCHEMA " +
                schema_ + " TO pelmarin_reader"),
            "");
  std::unique_ptr<ps::DataSet> ds;
  std::unique_ptr<ps::Table> t;
  ASSERT_EQ(Open(&ds, &t, std::string("pg:") + reader + "/" + schema_ + "/"), 0);
  EXPECT_TRUE(ds->ReadOnly());
  EXPECT_FALSE(ds_->ReadOnly());
  ps::Row row;
  EXPECT_EQ(Find(t.get(), "a", &row), 0);
  std::string r = Rec("b");
  EXPECT_EQ(Insert(t.get(), &r), PELMARIN_STATUS_ACCESS_DENIED);
  Sql("REVOKE ALL ON ALL TABLES IN SCHEMA " + schema_ +
      " FROM pelmarin_reader; REVOKE ALL ON "
      "SCHEMA " +
      schema_ + " FROM pelmarin_reader");
}

TEST_F(PgBackendTest, AServerThatGoesAwayGives95AndTheNextCallReconnects) {
  const char* stop = getenv("PELMARIN_PG_STOP");
  const char* start = getenv("PELMARIN_PG_START");
  if (stop == nullptr || start == nullptr) GTEST_SKIP() << "PELMARIN_PG_STOP/START are not set";
  ASSERT_EQ(Insert(Rec("a")), 0);
  ASSERT_EQ(ds_->Begin(false), 0);
  ps::Row row;
  // Besides finding the row, this makes sure the transaction has really begun on the server before
  // it is stopped.
  ASSERT_EQ(Find(table_.get(), "a", &row), 0);
  ASSERT_EQ(system((std::string(stop) + " >/dev/null").c_str()), 0);
  EXPECT_EQ(Find(table_.get(), "a", &row), PELMARIN_STATUS_SERVER_UNAVAILABLE);
  char detail[512];
  EXPECT_EQ(pelmarin_support_last_error(detail, sizeof detail),
            PELMARIN_SERVER_ERROR_CONNECTION_LOST)
      << detail;
  EXPECT_FALSE(ds_->TransactionAlive());
  // The lost transaction is not silently replaced by a new connection, which would read from
  // another snapshot. Its calls keep failing until the caller ends it, here with Abort, which
  // succeeds without a server.
  EXPECT_EQ(Find(table_.get(), "a", &row), PELMARIN_STATUS_TRANSACTION_ERROR);
  EXPECT_EQ(ds_->Abort(), 0);
  // The status is the same as for the lost connection, but the cause differs: this call tried to
  // connect and found nobody, where the earlier one lost a connection it had.
  EXPECT_EQ(ds_->Begin(false), PELMARIN_STATUS_SERVER_UNAVAILABLE);
  EXPECT_EQ(pelmarin_support_last_error(detail, sizeof detail), PELMARIN_SERVER_ERROR_UNREACHABLE)
      << detail;
  EXPECT_EQ(Insert(Rec("b")), PELMARIN_STATUS_SERVER_UNAVAILABLE);
  // Opening never takes the outage for a missing or damaged file.
  ps::FileDef def;
  std::unique_ptr<ps::Table> t;
  EXPECT_EQ(ds_->OpenTable("ONE.DBF", &def, &t), PELMARIN_STATUS_SERVER_UNAVAILABLE);
  std::unique_ptr<ps::DataSet> other;
  EXPECT_EQ(ps::OpenPostgresDataSet(name_, &other), PELMARIN_STATUS_SERVER_UNAVAILABLE);
  // The server has to be up again before the test ends, since TearDown and the following tests
  // need it.
  ASSERT_EQ(system((std::string(start) + " >/dev/null").c_str()), 0);
  // The same ds_ and table_ work again without being reopened. That "b" is accepted also shows
  // that the attempt during the outage stored nothing, or it would be a duplicate.
  EXPECT_EQ(Insert(Rec("b")), 0);
  EXPECT_EQ(Find(table_.get(), "a", &row), 0);
  EXPECT_EQ(ds_->OpenTable("ONE.DBF", &def, &t), 0);
}

// ---- Failures, time bounds, nested levels, properties ---------------------------

namespace failures {

// The detail of the thread's last server failure: its cause, and its text.
struct LastError {
  int cause;
  std::string text;
};
// To be called straight after the call in question: the cause belongs to the thread's latest call,
// and one that gets through sets it back to none.
LastError Last() {
  char buf[1024];
  const int cause = pelmarin_support_last_error(buf, sizeof buf);
  return {cause, buf};
}

// Runs the shell command an environment variable of scripts/pg-server names.
bool Shell(const char* var) {
  // An unset variable gives false just like a failing command, so callers can assert on the result
  // alone.
  const char* cmd = getenv(var);
  return cmd != nullptr && system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0;
}

// Lets a test skip before it has changed anything, when a command it needs later to bring the
// server back is missing.
bool HaveCommands(std::initializer_list<const char*> vars) {
  for (const char* v : vars) {
    if (getenv(v) == nullptr) return false;
  }
  return true;
}

// Milliseconds body takes; its status into *status.
template <typename Body>
long Timed(Body body, int32_t* status) {
  // The steady clock is not moved by changes of the system time, which could make a bound look
  // broken or kept.
  const auto start = std::chrono::steady_clock::now();
  *status = body();
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// Thaws a frozen server on every way out of a test.
struct Thaw {
  // A failed ASSERT returns from the test, which still runs destructors. A server left frozen
  // would hold up every test after this one.
  ~Thaw() { Shell("PELMARIN_PG_THAW"); }
};

}  // namespace failures

// Adds to the fixture a way to make the server itself refuse a write. Such a refusal differs from
// a duplicate key or a conflict: it ends the transaction, or the nested level, in which it
// happens.
class PgFailureTest : public PgBackendTest {
 protected:
  // A trigger that refuses, with a server error, every record whose payload
  // starts with "refuse": a failure that no check of the record manager
  // foresees.
  void PlantRefusal() {
    // SQL counts bytes from 1, so "from 13 for 6" is the first six bytes of the payload at offset
    // 12. The trigger raises its error before the row is stored, and records with another payload
    // pass unchanged.
    ASSERT_EQ(Sql("CREATE FUNCTION " + schema_ +
                  ".refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF substring(NEW.data "
                  "from 13 for 6) = 'refuse'::bytea THEN RAISE EXCEPTION 'refused by the "
                  "trigger'; END IF; RETURN NEW; END$$; CREATE TRIGGER refuse BEFORE INSERT OR "
                  "UPDATE ON " +
                  schema_ + ".records_1 FOR EACH ROW EXECUTE FUNCTION " + schema_ + ".refuse()"),
              "");
  }
};

TEST_F(PgFailureTest, ARefusalInATransactionEndsItAndNothingAfterReadsAsNoRow) {
  PlantRefusal();
  ASSERT_EQ(Insert(Rec("a")), 0);
  ASSERT_EQ(ds_->Begin(true), 0);
  ASSERT_EQ(Insert(Rec("b")), 0);
  EXPECT_EQ(Insert(Rec("c", 0, 0, "refuse")), PELMARIN_STATUS_IO_ERROR);
  // Taken at once, before later calls replace it. The server's own words must be in the text, so
  // that the cause can be told from other I/O errors.
  const failures::LastError e = failures::Last();
  EXPECT_EQ(e.cause, PELMARIN_SERVER_ERROR_STATEMENT);
  EXPECT_NE(e.text.find("refused by the trigger"), std::string::npos) << e.text;
  EXPECT_FALSE(ds_->TransactionAlive());
  ps::Row row;
  // Record "a" is committed and exists. Answering "no row" here would make a caller believe it is
  // gone, so the call has to fail.
  EXPECT_EQ(Find(table_.get(), "a", &row), PELMARIN_STATUS_TRANSACTION_ERROR);
  // End must not report success when nothing was committed: "b", accepted before the refusal, is
  // lost with the transaction.
  EXPECT_EQ(ds_->End(), PELMARIN_STATUS_IO_ERROR);
  EXPECT_EQ(Find(table_.get(), "b", &row), ps::kNoRow);
  EXPECT_EQ(Find(table_.get(), "a", &row), 0);
  EXPECT_EQ(failures::Last().cause, PELMARIN_SERVER_ERROR_NONE) << "a call that got through";
}

TEST_F(PgFailureTest, NestedLevelsUndoWhatTheyDidAndARefusalFailsOnlyItsLevel) {
  PlantRefusal();
  // A nested level needs a transaction around it, and EndNested below needs a nested level: a
  // plain Begin does not count as one.
  EXPECT_EQ(ds_->BeginNested(), PELMARIN_STATUS_NO_TRANSACTION);
  ASSERT_EQ(ds_->Begin(true), 0);
  EXPECT_EQ(ds_->EndNested(), PELMARIN_STATUS_NO_TRANSACTION);
  ASSERT_EQ(Insert(Rec("a")), 0);
  // Three deep: the innermost undone, the two around it kept.
  ASSERT_EQ(ds_->BeginNested(), 0);
  ASSERT_EQ(Insert(Rec("b")), 0);
  ASSERT_EQ(ds_->BeginNested(), 0);
  ASSERT_EQ(Insert(Rec("c")), 0);
  ASSERT_EQ(ds_->BeginNested(), 0);
  ASSERT_EQ(Insert(Rec("d")), 0);
  EXPECT_EQ(ds_->AbortNested(), 0);
  EXPECT_EQ(ds_->EndNested(), 0);
  EXPECT_EQ(ds_->EndNested(), 0);
  ps::Row row;
  EXPECT_EQ(Find(table_.get(), "d", &row), ps::kNoRow);
  // A level in which the server refuses a write: its later calls fail (none
  // reads as "no row"), Abort undoes it, and the transaction goes on.
  ASSERT_EQ(ds_->BeginNested(), 0);
  ASSERT_EQ(Insert(Rec("e")), 0);
  EXPECT_EQ(Insert(Rec("f", 0, 0, "refuse")), PELMARIN_STATUS_IO_ERROR);
  // The failure is confined to the level. Compare the test above, where the same refusal outside a
  // nested level ends the whole transaction.
  EXPECT_TRUE(ds_->TransactionAlive());
  EXPECT_EQ(Find(table_.get(), "a", &row), PELMARIN_STATUS_TRANSACTION_ERROR);
  // A failed level cannot be built on either. It has to be left first, and AbortNested does so
  // with status 0.
  EXPECT_EQ(ds_->BeginNested(), PELMARIN_STATUS_TRANSACTION_ERROR);
  EXPECT_EQ(ds_->AbortNested(), 0);
  EXPECT_EQ(Find(table_.get(), "e", &row), ps::kNoRow);
  // "c" came from an earlier level that ended well, so undoing this one must not touch it.
  EXPECT_EQ(Find(table_.get(), "c", &row), 0);
  // Ended instead of aborted, such a level is undone too, and says so.
  ASSERT_EQ(ds_->BeginNested(), 0);
  EXPECT_EQ(Insert(Rec("g", 0, 0, "refuse")), PELMARIN_STATUS_IO_ERROR);
  // The error tells the caller that the level's work is gone, but the level is closed all the
  // same: the next BeginNested succeeds, and the transaction commits.
  EXPECT_EQ(ds_->EndNested(), PELMARIN_STATUS_TRANSACTION_ERROR);
  // A level without statements changes nothing.
  ASSERT_EQ(ds_->BeginNested(), 0);
  EXPECT_EQ(ds_->EndNested(), 0);
  ASSERT_EQ(Insert(Rec("h")), 0);
  ASSERT_EQ(ds_->End(), 0);
  // What remains is "a", the two levels that ended well and "h". "d" and "e" were undone with
  // their levels; "f" and "g" were refused by the trigger.
  EXPECT_EQ(Walk(table_.get(), 0, true), (std::vector<std::string>{"a", "b", "c", "h"}));

  // In a read transaction a level reads the same snapshot.
  ASSERT_EQ(ds_->Begin(false), 0);
  ASSERT_EQ(ds_->BeginNested(), 0);
  EXPECT_EQ(Find(table_.get(), "h", &row), 0);
  EXPECT_EQ(ds_->EndNested(), 0);
  EXPECT_EQ(Find(table_.get(), "b", &row), 0);
  EXPECT_EQ(ds_->End(), 0);
}

TEST_F(PgFailureTest, PropertiesStayWithTheDataSetAndAnOlderDataSetGetsTheirTable) {
  // A second schema, because the fixture creates its data set without properties. TearDown does
  // not know this one, so the test drops it itself.
  const std::string name2 = std::string("pg:") + Service() + "/" + schema_ + "p/";
  Sql("DROP SCHEMA IF EXISTS " + schema_ + "p CASCADE");
  const std::string files[] = {"ONE.DBF"};
  const ps::FileDef defs[] = {Definition()};
  // The first two bytes are not valid UTF-8, and the quote and the backslash have a meaning in SQL
  // text. The value must come back byte for byte. The length 2 is given because these bytes are
  // data, not text.
  const std::string odd = std::string("\x80\xff", 2) + " '\\x";
  ASSERT_EQ(
      ps::CreatePostgresRecordFiles(name2, files, defs, 1, {{"encoding", "utf-8"}, {"odd", odd}}),
      0);
  std::unique_ptr<ps::DataSet> ds;
  ASSERT_EQ(ps::OpenPostgresDataSet(name2, &ds), 0);
  std::string v;
  ASSERT_EQ(ds->GetProperty("encoding", &v), 0);
  EXPECT_EQ(v, "utf-8");
  ASSERT_EQ(ds->GetProperty("odd", &v), 0);
  EXPECT_EQ(v, odd);
  EXPECT_EQ(ds->GetProperty("none", &v), ps::kNoRow);
  // Setting a name that already has a value replaces it.
  ASSERT_EQ(ds->SetProperty("encoding", "windows-1252"), 0);
  ASSERT_EQ(ds->GetProperty("encoding", &v), 0);
  EXPECT_EQ(v, "windows-1252");
  // Inside a transaction: what Abort undoes is gone; a read one cannot set.
  ASSERT_EQ(ds->Begin(true), 0);
  ASSERT_EQ(ds->SetProperty("x", "1"), 0);
  ASSERT_EQ(ds->GetProperty("x", &v), 0);
  EXPECT_EQ(v, "1");
  ASSERT_EQ(ds->Abort(), 0);
  EXPECT_EQ(ds->GetProperty("x", &v), ps::kNoRow);
  ASSERT_EQ(ds->Begin(false), 0);
  // A refusal without consequences: the read transaction stays usable, and its End below succeeds.
  EXPECT_EQ(ds->SetProperty("x", "1"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  ASSERT_EQ(ds->End(), 0);
  ds.reset();
  Sql("DROP SCHEMA " + schema_ + "p CASCADE");

  // A data set made before properties existed has no table for them: none
  // is recorded, and the first set makes the table in its transaction.
  table_.reset();
  ds_.reset();
  ASSERT_EQ(Sql("DROP TABLE " + schema_ + ".properties"), "");
  ASSERT_EQ(Open(&ds_, &table_), 0);
  EXPECT_EQ(ds_->GetProperty("encoding", &v), ps::kNoRow);
  // A record, the new table and the first property share one transaction. The separate data set
  // opened below finds the property, so the table was committed along with the rest.
  ASSERT_EQ(ds_->Begin(true), 0);
  ASSERT_EQ(Insert(Rec("a")), 0);
  ASSERT_EQ(ds_->SetProperty("encoding", "utf-8"), 0);
  ASSERT_EQ(ds_->GetProperty("encoding", &v), 0);
  ASSERT_EQ(ds_->End(), 0);
  std::unique_ptr<ps::DataSet> other;
  ASSERT_EQ(ps::OpenPostgresDataSet(name_, &other), 0);
  ASSERT_EQ(other->GetProperty("encoding", &v), 0);
  EXPECT_EQ(v, "utf-8");
}

TEST_F(PgFailureTest, AFrozenServerGives95WithinTheBoundAndTheNextCallConnectsAgain) {
  if (!failures::HaveCommands({"PELMARIN_PG_FREEZE", "PELMARIN_PG_THAW"})) {
    GTEST_SKIP() << "PELMARIN_PG_FREEZE/THAW are not set (run under scripts/pg-server)";
  }
  constexpr int kBoundMs = 1000;
  // Generous against a loaded machine; without a bound the calls would wait
  // for the thaw (many seconds later).
  constexpr long kLimitMs = 4 * kBoundMs;
  // ds_ is already open at this point, and its calls are timed below too, so the new bound has to
  // reach existing data sets and not just those opened later.
  ASSERT_EQ(pelmarin_support_set_server_timeout_ms(kBoundMs), 0);
  ASSERT_EQ(Insert(Rec("a")), 0);
  // Beside it: a writer in the middle of its transaction, and a reader
  // whose transaction has not reached the server yet.
  std::unique_ptr<ps::DataSet> writer_ds, reader_ds;
  std::unique_ptr<ps::Table> writer, reader;
  ASSERT_EQ(Open(&writer_ds, &writer), 0);
  ASSERT_EQ(Open(&reader_ds, &reader), 0);
  ASSERT_EQ(writer_ds->Begin(true), 0);
  std::string w = Rec("w");
  ASSERT_EQ(Insert(writer.get(), &w), 0);
  // No read follows before the freeze, so the first call on this reader has to start the
  // transaction on a server that no longer answers.
  ASSERT_EQ(reader_ds->Begin(false), 0);
  {
    // Declared before the freeze, so that it thaws even if the freeze command reports failure. The
    // end of this block also thaws the server for the checks after it.
    failures::Thaw thaw;
    ASSERT_TRUE(failures::Shell("PELMARIN_PG_FREEZE"));
    ps::Row row;
    int32_t status = 0;
    // The connection is open and the server merely silent: no error arrives from the network, and
    // only the library's own bound can end the wait.
    long ms = failures::Timed([&] { return Find(table_.get(), "a", &row); }, &status);
    EXPECT_EQ(status, PELMARIN_STATUS_SERVER_UNAVAILABLE);
    EXPECT_LT(ms, kLimitMs);
    failures::LastError e = failures::Last();
    EXPECT_EQ(e.cause, PELMARIN_SERVER_ERROR_TIMEOUT) << e.text;
    // The next call connects again, within the connect bound.
    ms = failures::Timed([&] { return Insert(Rec("b")); }, &status);
    EXPECT_EQ(status, PELMARIN_STATUS_SERVER_UNAVAILABLE);
    EXPECT_LT(ms, kLimitMs);
    EXPECT_EQ(failures::Last().cause, PELMARIN_SERVER_ERROR_TIMEOUT);
    std::string x = Rec("x");
    ms = failures::Timed([&] { return Insert(writer.get(), &x); }, &status);
    EXPECT_EQ(status, PELMARIN_STATUS_SERVER_UNAVAILABLE);
    EXPECT_LT(ms, kLimitMs);
    // The outcome of the transaction can no longer be known through this connection, so it counts
    // as lost and later calls on it must fail.
    EXPECT_FALSE(writer_ds->TransactionAlive());
    ms = failures::Timed([&] { return Find(reader.get(), "a", &row); }, &status);
    EXPECT_EQ(status, PELMARIN_STATUS_SERVER_UNAVAILABLE);
    EXPECT_LT(ms, kLimitMs);
    EXPECT_FALSE(reader_ds->TransactionAlive()) << "its BEGIN never reached the server";
    std::unique_ptr<ps::DataSet> late;
    ms = failures::Timed([&] { return ps::OpenPostgresDataSet(name_, &late); }, &status);
    EXPECT_EQ(status, PELMARIN_STATUS_SERVER_UNAVAILABLE);
    EXPECT_LT(ms, kLimitMs);
  }
  // Thawed: every connection works again, and the transactions cut off
  // left nothing. (A thread's connect that timed out makes its connects to
  // the same server fail at once for a moment: the burst of the library's
  // opening pass waits the bound once.)
  usleep(300 * 1000);
  ps::Row row;
  EXPECT_EQ(Find(reader.get(), "a", &row), PELMARIN_STATUS_TRANSACTION_ERROR)
      << "a later call of the lost transaction";
  // Both lost transactions have to be ended by their owners before their data sets can be used
  // again.
  EXPECT_EQ(reader_ds->Abort(), 0);
  EXPECT_EQ(writer_ds->Abort(), 0);
  EXPECT_EQ(Find(table_.get(), "a", &row), 0);
  // Accepted as new, so the "b" sent during the freeze was not stored. An insert also needs the
  // writers' lock, so the transaction cut off in writer_ds no longer holds it.
  EXPECT_EQ(Insert(Rec("b")), 0);
  EXPECT_EQ(Find(table_.get(), "w", &row), ps::kNoRow);
  ASSERT_EQ(writer_ds->Begin(true), 0);
  w = Rec("w");
  ASSERT_EQ(Insert(writer.get(), &w), 0);
  ASSERT_EQ(writer_ds->End(), 0);
  EXPECT_EQ(Find(reader.get(), "w", &row), 0);
}

TEST(PgConnectionCauses, EachCauseHasItsOwnWordsAndNoPasswordShows) {
  REQUIRE_SERVER();
  const char* role = getenv("PELMARIN_PG_PASSWORD_ROLE");
  const char* sock = getenv("PELMARIN_PG_SOCKET");
  const char* port = getenv("PELMARIN_PG_PORT");
  const char* services = getenv("PGSERVICEFILE");
  if (role == nullptr || sock == nullptr || port == nullptr || services == nullptr) {
    GTEST_SKIP() << "PELMARIN_PG_PASSWORD_ROLE/SOCKET/PORT are not set (run under "
                    "scripts/pg-server)";
  }
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a string literal.
  char dir_template[] = "/tmp/pelmarin-causes.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The four passwords all differ, so a leak can be traced to its source, and the process id makes
  // them too unusual to turn up in an error message by chance.
  const std::string right = "Right-" + std::to_string(getpid()) + "-Pw";
  const std::string wrong_pgpass = "Wrong-pgpass-" + std::to_string(getpid());
  const std::string wrong_entry = "Wrong-entry-" + std::to_string(getpid());
  const std::string wrong_env = "Wrong-env-" + std::to_string(getpid());
  ASSERT_EQ(Sql(std::string("ALTER ROLE ") + role + " PASSWORD '" + right + "'"), "");
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  };
  std::string text;
  {
    // The new service file starts as a copy of the present one, so the services in it still
    // resolve while PGSERVICEFILE points at the copy.
    FILE* f = fopen(services, "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  const std::string at = std::string("host=") + sock + "\nport=" + port + "\n";
  text += "\n[pm_no_db]\n" + at + "dbname=pelmarin_no_such_db\nuser=pelmarin\n";
  // A host that begins with a slash is a socket directory to libpq. This one is the test's own
  // folder, which holds no socket, so nobody answers there.
  text += "\n[pm_nowhere]\nhost=" + dir + "\nport=" + port + "\ndbname=pelmarin_test\n";
  text += "\n[pm_password]\n" + at + "dbname=pelmarin_test\nuser=" + role + "\n";
  text += "\n[pm_entry_password]\n" + at + "dbname=pelmarin_test\nuser=" + role +
          "\npassword=" + wrong_entry + "\n";
  write(dir + "/services", text);
  write(dir + "/pgpass", std::string(sock) + ":" + port + ":*:" + role + ":" + wrong_pgpass + "\n");
  // libpq ignores a password file that others can read, and the cases would then fail for lack of
  // a password. Writing the file again later keeps this mode, so one chmod is enough.
  ASSERT_EQ(chmod((dir + "/pgpass").c_str(), 0600), 0);
  // Copied because getenv returned a pointer into the environment, which the next line changes.
  const std::string saved_services = services;
  setenv("PGSERVICEFILE", (dir + "/services").c_str(), 1);
  setenv("PGPASSFILE", (dir + "/pgpass").c_str(), 1);
  // This variable takes precedence over the password file, so a value from outside would keep the
  // password in the file from being tried.
  unsetenv("PGPASSWORD");

  struct Case {
    const char* name;
    // Works as a flag: any value other than null puts wrong_env into PGPASSWORD. The three
    // authentication cases thus cover a wrong password from the password file, from the service
    // entry and from the environment.
    const char* env_password;  // PGPASSWORD for the case, or null
    int cause;
    const char* words;
  } cases[] = {
      {"pg:pm_none_such/", nullptr, PELMARIN_SERVER_ERROR_NO_SERVICE, "no such service"},
      {"pg:pm_nowhere/", nullptr, PELMARIN_SERVER_ERROR_UNREACHABLE, "server unreachable"},
      {"pg:pm_no_db/", nullptr, PELMARIN_SERVER_ERROR_NO_DATABASE, "no such database"},
      {"pg:pm_password/", nullptr, PELMARIN_SERVER_ERROR_AUTHENTICATION, "authentication failed"},
      {"pg:pm_entry_password/", nullptr, PELMARIN_SERVER_ERROR_AUTHENTICATION,
       "authentication failed"},
      {"pg:pm_password/", "env", PELMARIN_SERVER_ERROR_AUTHENTICATION, "authentication failed"},
  };
  const std::string secrets[] = {right, wrong_pgpass, wrong_entry, wrong_env};
  for (const Case& c : cases) {
    if (c.env_password != nullptr) setenv("PGPASSWORD", wrong_env.c_str(), 1);
    std::unique_ptr<ps::DataSet> ds;
    EXPECT_EQ(ps::OpenPostgresDataSet(c.name, &ds), PELMARIN_STATUS_SERVER_UNAVAILABLE) << c.name;
    const failures::LastError e = failures::Last();
    EXPECT_EQ(e.cause, c.cause) << c.name << ": " << e.text;
    // The words must open the text, not just occur in it. The length check below then asks for
    // more than ten further characters, which is the room for libpq's own message.
    EXPECT_EQ(e.text.compare(0, strlen(c.words), c.words), 0) << c.name << ": " << e.text;
    EXPECT_GT(e.text.size(), strlen(c.words) + 10) << "libpq's message is missing: " << e.text;
    for (const std::string& s : secrets) EXPECT_EQ(e.text.find(s), std::string::npos) << e.text;
    // Cleared after each case, so that the password of one does not decide the next.
    unsetenv("PGPASSWORD");
  }
  // The right password gets in; the role may not read the schema, and the
  // refusal holds no password either.
  write(dir + "/pgpass", std::string(sock) + ":" + port + ":*:" + role + ":" + right + "\n");
  std::unique_ptr<ps::DataSet> ds;
  // Any other status will do: the connection was made and the failure comes later. The text is
  // searched again because the right password was in use this time.
  EXPECT_NE(ps::OpenPostgresDataSet("pg:pm_password/", &ds), PELMARIN_STATUS_SERVER_UNAVAILABLE);
  const failures::LastError e = failures::Last();
  for (const std::string& s : secrets) EXPECT_EQ(e.text.find(s), std::string::npos) << e.text;
  // rmdir removes only an empty directory, so the files go first.
  for (const char* f : {"/services", "/pgpass"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
  // Later tests in this process look up their service in the original file.
  setenv("PGSERVICEFILE", saved_services.c_str(), 1);
  unsetenv("PGPASSFILE");
}

TEST(PgConnectionCauses, AServerShuttingDownSaysSo) {
  REQUIRE_SERVER();
  const char* ctl = getenv("PELMARIN_PG_CTL");
  if (ctl == nullptr || getenv("PELMARIN_PG_START") == nullptr) {
    GTEST_SKIP() << "PELMARIN_PG_CTL/START are not set (run under scripts/pg-server)";
  }
  // A smart shutdown waits for the sessions open: this one keeps the server
  // shutting down while new connections are refused.
  PGconn* session = PQconnectdb((std::string("service=") + Service()).c_str());
  ASSERT_EQ(PQstatus(session), CONNECTION_OK);
  // -W returns without waiting for the shutdown to finish. Waiting here would get nowhere, because
  // the session that holds the shutdown up is closed only further down.
  ASSERT_EQ(system((std::string(ctl) + " -m smart -W stop >/dev/null 2>&1").c_str()), 0);
  failures::LastError e{0, ""};
  // Up to 100 tries with 50 ms between them, about five seconds. Another cause is tolerated on the
  // way, but every try must already report the server as unavailable.
  for (int i = 0; i < 100 && e.cause != PELMARIN_SERVER_ERROR_NOT_ACCEPTING; ++i) {
    std::unique_ptr<ps::DataSet> ds;
    EXPECT_EQ(ps::OpenPostgresDataSet(std::string("pg:") + Service() + "/", &ds),
              PELMARIN_STATUS_SERVER_UNAVAILABLE);
    e = failures::Last();
    if (e.cause != PELMARIN_SERVER_ERROR_NOT_ACCEPTING) usleep(50 * 1000);
  }
  // Closing the last session lets the smart shutdown complete.
  PQfinish(session);
  EXPECT_EQ(e.cause, PELMARIN_SERVER_ERROR_NOT_ACCEPTING) << e.text;
  EXPECT_NE(e.text.find("shutting down"), std::string::npos) << e.text;
  // Waits until the server is down before it is started again. The result is not checked, since
  // the smart shutdown may have finished first and left nothing to stop.
  system((std::string(ctl) + " -m fast -w stop >/dev/null 2>&1").c_str());
  ASSERT_TRUE(failures::Shell("PELMARIN_PG_START"));
}

}  // namespace
