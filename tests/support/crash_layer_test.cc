// The power-cut layer of common/crash_vfs.h on its own: what it undoes of
// writes, sizes, creations and deletions that were or were not made durable,
// how a torn cut changes sectors, and, on plain SQLite databases, that it
// tells the journal and sync settings that keep a commit through a power cut
// from those that do not.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crash_vfs.h"
#include "common/test_util.h"

namespace {

using pelmarin_test::ApplyPowerCut;
using pelmarin_test::CrashVfsOptions;
using pelmarin_test::CutModel;
using pelmarin_test::CutReport;
using pelmarin_test::ReadFile;
using pelmarin_test::TempDir;
using pelmarin_test::WriteFile;

// Stands for a missing file in the expected contents, so that a file that is gone and one that is
// merely empty never compare as equal.
constexpr char kAbsent[] = "<absent>";

// The layer under its own name, with a fresh log for each scenario.
class CrashLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { NewLog(); }
  void TearDown() override { pelmarin_test::UninstallCrashVfs(); }

  // SetUp has already used log1, so a test's own first call gives log2. ApplyPowerCut reads the
  // log named in log_, so a cut covers what was logged since the latest call and nothing of
  // earlier cases.
  void NewLog() {
    CrashVfsOptions options;
    options.log_path = dir_.File("log" + std::to_string(++logs_));
    std::string why;
    ASSERT_TRUE(pelmarin_test::InstallCrashVfs(options, false, &why)) << why;
    log_ = options.log_path;
  }

  // Content of a file, or kAbsent.
  std::string Content(const std::string& path) {
    // The open is only a probe for absence: an existing empty file gives "" and not kAbsent.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return kAbsent;
    std::fclose(f);
    return ReadFile(path);
  }

  // A failed cut is reported without ending the test, so the caller still gets a report and goes
  // on to its own checks.
  CutReport Cut(CutModel model, unsigned seed = 1) {
    CutReport report;
    std::string error;
    EXPECT_TRUE(ApplyPowerCut(log_, model, seed, &report, &error)) << error;
    return report;
  }

  TempDir dir_;
  std::string log_;
  // Only ever grows. The first test also builds its file names from it, so two cases never share a
  // file.
  int logs_ = 0;
};

// A file opened through the layer's own methods, as SQLite opens a journal.
// The real VFS gives a journal or WAL the mode of its database, which must
// exist (the name up to the last '-').
class LayerFile {
 public:
  // For a journal or WAL the path must contain a '-': "file2-journal" gives the database "file2",
  // which is created empty unless it already has content.
  LayerFile(const std::string& path, int flags) : path_(path) {
    if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
      const std::string db = path.substr(0, path.rfind('-'));
      if (ReadFile(db).empty()) WriteFile(db, "");
    }
    vfs_ = sqlite3_vfs_find(pelmarin_test::kCrashVfsName);
    // The VFS says how many bytes its own file object needs beyond sqlite3_file. The trailing ()
    // zeroes them, so pMethods is null until xOpen sets it, which Close relies on.
    storage_.reset(new char[static_cast<size_t>(vfs_->szOsFile)]());
    file_ = reinterpret_cast<sqlite3_file*>(storage_.get());
    int out = 0;
    // SQLite's contract lets a VFS keep the name pointer until xClose, so the name comes from the
    // member path_ and not from the caller's argument. Read-write access is added here; callers
    // pass only the file type and, where wanted, the create flag.
    rc_ = vfs_->xOpen(vfs_, path_.c_str(), file_, flags | SQLITE_OPEN_READWRITE, &out);
    EXPECT_EQ(rc_, SQLITE_OK) << "opening " << path_;
  }
  // A temporary such as LayerFile(p, kJournal).Write(512, a) is closed at the end of its
  // statement, thus before the cut. Closing makes nothing durable: the cases without a sync end
  // this way and still expect the write to be undone.
  ~LayerFile() { Close(); }
  int rc() const { return rc_; }
  // After a failed open this returns the open's status and leaves pMethods alone, which may be
  // null then. Truncate and Sync do the same.
  int Write(int64_t offset, const std::string& bytes) {
    if (rc_ != SQLITE_OK) return rc_;
    return file_->pMethods->xWrite(file_, bytes.data(), static_cast<int>(bytes.size()), offset);
  }
  int Truncate(int64_t size) {
    if (rc_ != SQLITE_OK) return rc_;
    return file_->pMethods->xTruncate(file_, size);
  }
  int Sync() {
    if (rc_ != SQLITE_OK) return rc_;
    return file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL);
  }
  // Changing rc_ makes a second close do nothing and turns later calls into errors, so xClose runs
  // at most once.
  void Close() {
    if (rc_ == SQLITE_OK && file_->pMethods != nullptr) file_->pMethods->xClose(file_);
    rc_ = SQLITE_CANTOPEN;
  }

 private:
  std::string path_;
  sqlite3_vfs* vfs_;
  std::unique_ptr<char[]> storage_;
  sqlite3_file* file_;
  int rc_;
};

// Deletes through the layer, so that the deletion is logged. A dir_sync of 0 leaves it open to
// being undone by a cut; 1 asks for the directory to be synced after it.
int Delete(const std::string& path, int dir_sync) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(pelmarin_test::kCrashVfsName);
  return vfs->xDelete(vfs, path.c_str(), dir_sync);
}

// Four sectors of 512 bytes, in a letter that no write of the cases uses, so any surviving written
// byte shows.
const std::string kOld(2048, 'o');

struct FileCase {
  const char* name;
  bool exists_before;  // the file holds kOld, made durable before the log starts
  std::function<void(const std::string& path)> actions;
  std::string after_unsynced_lost;  // what a cut leaves that undoes what was not durable
  std::string after_all_lost;       // ... that undoes everything (kLoseSyncedToo)
};

TEST_F(CrashLayerTest, UndoesWhatWasNotDurableAndKeepsWhatWas) {
  const int kJournal = SQLITE_OPEN_MAIN_JOURNAL;
  const std::string a(1024, 'a'), b(512, 'b');
  const std::vector<FileCase> cases = {
      {"a synced write stays", true,
       [&](const std::string& p) {
         LayerFile f(p, kJournal);
         f.Write(0, a);
         f.Sync();
       },
       a + kOld.substr(1024), kOld},
      {"a write without a sync is undone", true,
       [&](const std::string& p) { LayerFile(p, kJournal).Write(512, a); }, kOld, kOld},
      {"writes after the last sync are undone, those before stay", true,
       [&](const std::string& p) {
         LayerFile f(p, kJournal);
         f.Write(0, a);
         f.Sync();
         // Lies over bytes 512 to 1023 of the synced write, so undoing it must bring back 'a' and
         // not the original 'o'.
         f.Write(512, b);
         // Starts beyond the end of the file and grows it from 2048 to 4608 bytes; the cut must
         // take back the gap as well as the data.
         f.Write(4096, b);
       },
       a + kOld.substr(1024), kOld},
      {"growth without a sync is cut off", true,
       [&](const std::string& p) { LayerFile(p, kJournal).Write(2048, a); }, kOld, kOld},
      {"a truncation without a sync is undone", true,
       [&](const std::string& p) { LayerFile(p, kJournal).Truncate(100); }, kOld, kOld},
      {"a synced truncation stays", true,
       [&](const std::string& p) {
         LayerFile f(p, kJournal);
         f.Truncate(100);
         f.Sync();
       },
       kOld.substr(0, 100), kOld},
      {"a deletion without a directory sync is undone", true,
       [&](const std::string& p) {
         {
           // The sync makes 'a' the durable content, so undoing the later deletion must restore
           // the file as last synced and not as it was at the start.
           LayerFile f(p, kJournal);
           f.Write(0, a);
           f.Sync();
         }
         Delete(p, 0);
       },
       a + kOld.substr(1024), kOld},
      {"a deletion with a directory sync stays", true, [&](const std::string& p) { Delete(p, 1); },
       kAbsent, kOld},
      {"a journal created and never synced is gone", false,
       [&](const std::string& p) { LayerFile(p, kJournal | SQLITE_OPEN_CREATE).Write(0, a); },
       kAbsent, kAbsent},
      {"a journal created and synced stays: its first sync syncs the directory", false,
       [&](const std::string& p) {
         LayerFile f(p, kJournal | SQLITE_OPEN_CREATE);
         f.Write(0, a);
         f.Sync();
       },
       a, kAbsent},
      {"a main database opened for creating gets no directory sync", false,
       [&](const std::string& p) {
         // The path still ends in "-journal" here and the write and sync are those of the case
         // above, so the open flag alone decides. The synced bytes are lost because the file's
         // name never became durable.
         LayerFile f(p, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_CREATE);
         f.Write(0, a);
         f.Sync();
       },
       kAbsent, kAbsent},
  };
  for (CutModel model : {CutModel::kLoseUnsynced, CutModel::kLoseSyncedToo}) {
    for (const FileCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (model == CutModel::kLoseUnsynced ? ", unsynced lost" : ", all lost"));
      NewLog();
      // The name is taken after NewLog has raised logs_, and its suffix lets LayerFile derive a
      // database name from it.
      const std::string path = dir_.File("file" + std::to_string(logs_) + "-journal");
      // Written directly and not through the layer, so no write of it is logged and it counts as
      // durable: even kLoseSyncedToo brings kOld back.
      if (c.exists_before) WriteFile(path, kOld);
      c.actions(path);
      Cut(model);
      const std::string& want =
          model == CutModel::kLoseUnsynced ? c.after_unsynced_lost : c.after_all_lost;
      const std::string got = Content(path);
      // Sizes are compared by value, contents only as a truth value, which keeps kilobytes of file
      // data out of a failure message.
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "content differs";
    }
  }
}

// Changes a program makes outside SQLite and reports to the layer, as the
// preloaded layer does for the command: each case works on the file `d/f`
// in a directory of its own, as its start leaves them before the log starts
// (durable).
struct OutsideCase {
  const char* name;
  // With kNoDirectory `d` itself is missing but its parent exists, so a case can create `d` as a
  // change of its own.
  enum Start { kNoFile, kOldFile, kNoDirectory } start;
  std::function<void(const std::string& path)> actions;
  std::string after_unsynced_lost;
  std::string after_all_lost;
};

TEST_F(CrashLayerTest, UndoesChangesMadeOutsideSqliteUntilTheirDirectoryOrFileIsSynced) {
  namespace fs = std::filesystem;
  using pelmarin_test::AfterOutsideSync;
  using pelmarin_test::BeforeOutsideCreate;
  using pelmarin_test::BeforeOutsideRename;
  using pelmarin_test::BeforeOutsideSync;
  // Calls no fsync itself: the pair of reports, in this order, is what makes the layer count the
  // path as synced.
  auto sync = [](const std::string& path, bool directory) {
    BeforeOutsideSync(path, directory);
    AfterOutsideSync(path, directory);
  };
  // Applied twice it gives the parent of `d`, whose sync is what makes `d` itself durable.
  auto dir_of = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
  // The report comes before the file exists. It covers the name and not the bytes: no case syncs a
  // file made this way, yet the full content is expected once its directory is synced.
  auto create = [](const std::string& p, const std::string& bytes) {
    BeforeOutsideCreate(p, false);
    WriteFile(p, bytes);
  };
  // Unlike the other helpers, RemoveOutside does the removal itself, so no call of the file system
  // library follows. The result starts at -1, so a call that leaves it unset fails the check.
  auto remove = [](const std::string& p) {
    int result = -1;
    ASSERT_TRUE(pelmarin_test::RemoveOutside(p, false, &result));
    EXPECT_EQ(result, 0);
  };
  const std::string a(1024, 'a');
  const OutsideCase::Start kNoFile = OutsideCase::kNoFile, kOldFile = OutsideCase::kOldFile,
                           kNoDirectory = OutsideCase::kNoDirectory;
  const std::vector<OutsideCase> cases = {
      {"a file created and its directory never synced is gone", kNoFile,
       [&](const std::string& p) { create(p, a); }, kAbsent, kAbsent},
      {"a file created and its directory synced stays", kNoFile,
       [&](const std::string& p) {
         create(p, a);
         sync(dir_of(p), true);
       },
       a, kAbsent},
      {"a rename without a directory sync is undone, and the file it replaced comes back", kOldFile,
       [&](const std::string& p) {
         create(p + ".new", a);
         // Makes the new file durable under its first name, so that the rename is the only change
         // left for the cut to undo.
         sync(dir_of(p), true);
         BeforeOutsideRename(p + ".new", p);
         fs::rename(p + ".new", p);
       },
       kOld, kOld},
      {"a rename with a directory sync stays", kOldFile,
       [&](const std::string& p) {
         create(p + ".new", a);
         BeforeOutsideRename(p + ".new", p);
         fs::rename(p + ".new", p);
         // One sync after the rename covers both the creation of the ".new" file and the rename.
         sync(dir_of(p), true);
       },
       a, kOld},
      {"a link without a directory sync is undone", kNoFile,
       [&](const std::string& p) {
         create(p + ".first", a);
         sync(dir_of(p), true);
         // A hard link is reported as the creation of its new name; the first name is already
         // durable at this point.
         BeforeOutsideCreate(p, false);
         fs::create_hard_link(p + ".first", p);
       },
       kAbsent, kAbsent},
      {"a removal without a directory sync is undone", kOldFile,
       [&](const std::string& p) { remove(p); }, kOld, kOld},
      {"a removal with a directory sync stays", kOldFile,
       [&](const std::string& p) {
         remove(p);
         sync(dir_of(p), true);
       },
       kAbsent, kOld},
      {"writes through SQLite synced from outside stay", kOldFile,
       [&](const std::string& p) {
         // The temporary is closed before the sync is reported, so the layer has to match the sync
         // to a write whose handle is gone.
         LayerFile(p, SQLITE_OPEN_MAIN_DB).Write(0, a);
         sync(p, false);
       },
       a + kOld.substr(1024), kOld},
      {"a directory made and its parent never synced goes with what is in it", kNoDirectory,
       [&](const std::string& p) {
         BeforeOutsideCreate(dir_of(p), true);
         fs::create_directory(dir_of(p));
         create(p, a);
         // Makes `f` durable within `d`, but `d` has no durable entry in its parent, so both go.
         sync(dir_of(p), true);
       },
       kAbsent, kAbsent},
      {"a directory made and its parent synced keeps what was made durable in it", kNoDirectory,
       [&](const std::string& p) {
         BeforeOutsideCreate(dir_of(p), true);
         fs::create_directory(dir_of(p));
         // Comes before `f` exists and so covers only `d`; `f` needs the sync of `d` further down.
         sync(dir_of(dir_of(p)), true);
         create(p, a);
         sync(dir_of(p), true);
       },
       a, kAbsent},
  };
  int n = 0;
  for (CutModel model : {CutModel::kLoseUnsynced, CutModel::kLoseSyncedToo}) {
    for (const OutsideCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (model == CutModel::kLoseUnsynced ? ", unsynced lost" : ", all lost"));
      const std::string dir = dir_.File("outside" + std::to_string(++n)) + "/d";
      if (c.start != OutsideCase::kNoDirectory) fs::create_directories(dir);
      if (c.start == OutsideCase::kNoDirectory) fs::create_directories(dir_of(dir));
      const std::string path = dir + "/f";
      if (c.start == OutsideCase::kOldFile) WriteFile(path, kOld);
      // Starts the log only after the initial files and directories are in place, so the cut can
      // undo the case's own changes and no part of its start.
      NewLog();
      c.actions(path);
      const CutReport report = Cut(model);
      const std::string& want =
          model == CutModel::kLoseUnsynced ? c.after_unsynced_lost : c.after_all_lost;
      const std::string got = Content(path);
      EXPECT_EQ(got.size(), want.size()) << report.ToString();
      EXPECT_TRUE(got == want) << "content differs; " << report.ToString();
    }
  }
}

TEST_F(CrashLayerTest, ATornCutKeepsUndoesOrGarblesWholeSectorsOfWhatWasWritten) {
  // 4096 durable bytes; then bytes 100 to 2999 written and not synced. Every
  // sector of the write is kept, undone or garbled; bytes outside the write
  // never change, those sharing a sector with it included.
  const int kFrom = 100, kTo = 3000;
  int kept = 0, undone = 0, garbled = 0;
  for (unsigned seed = 0; seed < 40; ++seed) {
    NewLog();
    const std::string path = dir_.File("torn" + std::to_string(seed) + "-wal");
    WriteFile(path, std::string(4096, 'o'));
    LayerFile(path, SQLITE_OPEN_WAL).Write(kFrom, std::string(kTo - kFrom, 'a'));
    Cut(CutModel::kTorn, seed);
    const std::string got = Content(path);
    ASSERT_EQ(got.size(), 4096u);
    for (int i = 0; i < 4096; ++i) {
      if (i < kFrom || i >= kTo) {
        ASSERT_EQ(got[static_cast<size_t>(i)], 'o') << "byte " << i;
      }
    }
    // Runs over sectors 0 to 5, since 5 * 512 = 2560 is below 3000 and 3072 is not. Each is
    // clipped to the written range, so untouched neighbours do not make a kept sector look
    // garbled.
    for (int sector = 0; sector * 512 < kTo; ++sector) {
      const int from = std::max(sector * 512, kFrom), to = std::min(sector * 512 + 512, kTo);
      const std::string part =
          got.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
      if (part == std::string(part.size(), 'a')) {
        ++kept;
      } else if (part == std::string(part.size(), 'o')) {
        ++undone;
      } else {
        ++garbled;
      }
    }
  }
  // The 40 seeds give 240 sector outcomes; each kind has to turn up somewhere among them, not for
  // every seed.
  EXPECT_GT(kept, 0);
  EXPECT_GT(undone, 0);
  EXPECT_GT(garbled, 0);
}

TEST_F(CrashLayerTest, ATornCutLeavesAGrownFileAtEitherEndOrASectorBetween) {
  bool at_old_end = false, at_new_end = false, between = false;
  for (unsigned seed = 0; seed < 40; ++seed) {
    NewLog();
    const std::string path = dir_.File("grown" + std::to_string(seed) + "-wal");
    WriteFile(path, std::string(1000, 'o'));
    // Starts exactly at the old end, so it only grows the file, from 1000 to 4000 bytes. Neither
    // is a multiple of 512, so a size between them, 1024 to 3584, cannot be mistaken for either
    // end.
    LayerFile(path, SQLITE_OPEN_WAL).Write(1000, std::string(3000, 'a'));
    Cut(CutModel::kTorn, seed);
    const size_t size = Content(path).size();
    at_old_end |= size == 1000;
    at_new_end |= size == 4000;
    if (size != 1000 && size != 4000) {
      EXPECT_EQ(size % 512, 0u) << size;
      EXPECT_GT(size, 1000u);
      EXPECT_LT(size, 4000u);
      between = true;
    }
  }
  EXPECT_TRUE(at_old_end && at_new_end && between);
}

TEST_F(CrashLayerTest, FindsAFileLinkedUnderAnotherNameOutsideTheLayer) {
  // Written, not synced, then linked in place under its final name and its
  // first name removed, as a data set is created: the cut still undoes it.
  const std::string first = dir_.File("first.db"), final_name = dir_.File("final.db");
  WriteFile(first, kOld);
  LayerFile(first, SQLITE_OPEN_MAIN_DB).Write(0, std::string(100, 'a'));
  std::error_code ec;
  // Neither the link nor the removal is reported to the layer, which saw the write under the first
  // name only. Both names mean the same file, so the undo has to reach it through the remaining
  // one.
  std::filesystem::create_hard_link(first, final_name, ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  std::filesystem::remove(first);
  const CutReport report = Cut(CutModel::kLoseUnsynced);
  EXPECT_EQ(Content(final_name), kOld) << report.ToString();
}

// ---- Plain SQLite databases ----------------------------------------------------

sqlite3* OpenDb(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
            SQLITE_OK);
  return db;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << sql << ": " << (err != nullptr ? err : "");
  sqlite3_free(err);
}

// Opening and reading the database makes SQLite roll back a leftover journal or recover the WAL,
// so the count is what a program would find after the cut. It stays -1 if the query fails, which
// no case expects.
int64_t RowCount(const std::string& path) {
  sqlite3* db = OpenDb(path, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_stmt* check = nullptr;
  // A check that cannot run leaves "?", which fails the comparison below. A sound database answers
  // with the single row "ok", so reading the first row is enough.
  std::string integrity = "?";
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW) {
    integrity = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
  }
  sqlite3_finalize(check);
  sqlite3_close(db);
  EXPECT_EQ(integrity, "ok");
  return n;
}

struct JournalCase {
  const char* journal_mode;
  const char* synchronous;
  int commits_lost;  // of three, when what was not durable is undone
};

TEST_F(CrashLayerTest, TellsTheJournalAndSyncSettingsThatKeepACommitFromThoseThatDoNot) {
  // One row made durable, then three commits through the layer, then the
  // cut (the connection frozen and closed first, so that closing it
  // checkpoints or removes nothing).
  const std::vector<JournalCase> cases = {
      {"WAL", "FULL", 0},
      {"WAL", "NORMAL", 3},
      // The journal's deletion commits; without a directory sync after it
      // the journal may come back and roll the last commit back.
      {"DELETE", "FULL", 1},
      {"DELETE", "EXTRA", 0},
      {"TRUNCATE", "FULL", 0},
      {"PERSIST", "FULL", 0},
  };
  int n = 0;
  for (const JournalCase& c : cases) {
    for (CutModel model : {CutModel::kLoseUnsynced, CutModel::kLoseSyncedToo}) {
      SCOPED_TRACE(std::string(c.journal_mode) + " " + c.synchronous +
                   (model == CutModel::kLoseUnsynced ? ", unsynced lost" : ", all lost"));
      const std::string path = dir_.File("db" + std::to_string(++n));
      {
        // Row 0 is written without the layer and before the log starts, so it survives both
        // models.
        sqlite3* db = OpenDb(path, nullptr);
        Exec(db, std::string("PRAGMA journal_mode = ") + c.journal_mode +
                     "; CREATE TABLE t (x); INSERT INTO t VALUES (0)");
        sqlite3_close(db);
      }
      NewLog();
      sqlite3* db = OpenDb(path, pelmarin_test::kCrashVfsName);
      // The synchronous setting belongs to the connection and is not stored in the file, and of
      // the journal modes only WAL persists, so both are set again here.
      Exec(db, std::string("PRAGMA journal_mode = ") + c.journal_mode +
                   "; PRAGMA synchronous = " + c.synchronous);
      // Without an explicit transaction each INSERT commits on its own, which gives the three
      // commits that commits_lost counts.
      for (int i = 1; i <= 3; ++i) Exec(db, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
      pelmarin_test::FreezeCrashVfs();
      sqlite3_close(db);
      const CutReport report = Cut(model);
      // Four rows exist before the cut. DELETE with FULL loses one and leaves 3; WAL with NORMAL
      // loses all three commits and leaves row 0. Losing synced data too leaves 1 in every mode.
      const int64_t want = model == CutModel::kLoseUnsynced ? 4 - c.commits_lost : 1;
      EXPECT_EQ(RowCount(path), want) << report.ToString();
    }
  }
}

}  // namespace
