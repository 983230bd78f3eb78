// Files that are not record files, read-only files, unusable position
// blocks, and definitions that Create refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/dataset_faults.h"
#include "pelmarin_recordmgr.h"
#include "support_test_util.h"

namespace {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::ReadWholeFile;
using support_test::RecordFile;
using support_test::ScratchDir;

// Checks which status the record manager returns for files, blocks and definitions it has to
// refuse, and that a refusal leaves the disk as it was. The usual path is to build a data set in a
// scratch directory, damage it or change its permissions from outside, call through RecordFile,
// and compare the database bytes and directory entries with those taken before. Record lays out
// its bytes to fit the keys of SimpleDefinition and the length kLength, so the three change
// together. Where the position block itself is under test, OpenRecordFile and RecordCall are used
// directly, without RecordFile.
constexpr uint16_t kLength = 16;

// Key 0 covers bytes 0 to 7 as case-insensitive text, key 1 bytes 8 to 11 as a signed integer that
// may repeat. Bytes 12 to 15 belong to no key. The tests that damage or change a definition rely
// on these offsets: moving key 1 to offset 13 makes it end at 13 + 4 = 17, past the 16-byte
// record.
pelmarin_file_definition SimpleDefinition() {
  return MakeDefinition(
      kLength,
      {KeySpec{false, {{0, 8, PELMARIN_SEGMENT_STRING, PELMARIN_SEGMENT_CASE_INSENSITIVE}}},
       KeySpec{true, {{8, 4, PELMARIN_SEGMENT_SIGNED, 0}}}});
}

// A failed ASSERT in a helper returns from the helper only: the test is marked as failed, but its
// next statement still runs.
void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// Changes the database through a separate SQLite connection, past the library's own checks. The
// connection is closed before returning, so it holds no lock when the test opens the file
// afterwards.
void Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Spaces fill whatever the two fields leave: Record("a", 1) is "a" and seven spaces, the integer 1
// in the machine's byte order, then four spaces. A code longer than 8 bytes is cut, so it cannot
// run into the integer.
std::string Record(const std::string& code, int32_t n) {
  std::string r(kLength, ' ');
  memcpy(&r[0], code.data(), code.size() < 8 ? code.size() : 8);
  memcpy(&r[8], &n, 4);
  return r;
}

TEST(BadFilesTest, MissingFileGives12AndCreatesNothing) {
  ScratchDir dir;
  RecordFile f;
  EXPECT_EQ(f.Open(dir.File("NOPE.DBF")), PELMARIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(f.Open(dir.File("no/such/dir/NOPE.DBF")), PELMARIN_STATUS_FILE_NOT_FOUND);
  // Opening must not make the data-set database as a side effect, which a plain sqlite3_open would
  // do for a missing file.
  EXPECT_TRUE(dir.Entries().empty());
}

// The cases get steadily closer to a real data set: no bytes, bytes SQLite cannot read, a valid
// database without the id, one with a table of the right name but another id, and one with the id
// but not the tables. Each has to be told apart by its content, since all of them lie under the
// expected database name.
TEST(BadFilesTest, FilesThatAreNotRecordFilesGive30AndStayUnchanged) {
  struct Case {
    const char* name;
    std::string content;  // written as is, unless sql is set
    const char* sql;      // run on a new SQLite database
  } cases[] = {
      {"empty", "", nullptr},
      {"text", "this is not a database\n", nullptr},
      {"page of junk", std::string(4096, '\x5A'), nullptr},
      {"plain database", "", "CREATE TABLE t (a); INSERT INTO t VALUES (1);"},
      {"foreign application id", "", "PRAGMA application_id = 7; CREATE TABLE record_file (x);"},
      {"data-set id without its tables", "",
       "PRAGMA application_id = 0x504D4453; CREATE TABLE t (a);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string database = pelmarin_test::DataSetDatabase(dir.path());
    if (c.sql != nullptr) {
      Sql(database, c.sql);
    } else {
      WriteFile(database, c.content);
    }
    // Taken after the set-up and before the open, so that the later comparison covers only what
    // the open did.
    const std::string before = ReadWholeFile(database);
    RecordFile f;
    EXPECT_EQ(f.Open(dir.File("DOCTORS2.DBF")), PELMARIN_STATUS_NOT_A_RECORD_FILE);
    EXPECT_EQ(ReadWholeFile(database), before);
    // A leftover -wal, -shm or journal file would show up here as an extra entry.
    EXPECT_EQ(dir.Entries(), std::set<std::string>{PELMARIN_SQLITE_DATABASE});
  }
  // Something other than a file under the database's name.
  ScratchDir dir;
  ASSERT_EQ(mkdir(pelmarin_test::DataSetDatabase(dir.path()).c_str(), 0755), 0);
  RecordFile f;
  EXPECT_EQ(f.Open(dir.File("DOCTORS2.DBF")), PELMARIN_STATUS_NOT_A_RECORD_FILE);
}

// A directory of the older format: one SQLite file per record file and no
// data-set database.
TEST(BadFilesTest, OlderFormatDirectoryGives32AndCreateRefusesIt) {
  ScratchDir dir;
  const std::string old_file = dir.File("DOCTORS2.DBF");
  ASSERT_EQ(pelmarin_test::PlantOlderFormatFile(old_file), "");
  const std::string before = ReadWholeFile(old_file);
  RecordFile f;
  EXPECT_EQ(f.Open(old_file), PELMARIN_STATUS_OLDER_FORMAT);
  // Create is refused for the old file's own name, and below for a list that also holds NEW.DBF, a
  // name not in use. The old file blocks the whole directory, and the entries checked at the end
  // show that neither NEW.DBF nor a database was made.
  EXPECT_EQ(support_test::CreateFile(old_file, SimpleDefinition()), PELMARIN_STATUS_FILE_EXISTS);
  const char* names[] = {"DOCTORS2.DBF", "NEW.DBF"};
  const pelmarin_file_definition def = SimpleDefinition();
  const pelmarin_file_definition* defs[] = {&def, &def};
  EXPECT_EQ(pelmarin_support_create_record_files((dir.path() + "/").c_str(), 2, names, defs),
            PELMARIN_STATUS_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(old_file), before);
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"DOCTORS2.DBF"});
}

// Damage to the stored definitions of one record file; the other file of the
// data set stays usable where its own rows are untouched.
TEST(BadFilesTest, DamagedDefinitionsGive30) {
  // Segment rows carry the file's number and not its name, so the statements look the number up.
  // Without this condition the damage would reach OTHER.DBF as well.
  const std::string file = "(SELECT file_no FROM record_file WHERE name = 'DAMAGED.DBF')";
  struct Case {
    std::string sql;
    // True where only rows of DAMAGED.DBF change. The last three cases hit what both files share
    // (the segment table, the format version, the data_set row), so there OTHER.DBF must fail too.
    bool other_opens;
  } damage[] = {
      {"UPDATE record_file SET record_length = 0 WHERE name = 'DAMAGED.DBF'", true},
      {"UPDATE record_file SET record_length = 5000 WHERE name = 'DAMAGED.DBF'", true},
      {"UPDATE record_file SET key_count = 3 WHERE name = 'DAMAGED.DBF'", true},
      {"UPDATE record_file SET key_count = 9 WHERE name = 'DAMAGED.DBF'", true},
      {"UPDATE key_segment SET length = 0 WHERE key_no = 0 AND file_no = " + file, true},
      {"UPDATE key_segment SET offset = 15 WHERE key_no = 1 AND file_no = " + file, true},
      {"UPDATE key_segment SET type = 9 WHERE key_no = 1 AND file_no = " + file, true},
      {"UPDATE key_segment SET flags = 0x200 WHERE key_no = 0 AND file_no = " + file, true},
      {"UPDATE key_segment SET segment_no = 3 WHERE key_no = 1 AND file_no = " + file, true},
      {"DELETE FROM key_segment WHERE key_no = 1 AND file_no = " + file, true},
      {"DROP TABLE key_segment", false},
      {"UPDATE data_set SET format_version = 99", false},
      {"DELETE FROM data_set", false},
  };
  // The values break different rules: a length of 5000 is above the 4096 limit, a key count of 3
  // has only two keys stored behind it, offset 15 with 4 bytes ends at 19 in a 16-byte record, and
  // segment number 3 leaves key 1 without its first segment.
  for (const Case& c : damage) {
    SCOPED_TRACE(c.sql);
    ScratchDir dir;
    ASSERT_EQ(support_test::CreateFile(dir.File("OTHER.DBF"), SimpleDefinition()), 0);
    ASSERT_EQ(support_test::CreateFile(dir.File("DAMAGED.DBF"), SimpleDefinition()), 0);
    Sql(pelmarin_test::DataSetDatabase(dir.path()), c.sql.c_str());
    RecordFile f;
    EXPECT_EQ(f.Open(dir.File("DAMAGED.DBF")), PELMARIN_STATUS_NOT_A_RECORD_FILE);
    RecordFile other;
    EXPECT_EQ(other.Open(dir.File("OTHER.DBF")),
              c.other_opens ? 0 : PELMARIN_STATUS_NOT_A_RECORD_FILE);
  }
}

// A record file whose row is gone is a missing file; one whose records table
// is gone opens (the table is first used by the first read) and fails there.
TEST(BadFilesTest, RecordFileWithoutItsRowOrTable) {
  ScratchDir dir;
  ASSERT_EQ(support_test::CreateFile(dir.File("GONE.DBF"), SimpleDefinition()), 0);
  ASSERT_EQ(support_test::CreateFile(dir.File("NOTABLE.DBF"), SimpleDefinition()), 0);
  const std::string database = pelmarin_test::DataSetDatabase(dir.path());
  Sql(database, "DELETE FROM record_file WHERE name = 'GONE.DBF'");
  // The records table is named "r" followed by the file's number, so the number is needed to drop
  // it. The check that it is above 0 stops the test before a failed lookup could turn into a DROP
  // of some other name.
  const int no_table = pelmarin_test::RecordFileNumber(dir.path(), "NOTABLE.DBF");
  ASSERT_GT(no_table, 0);
  Sql(database, ("DROP TABLE r" + std::to_string(no_table)).c_str());
  RecordFile gone;
  EXPECT_EQ(gone.Open(dir.File("GONE.DBF")), PELMARIN_STATUS_FILE_NOT_FOUND);
  RecordFile f;
  ASSERT_EQ(f.Open(dir.File("NOTABLE.DBF")), 0);
  std::string out(kLength, '\0'), kb;
  EXPECT_EQ(f.Call(PELMARIN_OP_GET_FIRST, &out, &kb, 0), PELMARIN_STATUS_IO_ERROR);
  std::string r = Record("a", 1);
  EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), PELMARIN_STATUS_IO_ERROR);
}

// Two records are stored while the file can still be written, because the read-only rounds need
// one for GET_FIRST and another for GET_NEXT. Both rounds end with the bytes compared to those
// taken after the chmod.
TEST(BadFilesTest, ReadOnlyFileReadsButRefusesWrites) {
  ScratchDir dir;
  const std::string path = dir.File("RO.DBF");
  const std::string database = pelmarin_test::DataSetDatabase(dir.path());
  ASSERT_EQ(support_test::CreateFile(path, SimpleDefinition()), 0);
  {
    RecordFile f;
    ASSERT_EQ(f.Open(path), 0);
    std::string r = Record("a", 1), kb;
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
    r = Record("b", 2);
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
  }
  ASSERT_EQ(chmod(database.c_str(), 0444), 0);
  const std::string before = ReadWholeFile(database);
  for (int round = 0; round < 2; ++round) {
    // Round 1 opens while another (writable) connection keeps the -wal and
    // -shm files in place.
    SCOPED_TRACE(round == 0 ? "no -wal/-shm files" : "with a writer's -wal/-shm files");
    sqlite3* writer = nullptr;
    if (round == 1) {
      ASSERT_EQ(sqlite3_open_v2(database.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
                SQLITE_OK);
      // sqlite3_open_v2 does not read the database yet. The query makes the connection do so and
      // bring the -wal and -shm files into use; without it round 1 would be the same as round 0.
      ASSERT_EQ(sqlite3_exec(writer, "SELECT count(*) FROM record_file", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    RecordFile f;
    ASSERT_EQ(f.Open(path), 0);
    std::string r(kLength, '\0'), kb;
    ASSERT_EQ(f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0), 0);
    EXPECT_EQ(r.substr(0, 1), "a");
    ASSERT_EQ(f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0), 0);
    EXPECT_EQ(r.substr(0, 1), "b");
    // Update and delete follow a successful read, so there is a current record ("b") and the
    // refusal cannot come from a missing position.
    EXPECT_EQ(f.Call(PELMARIN_OP_UPDATE, &r, &kb, 0), PELMARIN_STATUS_ACCESS_DENIED);
    EXPECT_EQ(f.Call(PELMARIN_OP_DELETE, &r, &kb, 0), PELMARIN_STATUS_ACCESS_DENIED);
    r = Record("c", 3);
    EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), PELMARIN_STATUS_ACCESS_DENIED);
    // A write transaction is refused too; a reading one is not.
    EXPECT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE),
              PELMARIN_STATUS_ACCESS_DENIED);
    EXPECT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_READ), 0);
    EXPECT_EQ(f.Transaction(PELMARIN_OP_END_TRANSACTION), 0);
    EXPECT_EQ(f.Close(), 0);
    if (writer != nullptr) sqlite3_close(writer);
  }
  EXPECT_EQ(ReadWholeFile(database), before);
}

// RecordFile is not used here because the test has to copy and alter the raw block. The order
// matters: the copies are taken while the handle is open, then it is closed, then the file is
// opened again so that a live handle exists which a bad block could reach by mistake.
TEST(BadFilesTest, UnusablePositionBlocksGive3) {
  ScratchDir dir;
  const std::string path = dir.File("PB.DBF");
  ASSERT_EQ(support_test::CreateFile(path, SimpleDefinition()), 0);

  unsigned char zeroed[PELMARIN_POSITION_BLOCK_SIZE] = {0};
  unsigned char garbage[PELMARIN_POSITION_BLOCK_SIZE];
  // A fixed pattern, cut to a byte: 11, 48, 85 and so on. It is the same in every run, so a
  // failure can be repeated.
  for (size_t i = 0; i < sizeof garbage; ++i) garbage[i] = static_cast<unsigned char>(i * 37 + 11);
  unsigned char closed[PELMARIN_POSITION_BLOCK_SIZE];
  unsigned char stale[PELMARIN_POSITION_BLOCK_SIZE];
  unsigned char forged[PELMARIN_POSITION_BLOCK_SIZE];
  int32_t keys[8];
  ASSERT_EQ(OpenRecordFile(keys, path.c_str(), 0, closed), 0);
  // Both copies have to be made before the close: stale stays exactly as the open handle had it,
  // and forged differs from it in a single bit.
  memcpy(stale, closed, sizeof stale);
  memcpy(forged, closed, sizeof forged);
  forged[8] ^= 0x01;  // another handle index
  uint16_t len = 0;
  ASSERT_EQ(RecordCall(PELMARIN_OP_CLOSE, closed, nullptr, &len, nullptr, 0, 0), 0);
  // The slot is taken again by a new open: the stale copy must not reach it.
  unsigned char reopened[PELMARIN_POSITION_BLOCK_SIZE];
  ASSERT_EQ(OpenRecordFile(keys, path.c_str(), 0, reopened), 0);

  const int ops[] = {PELMARIN_OP_CLOSE,        PELMARIN_OP_INSERT,
                     PELMARIN_OP_UPDATE,       PELMARIN_OP_DELETE,
                     PELMARIN_OP_GET_EQUAL,    PELMARIN_OP_GET_NEXT,
                     PELMARIN_OP_GET_PREVIOUS, PELMARIN_OP_GET_GREATER_OR_EQUAL,
                     PELMARIN_OP_GET_FIRST,    PELMARIN_OP_GET_LAST,
                     PELMARIN_OP_GET_POSITION, PELMARIN_OP_GET_DIRECT};
  struct Block {
    const char* what;
    unsigned char* block;
  } blocks[] = {{"zeroed", zeroed},    {"garbage", garbage},     {"closed", closed},
                {"stale copy", stale}, {"forged index", forged}, {"null", nullptr}};
  for (const Block& b : blocks) {
    for (int op : ops) {
      SCOPED_TRACE(std::string(b.what) + " op " + std::to_string(op));
      // The buffers are made anew for each call, as an operation may write to them. The key buffer
      // has 100 bytes, the longest key a definition may have, so no operation can run past it.
      std::string data = Record("a", 1), key(100, 'k');
      uint16_t dl = kLength;
      EXPECT_EQ(RecordCall(op, b.block, &data[0], &dl, &key[0], 0, 0),
                PELMARIN_STATUS_FILE_NOT_OPEN);
    }
  }
  std::string data(kLength, '\0'), key(100, '\0');
  uint16_t dl = kLength;
  // The file never got a record, so "end of file" proves that none of the refused inserts reached
  // the live handle. The close that follows works once, which proves the same for the refused
  // closes; the second one then finds the block no longer open.
  EXPECT_EQ(RecordCall(PELMARIN_OP_GET_FIRST, reopened, &data[0], &dl, &key[0], 0, 0),
            PELMARIN_STATUS_END_OF_FILE);
  EXPECT_EQ(RecordCall(PELMARIN_OP_CLOSE, reopened, nullptr, &len, nullptr, 0, 0), 0);
  EXPECT_EQ(RecordCall(PELMARIN_OP_CLOSE, reopened, nullptr, &len, nullptr, 0, 0),
            PELMARIN_STATUS_FILE_NOT_OPEN);
}

// Each case starts from a fresh valid definition and breaks it in one respect, so the status can
// be traced to that change. All cases share one directory, which has to be empty after each of
// them; a file left by one case would also fail the next.
TEST(CreateTest, RefusesUnusableDefinitionsAndCreatesNothing) {
  using Def = pelmarin_file_definition;
  struct Case {
    const char* what;
    void (*change)(Def*);
    int32_t status;
    // Stays 0 except in the last case, which passes one byte less than a definition with two keys
    // takes up. That case changes nothing in the definition itself.
    uint16_t length = 0;
  } cases[] = {
      {"bad magic", [](Def* d) { d->magic = 1; }, PELMARIN_STATUS_NOT_A_RECORD_FILE},
      {"bad version", [](Def* d) { d->version = 2; }, PELMARIN_STATUS_NOT_A_RECORD_FILE},
      {"no key", [](Def* d) { d->key_count = 0; }, PELMARIN_STATUS_INVALID_KEY_COUNT},
      {"nine keys", [](Def* d) { d->key_count = 9; }, PELMARIN_STATUS_INVALID_KEY_COUNT},
      {"record length 0", [](Def* d) { d->record_length = 0; },
       PELMARIN_STATUS_INVALID_RECORD_LENGTH},
      {"record length 4097", [](Def* d) { d->record_length = 4097; },
       PELMARIN_STATUS_INVALID_RECORD_LENGTH},
      {"segment past the record", [](Def* d) { d->keys[1].segments[0].offset = 13; },
       PELMARIN_STATUS_INVALID_KEY_POSITION},
      {"no segment", [](Def* d) { d->keys[0].segment_count = 0; },
       PELMARIN_STATUS_INVALID_KEY_DEFINITION},
      {"nine segments", [](Def* d) { d->keys[0].segment_count = 9; },
       PELMARIN_STATUS_INVALID_KEY_DEFINITION},
      {"3-byte integer", [](Def* d) { d->keys[1].segments[0].length = 3; },
       PELMARIN_STATUS_INVALID_KEY_DEFINITION},
      {"unknown type", [](Def* d) { d->keys[1].segments[0].type = 7; },
       PELMARIN_STATUS_INVALID_KEY_DEFINITION},
      {"unknown key flag", [](Def* d) { d->keys[0].flags = 0x80; },
       PELMARIN_STATUS_INVALID_KEY_DEFINITION},
      {"autoincrement with duplicates",
       [](Def* d) { d->keys[1].segments[0].type = PELMARIN_SEGMENT_AUTOINCREMENT; },
       PELMARIN_STATUS_INVALID_KEY_DEFINITION},
      {"key longer than 100 bytes",
       [](Def* d) {
         // The record grows along with the segment. In 16 bytes a 101-byte segment would also end
         // past the record, and the case would no longer test the 100-byte limit alone.
         d->record_length = 200;
         d->keys[0].segments[0].length = 101;
       },
       PELMARIN_STATUS_INVALID_KEY_DEFINITION},
      {"definition cut short", [](Def*) {}, PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT,
       static_cast<uint16_t>(PELMARIN_FILE_DEFINITION_SIZE(2) - 1)},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Def def = SimpleDefinition();
    c.change(&def);
    EXPECT_EQ(support_test::CreateFile(dir.File("BAD.DBF"), def, c.length), c.status);
    EXPECT_TRUE(dir.Entries().empty());
  }
}

// A file that the library did not make still blocks its name. The last check covers a directory
// that does not exist: Create reports it as not found and does not make it.
TEST(CreateTest, ExistingFileGives59AndStaysUnchanged) {
  ScratchDir dir;
  const std::string path = dir.File("EXISTS.DBF");
  WriteFile(path, "keep me");
  EXPECT_EQ(support_test::CreateFile(path, SimpleDefinition()), PELMARIN_STATUS_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(path), "keep me");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"EXISTS.DBF"});
  EXPECT_EQ(support_test::CreateFile(dir.File("none/X.DBF"), SimpleDefinition()),
            PELMARIN_STATUS_FILE_NOT_FOUND);
}

TEST(CreateTest, LargestDefinitionWorks) {
  // Eight keys of eight segments each, 100-byte keys, 4096-byte records.
  std::vector<KeySpec> keys;
  for (int k = 0; k < 8; ++k) {
    KeySpec key{k % 2 == 1, {}};
    for (int s = 0; s < 8; ++s) {
      uint16_t len = s == 7 ? 16 : 12;  // 7 * 12 + 16 = 100
      // Segments start 20 bytes apart and keys 500 bytes apart, so none overlap. The last one
      // starts at 7 * 500 + 7 * 20 = 3640 and ends at 3656, inside the 4096-byte record.
      // Odd-numbered keys allow duplicates.
      key.segments.push_back({static_cast<uint16_t>(k * 500 + s * 20), len, PELMARIN_SEGMENT_STRING,
                              PELMARIN_SEGMENT_CASE_INSENSITIVE});
    }
    keys.push_back(key);
  }
  ScratchDir dir;
  const std::string path = dir.File("BIG.DBF");
  ASSERT_EQ(support_test::CreateFile(path, MakeDefinition(4096, keys)), 0);
  RecordFile f;
  ASSERT_EQ(f.Open(path), 0);
  // The low byte of a key table entry holds the key's length, here the sum of its eight segments.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(f.key_table()[k] & 0xFF, 100);
  std::string r(4096, 'r'), kb;
  // Insert and read go through key 7, the highest number allowed, and the whole record is
  // compared, so a limit that is off by one in keys or length would show.
  ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 7), 0);
  std::string out(4096, '\0');
  ASSERT_EQ(f.Call(PELMARIN_OP_GET_LAST, &out, &kb, 7), 0);
  EXPECT_EQ(out, r);
}

}  // namespace

namespace {

TEST(BusyTest, WriterGives85PastTheWaitWhileReadersGoOn) {
  ScratchDir dir;
  const std::string path = dir.File("BUSY.DBF");
  ASSERT_EQ(support_test::CreateFile(path, SimpleDefinition()), 0);
  const std::string database = pelmarin_test::DataSetDatabase(dir.path());
  // Values out of range are refused with -1: a negative wait, and a full-sync setting of 2.
  EXPECT_EQ(pelmarin_support_set_busy_timeout_ms(-1), -1);
  EXPECT_EQ(pelmarin_support_set_full_sync(2), -1);
  ASSERT_EQ(pelmarin_support_set_busy_timeout_ms(50), 0);
  RecordFile f;
  ASSERT_EQ(f.Open(path), 0);
  // The setting takes no file, so it belongs to the process. Raising it right after the open keeps
  // the 50 ms from applying to files that later tests open.
  pelmarin_support_set_busy_timeout_ms(5000);
  std::string r = Record("a", 1), kb;
  ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);

  // Another connection holds the data set's write lock.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without a write. Readers are not shut out by it,
  // which is why the reads below succeed while the insert and the delete get "busy".
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string b = Record("b", 2);
  EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &b, &kb, 0), PELMARIN_STATUS_FILE_BUSY);
  std::string out(kLength, '\0');
  // The key buffer holds all 8 bytes of key 0, padded with spaces as Record stores them. The read
  // makes "a" the current record for the delete that follows.
  kb = "a       ";
  EXPECT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &out, &kb, 0), 0);
  EXPECT_EQ(f.Call(PELMARIN_OP_DELETE, &out, &kb, 0), PELMARIN_STATUS_FILE_BUSY);
  // A writing transaction waits for the lock as a write does; a reading one
  // takes none.
  EXPECT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE),
            PELMARIN_STATUS_FILE_BUSY);
  ASSERT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_READ), 0);
  EXPECT_EQ(f.Call(PELMARIN_OP_GET_FIRST, &out, &kb, 0), 0);
  EXPECT_EQ(f.Transaction(PELMARIN_OP_END_TRANSACTION), 0);
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  // The same record goes in once the lock is gone, so the earlier "busy" left the handle usable
  // and did not store "b" halfway.
  EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &b, &kb, 0), 0);
  EXPECT_EQ(f.Call(PELMARIN_OP_GET_FIRST, &out, &kb, 1), 0);
}

TEST(BadFilesTest, OpeningAndReadingLeaveTheFileUnchanged) {
  ScratchDir dir;
  const std::string path = dir.File("SAME.DBF");
  ASSERT_EQ(support_test::CreateFile(path, SimpleDefinition()), 0);
  {
    RecordFile f;
    ASSERT_EQ(f.Open(path), 0);
    std::string r = Record("a", 1), kb;
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
  }
  const std::string before = ReadWholeFile(path);
  const std::set<std::string> entries = dir.Entries();
  {
    RecordFile f;
    ASSERT_EQ(f.Open(path), 0);
    std::string r(kLength, '\0'), kb;
    ASSERT_EQ(f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0), 0);
  }
  EXPECT_EQ(ReadWholeFile(path), before);
  // Opening and reading again must leave no new file in the directory and take none away.
  EXPECT_EQ(dir.Entries(), entries);
}

}  // namespace

namespace {

// Opens path, reads both records and tries an insert; returns 0 when all
// went as expected for a read-only file, else a number saying what failed.
int ReadOnlyChecks(const std::string& path) {
  RecordFile f;
  if (f.Open(path) != 0) return 1;
  std::string r(kLength, '\0'), kb;
  if (f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0) != 0 || r[0] != 'a') return 2;
  if (f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0) != 0 || r[0] != 'b') return 3;
  r = Record("c", 3);
  if (f.Call(PELMARIN_OP_INSERT, &r, &kb, 0) != PELMARIN_STATUS_ACCESS_DENIED) return 4;
  return 0;
}

// The data set's directory name has characters that mean something in a URI.
constexpr char kReadOnlyDirectory[] = "r?o#%20";

// The read-only checks on one file named three ways: as made, with a leading
// "//", and relative to the data set's parent directory.
int ReadOnlyPaths(const std::string& dir) {
  const std::string name = std::string(kReadOnlyDirectory) + "/R?O#%20.DBF";
  if (int r = ReadOnlyChecks(dir + "/" + name)) return r;
  if (int r = ReadOnlyChecks("/" + dir + "/" + name)) return 10 + r;
  if (chdir(dir.c_str()) != 0) return 30;
  if (int r = ReadOnlyChecks(name)) return 20 + r;
  return 0;
}

TEST(BadFilesTest, ReadOnlyFileInADirectoryThatCannotBeWritten) {
  ScratchDir dir;
  // When the test runs as root, the checks are made as another user, who has to be able to pass
  // through this directory to reach the data set below it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string sub = dir.File(kReadOnlyDirectory);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/R?O#%20.DBF";
  ASSERT_EQ(support_test::CreateFile(path, SimpleDefinition()), 0);
  {
    RecordFile f;
    ASSERT_EQ(f.Open(path), 0);
    std::string r = Record("a", 1), kb;
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
    r = Record("b", 2);
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
  }
  const std::string database = pelmarin_test::DataSetDatabase(sub);
  ASSERT_EQ(chmod(database.c_str(), 0444), 0);
  // With no write permission on the directory, SQLite cannot create -wal or -shm files beside the
  // database, so reading has to work without them. The execute bits stay, since without them the
  // file could not be reached at all.
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  const std::string before = ReadWholeFile(database);
  if (geteuid() != 0) {
    EXPECT_EQ(ReadOnlyPaths(dir.path()), 0);
  } else {
    // Root may create the -shm file anywhere: check as another user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is changed first, because after setuid the process no longer has the right to
      // change it. 90 lies outside the numbers ReadOnlyPaths returns. _exit keeps the child from
      // running the exit handlers and flushing the output buffers it shares with the test program.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
      _exit(ReadOnlyPaths(dir.path()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that died from a signal has no exit status, so this has to hold before the status is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(dir.Entries(), std::set<std::string>{kReadOnlyDirectory});
  // Entries of a directory can be removed only with write permission on it, so this has to come
  // back before the scratch directory can be cleared.
  chmod(sub.c_str(), 0755);
  EXPECT_EQ(ReadWholeFile(database), before);
  EXPECT_NE(access((database + "-shm").c_str(), F_OK), 0);
  EXPECT_NE(access((database + "-wal").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// Runs the body in dir as the working directory.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buf[4096];
    // If the current directory cannot be read, old_ stays empty and the destructor leaves the
    // working directory where it is.
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~InDirectory() {
    // A destructor cannot report a failed test, and going on would run later tests with their
    // relative paths in the wrong place, so the program ends.
    if (!old_.empty() && chdir(old_.c_str()) != 0) abort();
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// SQLite may be built to read any file name that starts with "file:" as a
// URI; a data set's database name is always a plain path.
TEST(BadFilesTest, PathsAreNeverReadAsUris) {
  ScratchDir dir;
  // Declared after dir and so destroyed before it: the process has left the directory by the time
  // dir goes away, also when an ASSERT ends the test early.
  InDirectory in(dir.path());
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(mkdir("REAL", 0755), 0);
  ASSERT_EQ(support_test::CreateFile("REAL/REAL.DBF", SimpleDefinition()), 0);
  // As a URI this would be the database in REAL.
  RecordFile missing;
  // Read as a plain path, this names a directory called "file:REAL", which does not exist yet.
  EXPECT_EQ(missing.Open("file:REAL/REAL.DBF"), PELMARIN_STATUS_FILE_NOT_FOUND);
  // As URIs these would lead elsewhere: the first to REAL, the second to NEW, which mode=rwc would
  // create, and the third to REAL again, as %52 stands for R.
  const char* not_data_sets[] = {"file:REAL", "file:NEW?mode=rwc", "file:%52EAL"};
  for (const char* name : not_data_sets) {
    SCOPED_TRACE(name);
    ASSERT_EQ(mkdir(name, 0755), 0);
    const std::string database = pelmarin_test::DataSetDatabase(name);
    // The junk is what tells the two readings apart: a plain path finds it and gives "not a record
    // file", while a URI would miss it.
    WriteFile(database, "not a database");
    RecordFile f;
    EXPECT_EQ(f.Open(std::string(name) + "/REAL.DBF"), PELMARIN_STATUS_NOT_A_RECORD_FILE);
    EXPECT_EQ(ReadWholeFile(database), "not a database");
    // Cleared away so that the entries checked after the loop are only REAL and file:MADE.
    unlink(database.c_str());
    rmdir(name);
  }
  // Create makes the database in the directory of that very name.
  ASSERT_EQ(mkdir("file:MADE", 0755), 0);
  ASSERT_EQ(support_test::CreateFile("file:MADE/MADE.DBF", SimpleDefinition()), 0);
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{"REAL", "file:MADE"}));
  EXPECT_EQ(access("file:MADE/" PELMARIN_SQLITE_DATABASE, F_OK), 0);
  RecordFile made;
  ASSERT_EQ(made.Open("file:MADE/MADE.DBF"), 0);
  std::string r = Record("m", 1), kb;
  EXPECT_EQ(made.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
  made.Close();
  RecordFile real;
  ASSERT_EQ(real.Open("REAL/REAL.DBF"), 0);
  std::string out(kLength, '\0');
  // REAL.DBF must still be empty: a record here would mean that the insert through "file:MADE" had
  // ended up in the wrong data set.
  EXPECT_EQ(real.Call(PELMARIN_OP_GET_FIRST, &out, &kb, 0), PELMARIN_STATUS_END_OF_FILE);
  EXPECT_EQ(dir.Entries().count("NEW"), 0u);
}

}  // namespace
