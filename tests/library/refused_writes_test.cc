// Every writing function with each of its writes and deletes refused in
// turn: the result and the report are those of a failed write, and the
// record files hold, row for row and byte for byte, what they held before
// the call. Also the marks the functions give their writes, and the same
// calls on a support library without them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

// After the library's own declarations of the support library's functions
// (library_fixture.h): on Windows they must come before those marked imported.
#include "common/dataset_faults.h"

namespace {

using pelmarin_test::LibraryTest;
using pelmarin_test::PostedNotice;
using pelmarin_test::RecordedCall;
using pelmarin_test::SetField;

constexpr int32_t kRefusal = 18;  // disk full

DoctorRecord Doctor(const std::string& code, const std::string& text) {
  DoctorRecord d;
  std::memset(&d, 0, sizeof d);
  SetField(d.code, 8, code);
  SetField(d.id, 20, "ID " + code);
  SetField(d.text_a, 30, text);
  SetField(d.tag1_text, 60, text);
  SetField(d.tag7_text, 20, text);
  return d;
}

LocationRecord Location(const std::string& code, const std::string& text) {
  LocationRecord l;
  std::memset(&l, 0, sizeof l);
  SetField(l.code, 8, code);
  l.flags = 3;
  SetField(l.text, 30, text);
  return l;
}

std::vector<AreaLocationEntry> Links(const std::vector<std::string>& codes) {
  std::vector<AreaLocationEntry> links(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    SetField(links[i].code, 8, codes[i]);
    links[i].value = static_cast<uint16_t>(i + 1);
  }
  return links;
}

class RefusedWritesTest : public LibraryTest {
 public:
  // A data set of empty record files, the library loaded afresh on it.
  void Fresh() {
    ReloadLibrary();
    fresh_.reset(new pelmarin_test::ScratchDataSet());
    pelmarin_test::CreateStandardFilesOrFail(fresh_->name());
    pelmarin_support_set_data_directory(fresh_->name().c_str());
    ReloadLibrary();
  }
  const std::string& Current() const { return fresh_ != nullptr ? fresh_->name() : data_dir(); }

  int32_t WriteDoctor(const std::string& old_code, DoctorRecord d) {
    char old[8];
    SetField(old, 8, old_code);
    return doctor_write1_code(old, &d);
  }
  int32_t WriteLocation(const std::string& old_code, LocationRecord l) {
    char old[8];
    SetField(old, 8, old_code);
    return location_write1_code(old, &l);
  }
  int32_t NewArea(const std::string& name) {
    AreaRecord a;
    std::memset(&a, 0, sizeof a);
    SetField(a.name, 20, name);
    SetField(a.text, 60, "text of " + name);
    return area_write1(&a) == PELMARIN_OK ? a.unique : 0;
  }
  void SetLinks(int32_t area, const std::vector<std::string>& codes) {
    std::vector<AreaLocationEntry> links = Links(codes);
    ASSERT_EQ(area_set_locations(area, links.data(), static_cast<int32_t>(links.size())), 0);
  }

  // An ancillary record under code without a main record, put straight into
  // the file.
  void PlantAncillary(const std::string& code) {
    unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
    ASSERT_EQ(OpenRecordFile(nullptr, (Current() + "DOCANCIL.DBF").c_str(), 0, block), 0);
    unsigned char record[286] = {};
    SetField(record, 8, code);
    SetField(record + 8, 20, "ID LEFTOVER");
    uint16_t length = sizeof record;
    unsigned char key[8];
    EXPECT_EQ(RecordCall(PELMARIN_OP_INSERT, block, record, &length, key, 0, 0), 0);
    RecordCall(PELMARIN_OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  }

  // Every row of every table of the data set, as bytes.
  std::string Dump() { return fresh_ != nullptr ? fresh_->Dump() : data_.Dump(); }

  // A refusal planted on the server (PostgreSQL): a trigger on the file's
  // table raises "disk full" (status 18) at the nth row of the operation,
  // counted by a sequence, which no rollback takes back.
  void PlantRefusal(const std::string& file, int32_t operation, int nth) {
    const std::string op = operation == pelmarin::kOpInsert   ? "INSERT"
                           : operation == pelmarin::kOpUpdate ? "UPDATE"
                                                              : "DELETE";
    const std::string r = fresh_->schema() + "_refusal";
    const std::string sql =
        "DROP SCHEMA IF EXISTS " + r + " CASCADE; CREATE SCHEMA " + r + "; CREATE SEQUENCE " + r +
        ".seen; CREATE FUNCTION " + r +
        ".refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF TG_OP = '" + op +
        "' AND nextval('" + r + ".seen') = " + std::to_string(nth) +
        " THEN RAISE EXCEPTION 'refused by the test' USING ERRCODE = '53100'; END IF; "
        "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END $$; "
        "DO $$ DECLARE t text; BEGIN SELECT 'records_' || id INTO t FROM record_files WHERE "
        "name = '" +
        file +
        "'; EXECUTE format('CREATE TRIGGER refuse BEFORE INSERT OR UPDATE OR DELETE ON %I FOR "
        "EACH ROW EXECUTE FUNCTION " +
        r + ".refuse()', t); END $$;";
    ASSERT_EQ(fresh_->Sql(sql), "");
  }
  // The same refusal planted in a data directory's database: a trigger
  // that counts the operation's rows in a table of its own and aborts the
  // nth. The count goes back with the call's transaction, so the refusal
  // fires again in a later call: the tests clear it before the next call.
  void PlantLocalRefusal(const std::string& file, int32_t operation, int nth) {
    const std::string op = operation == pelmarin::kOpInsert   ? "INSERT"
                           : operation == pelmarin::kOpUpdate ? "UPDATE"
                                                              : "DELETE";
    const int file_no = pelmarin_test::RecordFileNumber(Current(), file);
    ASSERT_GE(file_no, 0) << file;
    const std::string sql =
        "CREATE TABLE refusal_seen(n INTEGER); CREATE TRIGGER refuse_nth BEFORE " + op + " ON r" +
        std::to_string(file_no) +
        " BEGIN INSERT INTO refusal_seen VALUES (1); SELECT RAISE(ABORT, "
        "'refused by the test') WHERE (SELECT count(*) FROM refusal_seen) = " +
        std::to_string(nth) + "; END;";
    ASSERT_EQ(pelmarin_test::RunSql(pelmarin_test::DataSetDatabase(Current()), sql), "");
  }
  void ClearLocalRefusal() {
    ASSERT_EQ(pelmarin_test::RunSql(pelmarin_test::DataSetDatabase(Current()),
                                    "DROP TRIGGER refuse_nth; DROP TABLE refusal_seen;"),
              "");
  }
  // The one failure report the call posted: its code is that of status and
  // its message the file's name.
  void ExpectOneReport(int32_t status, const std::string& file) {
    std::vector<PostedNotice> notices = faults_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    int32_t code;
    std::memcpy(&code, notices[0].report.data() + 12, 4);
    EXPECT_EQ(code, pelmarin::ReportCode(status));
    EXPECT_EQ(pelmarin_test::FieldBytes(notices[0].report.data() + 20, 128),
              pelmarin_test::Padded(file, 128));
  }
  void ClearRefusal() {
    fresh_->Sql("DROP SCHEMA IF EXISTS " + fresh_->schema() + "_refusal CASCADE");
  }

 private:
  std::unique_ptr<pelmarin_test::ScratchDataSet> fresh_;
};

struct Scenario {
  const char* name;
  std::function<void(RefusedWritesTest*)> setup;
  std::function<int32_t(RefusedWritesTest*)> call;
  // A refused operation whose status the call ignores, and the status the
  // report then carries (of the write that fails after it).
  const char* ignored_file = nullptr;
  int32_t ignored_operation = 0;
  int32_t then_status = 0;
};

const Scenario kScenarios[] = {
    {"doctor insert", [](RefusedWritesTest*) {},
     [](RefusedWritesTest* t) { return t->WriteDoctor("", Doctor("DR1", "new")); }},
    {"doctor update with a new code over a leftover ancillary record",
     [](RefusedWritesTest* t) {
       ASSERT_EQ(t->WriteDoctor("", Doctor("DR1", "old")), 0);
       t->PlantAncillary("DR2");
     },
     [](RefusedWritesTest* t) { return t->WriteDoctor("DR1", Doctor("DR2", "moved")); },
     // Refusing the leftover's removal decides nothing by itself: the
     // doctor's own ancillary record then collides with the leftover.
     "DOCANCIL.DBF", pelmarin::kOpDelete, 5},
    {"doctor delete",
     [](RefusedWritesTest* t) { ASSERT_EQ(t->WriteDoctor("", Doctor("DR1", "old")), 0); },
     [](RefusedWritesTest*) {
       char code[8];
       SetField(code, 8, "DR1");
       return doctor_delete_code(code);
     }},
    {"location insert", [](RefusedWritesTest*) {},
     [](RefusedWritesTest* t) { return t->WriteLocation("", Location("L1", "new")); }},
    {"location update with a new code",
     [](RefusedWritesTest* t) { ASSERT_EQ(t->WriteLocation("", Location("L1", "old")), 0); },
     [](RefusedWritesTest* t) { return t->WriteLocation("L1", Location("L2", "moved")); }},
    {"location delete",
     [](RefusedWritesTest* t) { ASSERT_EQ(t->WriteLocation("", Location("L1", "old")), 0); },
     [](RefusedWritesTest*) {
       char code[8];
       SetField(code, 8, "L1");
       return location_delete_code(code);
     }},
    {"area insert", [](RefusedWritesTest* t) { ASSERT_NE(t->NewArea("FIRST"), 0); },
     [](RefusedWritesTest* t) { return t->NewArea("SECOND") != 0 ? 0 : 3; }},
    {"area rename", [](RefusedWritesTest* t) { ASSERT_EQ(t->NewArea("FIRST"), 1); },
     [](RefusedWritesTest*) {
       AreaRecord a;
       std::memset(&a, 0, sizeof a);
       a.unique = 1;
       SetField(a.name, 20, "RENAMED");
       return area_write1(&a);
     }},
    {"area delete with its links",
     [](RefusedWritesTest* t) {
       ASSERT_EQ(t->NewArea("FIRST"), 1);
       t->SetLinks(1, {"A", "B", "C"});
       t->SetLinks(2, {"A"});
     },
     [](RefusedWritesTest*) { return area_delete_unique(1); }},
    {"link replacement",
     [](RefusedWritesTest* t) {
       t->SetLinks(1, {"A", "B", "C"});
       t->SetLinks(2, {"A"});
     },
     [](RefusedWritesTest* t) {
       std::vector<AreaLocationEntry> links = Links({"X", "", "B"});
       return area_set_locations(1, links.data(), static_cast<int32_t>(links.size()));
     }},
};

struct Write {
  std::string file;
  int32_t operation;
  int nth;
};

// The writes and deletes that the call makes when nothing is refused.
std::vector<Write> WritesOf(const std::vector<RecordedCall>& calls) {
  std::vector<Write> writes;
  for (const RecordedCall& c : calls) {
    if (c.operation != pelmarin::kOpInsert && c.operation != pelmarin::kOpUpdate &&
        c.operation != pelmarin::kOpDelete) {
      continue;
    }
    int nth = 1;
    for (const Write& w : writes) nth += w.file == c.file && w.operation == c.operation;
    writes.push_back({c.file, c.operation, nth});
  }
  return writes;
}

TEST_F(RefusedWritesTest, EachWriteOrDeleteRefusedInTurnChangesNothing) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Fresh();
    s.setup(this);
    faults_.ClearCalls();
    ASSERT_EQ(s.call(this), 0);
    const std::vector<Write> writes = WritesOf(faults_.Calls());
    ASSERT_FALSE(writes.empty());

    for (const Write& w : writes) {
      SCOPED_TRACE(w.file + " operation " + std::to_string(w.operation) + " #" +
                   std::to_string(w.nth));
      Fresh();
      s.setup(this);
      const std::string before = Dump();
      faults_.ClearNotices();
      faults_.FailOperation(w.file, w.operation, kRefusal, w.nth);
      EXPECT_EQ(s.call(this), 3);
      faults_.ClearFaults();
      const bool ignored = s.ignored_file != nullptr && w.file == s.ignored_file &&
                           w.operation == s.ignored_operation;
      ASSERT_NO_FATAL_FAILURE(ExpectOneReport(ignored ? s.then_status : kRefusal, w.file));
      EXPECT_EQ(Dump(), before);
    }
  }
}

// The marks each writing function gives its writes: a write whose answer
// the call needs only at its End (later), the call's last write, whose
// success End follows (last), or none.
constexpr int32_t kLater = pelmarin::kAnswerLater;
constexpr int32_t kLast = pelmarin::kEndsCall;
struct MarkedWrite {
  std::string file;
  int32_t operation;
  int32_t mark;
  bool operator==(const MarkedWrite& o) const {
    return file == o.file && operation == o.operation && mark == o.mark;
  }
};

std::ostream& operator<<(std::ostream& out, const MarkedWrite& w) {
  return out << w.file << " operation " << w.operation << " mark " << w.mark;
}

std::vector<MarkedWrite> MarkedWritesOf(const std::vector<RecordedCall>& calls) {
  std::vector<MarkedWrite> writes;
  for (const RecordedCall& c : calls) {
    if (c.operation == pelmarin::kOpInsert || c.operation == pelmarin::kOpUpdate ||
        c.operation == pelmarin::kOpDelete) {
      writes.push_back({c.file, c.operation, c.mark});
    }
  }
  return writes;
}

TEST_F(RefusedWritesTest, EachCallMarksItsWritesAndWritesTheSameWithoutMarks) {
  const int32_t kIns = pelmarin::kOpInsert, kUpd = pelmarin::kOpUpdate, kDel = pelmarin::kOpDelete;
  const std::string kDoctors = "DOCTORS2.DBF", kAncillary = "DOCANCIL.DBF",
                    kLocations = "LOCATS2.DBF", kAreas = "AREA.DBF", kLinks = "AREALOC.DBF";
  struct Expected {
    const char* scenario;
    std::vector<MarkedWrite> writes;
  };
  const Expected expected[] = {
      {"doctor insert", {{kDoctors, kIns, 0}, {kAncillary, kIns, kLast}}},
      {"doctor update with a new code over a leftover ancillary record",
       {{kAncillary, kDel, 0}, {kDoctors, kUpd, 0}, {kAncillary, kUpd, kLast}}},
      {"doctor delete", {{kAncillary, kDel, 0}, {kDoctors, kDel, kLater}}},
      {"location insert", {{kLocations, kIns, kLast}}},
      {"location update with a new code", {{kLocations, kUpd, kLast}}},
      {"location delete", {{kLocations, kDel, kLater}}},
      // A new area is one Insert outside a transaction: answered at once.
      {"area insert", {{kAreas, kIns, 0}}},
      {"area rename", {{kAreas, kUpd, kLater}}},
      {"area delete with its links",
       {{kLinks, kDel, 0}, {kLinks, kDel, 0}, {kLinks, kDel, 0}, {kAreas, kDel, kLater}}},
      {"link replacement",
       {{kLinks, kDel, kLater},
        {kLinks, kDel, kLater},
        {kLinks, kDel, kLater},
        {kLinks, kIns, kLater},
        {kLinks, kIns, kLater}}},
  };
  ASSERT_EQ(std::size(expected), std::size(kScenarios));
  for (std::size_t i = 0; i < std::size(kScenarios); ++i) {
    const Scenario& s = kScenarios[i];
    SCOPED_TRACE(s.name);
    ASSERT_EQ(std::string(expected[i].scenario), s.name);
    Fresh();
    s.setup(this);
    faults_.ClearCalls();
    ASSERT_EQ(s.call(this), 0);
    EXPECT_EQ(MarkedWritesOf(faults_.Calls()), expected[i].writes);
    const std::string marked = Dump();

    faults_.UseExpect(false);
    Fresh();
    s.setup(this);
    faults_.ClearCalls();
    ASSERT_EQ(s.call(this), 0);
    std::vector<MarkedWrite> plain = expected[i].writes;
    for (MarkedWrite& w : plain) w.mark = 0;
    EXPECT_EQ(MarkedWritesOf(faults_.Calls()), plain);
    EXPECT_TRUE(faults_.Expectations().empty());
    EXPECT_EQ(Dump(), marked);
    faults_.UseExpect(true);
  }
}

// The same refusals made by the server itself, where the call cannot tell
// them from any other failure and the server has undone the transaction
// (or the call's level of the host's), so that the call's later operations
// fail too: the write is reported with the server's status, except where
// the call goes on past a refusal whose status it ignores or reports only
// with another file's. The writes that a call marks may be sent without
// waiting for their answers: the reports stay these, and so they are on a
// support library without marks. Inside a host transaction the refused call
// undoes only itself, and the host's transaction goes on.
TEST_F(RefusedWritesTest, EachWriteOrDeleteRefusedByTheServerChangesNothing) {
  if (!pelmarin_test::OnPostgres()) {
    GTEST_SKIP() << "PostgreSQL only: the refusals are triggers planted on the server";
  }
  struct Reported {
    const char* scenario;
    const char* file;
    int32_t operation;
    int32_t status;
    const char* message;
  };
  // A refused statement leaves every later operation of the call 36.
  const Reported kOtherwise[] = {
      {"doctor update with a new code over a leftover ancillary record", "DOCANCIL.DBF",
       pelmarin::kOpDelete, 36, "DOCANCIL.DBF"},
      {"doctor delete", "DOCANCIL.DBF", pelmarin::kOpDelete, 36, "DOCTORS2.DBF"},
  };
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Fresh();
    s.setup(this);
    faults_.ClearCalls();
    ASSERT_EQ(s.call(this), 0);
    const std::vector<Write> writes = WritesOf(faults_.Calls());
    ASSERT_FALSE(writes.empty());
    for (const Write& w : writes) {
      int32_t status = kRefusal;
      std::string message = w.file;
      for (const Reported& r : kOtherwise) {
        if (r.scenario == std::string(s.name) && w.file == r.file && w.operation == r.operation) {
          status = r.status;
          message = r.message;
        }
      }
      // A new area is one Insert of the host's transaction, in no level of
      // its own: its refusal ends the host's transaction.
      const bool level = std::string(s.name) != "area insert";
      for (int run = 0; run < 3; ++run) {
        const bool in_host = run == 1;
        const bool marks = run != 2;
        if (in_host && !level) continue;
        SCOPED_TRACE(w.file + " operation " + std::to_string(w.operation) + " #" +
                     std::to_string(w.nth) + (in_host ? " in a host transaction" : "") +
                     (marks ? "" : " without marks"));
        faults_.UseExpect(marks);
        Fresh();
        s.setup(this);
        const std::string before = Dump();
        PlantRefusal(w.file, w.operation, w.nth);
        faults_.ClearNotices();
        if (in_host) {
          ASSERT_EQ(pelmarin_support_begin(Current().c_str(), 1), 0);
        }
        EXPECT_EQ(s.call(this), 3);
        ASSERT_NO_FATAL_FAILURE(ExpectOneReport(status, message));
        if (in_host) {
          // The planted refusal has fired: the next call goes through, and
          // the host's End keeps it alone.
          EXPECT_EQ(WriteLocation("", Location("AFTER", "kept")), 0);
          EXPECT_EQ(pelmarin_support_end(Current().c_str()), 0);
          LocationRecord out;
          char code8[8];
          SetField(code8, 8, "AFTER");
          EXPECT_EQ(location_read1by_code(code8, &out), 0);
          EXPECT_EQ(location_delete_code(code8), 0);
        }
        ClearRefusal();
        EXPECT_EQ(Dump(), before);
        faults_.UseExpect(true);
      }
    }
  }
}

// The same refusals made by a data directory's database, where the writes
// a call marks are held and done together before anything could see them or
// their transaction ends: a refused one fails its own call, with the
// status and the file of the same write refused at once, and leaves nothing
// of the call; so without marks.
TEST_F(RefusedWritesTest, EachWriteOrDeleteRefusedByTheDatabaseChangesNothing) {
  PELMARIN_SQLITE_ONLY("the refusals are triggers planted in the data directory's database");
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Fresh();
    s.setup(this);
    faults_.ClearCalls();
    ASSERT_EQ(s.call(this), 0);
    const std::vector<Write> writes = WritesOf(faults_.Calls());
    ASSERT_FALSE(writes.empty());
    for (const Write& w : writes) {
      const bool ignored = s.ignored_file != nullptr && w.file == s.ignored_file &&
                           w.operation == s.ignored_operation;
      for (const bool marks : {true, false}) {
        SCOPED_TRACE(w.file + " operation " + std::to_string(w.operation) + " #" +
                     std::to_string(w.nth) + (marks ? "" : " without marks"));
        faults_.UseExpect(marks);
        Fresh();
        s.setup(this);
        const std::string before = Dump();
        PlantLocalRefusal(w.file, w.operation, w.nth);
        faults_.ClearNotices();
        EXPECT_EQ(s.call(this), 3);
        ASSERT_NO_FATAL_FAILURE(
            ExpectOneReport(ignored ? s.then_status : pelmarin_test::kRefusedWriteStatus, w.file));
        ClearLocalRefusal();
        EXPECT_EQ(Dump(), before);
        faults_.UseExpect(true);
      }
    }
  }
}

}  // namespace

namespace {

// A transaction that cannot begin (a server gone, a lock held past the busy
// timeout) makes the record files unavailable to the call: 3 and one
// report, nothing changed.
TEST_F(RefusedWritesTest, ACallWhoseTransactionCannotBeginGives3) {
  ASSERT_EQ(WriteDoctor("", Doctor("DR1", "old")), 0);
  ASSERT_EQ(WriteLocation("", Location("L1", "old")), 0);
  ASSERT_EQ(NewArea("FIRST"), 1);
  SetLinks(1, {"A", "B"});
  const std::string before = Dump();
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* file;
  };
  DoctorRecord d;
  LocationRecord l;
  DoctorListEntry doctors[3];
  AreaLocationEntry links[3];
  const Case cases[] = {
      {"doctor read",
       [&] {
         char code[8];
         SetField(code, 8, "DR1");
         return doctor_read1by_code(code, &d);
       },
       "DOCTORS2.DBF"},
      {"doctor write", [&] { return WriteDoctor("DR1", Doctor("DR1", "new")); }, "DOCTORS2.DBF"},
      {"doctor list", [&] { return doctor_list2(0, 0, 0, nullptr, 0, doctors, 3); },
       "DOCTORS2.DBF"},
      {"location write", [&] { return WriteLocation("L1", Location("L1", "new")); }, "LOCATS2.DBF"},
      {"location list", [&] { return location_list1(0, 0, 0, nullptr, 0, &l, 1); }, "LOCATS2.DBF"},
      {"area delete", [&] { return area_delete_unique(1); }, "AREA.DBF"},
      {"links read", [&] { return area_get_locations(1, links, 3); }, "AREALOC.DBF"},
      {"links write", [&] { return area_set_locations(1, links, 0); }, "AREALOC.DBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults_.ClearNotices();
    faults_.FailOperation(pelmarin_test::kTransactionFile, pelmarin::kOpBeginTransaction, 95);
    EXPECT_EQ(c.call(), 3);
    faults_.ClearFaults();
    ASSERT_NO_FATAL_FAILURE(ExpectOneReport(95, c.file));
  }
  EXPECT_EQ(Dump(), before);
}

}  // namespace
