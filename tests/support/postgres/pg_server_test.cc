// A data set on the PostgreSQL test server as people and hosts see it:
// what `pelmarin check` finds in the server's catalog (planted damage), and
// the messages, notices and log lines of failed connections, which name the
// cause and never a password. Needs the server of scripts/pg-server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "common/test_backend.h"
#include "common/test_util.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::RunCli;
using pelmarin_test::RunResult;

const char* Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

#define REQUIRE_SERVER()                                                                    \
  if (Env("PELMARIN_PG_TEST_SERVICE") == nullptr) {                                         \
    GTEST_SKIP() << "no PostgreSQL server: PELMARIN_PG_TEST_SERVICE is not set (run under " \
                    "scripts/pg-server)";                                                   \
  }

// Runs SQL on the test service as its superuser; "" or the error.
std::string Sql(const std::string& sql) { return pelmarin_test::ServerSql(sql); }

// A schema of its own, with the five record files and a few records.
class ServerDataSet {
 public:
  ServerDataSet() {
    static int counter = 0;
    schema_ = "pgst_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    Sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    name_ = std::string("pg:") + Env("PELMARIN_PG_TEST_SERVICE") + "/" + schema_ + "/";
  }
  ~ServerDataSet() { Sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }
  const std::string& name() const { return name_; }
  // SQL with the data set's schema as the search path.
  std::string In(const std::string& sql) const {
    return Sql("SET search_path TO " + schema_ + "; " + sql);
  }

 private:
  std::string schema_, name_;
};

RunResult On(const std::string& data_set, std::vector<std::string> args,
             const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), {"--data", data_set});
  return RunCli(args, env);
}

void Fill(const std::string& data_set) {
  ASSERT_EQ(RunCli({"init", data_set}).status, 0);
  for (const char* code : {"L1", "L2", "L3"}) {
    ASSERT_EQ(On(data_set, {"location", "put", "--code", code, "--text", code}).status, 0);
  }
  for (const char* name : {"North", "South"}) {
    ASSERT_EQ(On(data_set, {"area", "put", "--name", name}).status, 0);
  }
}

TEST(PgServerCheck, FindsWhatTheCatalogHoldsWrongAndCountsTheRecords) {
  REQUIRE_SERVER();
  // Table ids follow the files' order: 3 is LOCATS2.DBF (code, flags,
  // text), 4 AREA.DBF (name, number: autoincrement), 1 DOCTORS2.DBF.
  struct Case {
    const char* what;
    const char* plant;
    const char* problem;
  } cases[] = {
      {"a dropped index", "DROP INDEX records_3_key2", "LOCATS2.DBF: key 2 has no index"},
      {"a duplicate in a unique key without its index",
       "DROP INDEX records_3_key0; INSERT INTO records_3 (ver, data, k0, s0, k1, s1, k2, s2) "
       "SELECT ver, data, k0, s0, k1, s1, k2, s2 FROM records_3 WHERE pos = 2",
       "LOCATS2.DBF: 2 records share a value of unique key 0, at positions 2, 4"},
      {"a lowered counter", "UPDATE counters SET last = 1 WHERE file_id = 4",
       "AREA.DBF: the counter of key 1 is below the highest number in use: counter 1, highest "
       "number 2"},
      {"a unique index replaced by a plain one",
       "DROP INDEX records_4_key0; CREATE INDEX plain ON records_4 (k0)",
       "AREA.DBF: key 0's index does not keep it unique"},
      {"a record cut short",
       "UPDATE records_3 SET data = substring(data from 1 for 10) WHERE pos = 3",
       "LOCATS2.DBF: 1 record of the wrong length (68 bytes expected), at position 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerDataSet data;
    Fill(data.name());
    const RunResult clean = On(data.name(), {"check", "--json"});
    ASSERT_EQ(clean.status, 0) << clean;
    EXPECT_NE(clean.out.find("{\"name\": \"LOCATS2.DBF\", \"integrity\": \"ok\", \"records\": 3}"),
              std::string::npos)
        << clean;
    ASSERT_EQ(data.In(c.plant), "");
    const RunResult found = On(data.name(), {"check"});
    EXPECT_EQ(found.status, 1) << found;
    EXPECT_NE(found.out.find("problem: " + std::string(c.problem)), std::string::npos) << found;
    const RunResult json = On(data.name(), {"check", "--json"});
    EXPECT_EQ(json.status, 1) << json;
    EXPECT_NE(json.out.find("\"integrity\": \"damaged\""), std::string::npos) << json;
  }
}

TEST(PgServerCheck, AServerThatCannotBeAskedFailsWithItsReason) {
  REQUIRE_SERVER();
  const RunResult r = On("pg:pelmarin_no_such_service/", {"check"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("no such service"), std::string::npos) << r;
  ServerDataSet data;  // nothing created in it
  const RunResult missing = On(data.name(), {"check"});
  EXPECT_EQ(missing.status, 3) << missing;
  EXPECT_NE(missing.out.find("missing"), std::string::npos) << missing;
}

// A service file of the test's own beside the server's, and a .pgpass with
// a wrong password for the password role.
class PgMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    role_ = Env("PELMARIN_PG_PASSWORD_ROLE") ? Env("PELMARIN_PG_PASSWORD_ROLE") : "";
    const char* sock = Env("PELMARIN_PG_SOCKET");
    const char* port = Env("PELMARIN_PG_PORT");
    if (role_.empty() || sock == nullptr || port == nullptr || Env("PGSERVICEFILE") == nullptr) {
      GTEST_SKIP() << "PELMARIN_PG_PASSWORD_ROLE/SOCKET/PORT are not set (run under "
                      "scripts/pg-server)";
    }
    // Whatever password the role has (the suites beside this one may set
    // one), this one is not it.
    wrong_ = "Wrong-" + std::to_string(getpid()) + "-pw";
    const std::string at = std::string("host=") + sock + "\nport=" + port + "\n";
    pelmarin_test::WriteFile(dir_.File("services"),
                             pelmarin_test::ReadFile(Env("PGSERVICEFILE")) + "\n[pm_password]\n" +
                                 at + "dbname=pelmarin_test\nuser=" + role_ + "\n\n[pm_no_db]\n" +
                                 at + "dbname=pelmarin_no_such_db\nuser=pelmarin\n");
    pelmarin_test::WriteFile(dir_.File("pgpass"),
                             std::string(sock) + ":" + port + ":*:" + role_ + ":" + wrong_ + "\n");
    ASSERT_EQ(chmod(dir_.File("pgpass").c_str(), 0600), 0);
    env_ = {{"PGSERVICEFILE", dir_.File("services")}, {"PGPASSFILE", dir_.File("pgpass")}};
  }

  void ExpectNoPassword(const std::string& text) {
    for (const std::string& s : {wrong_, std::string("Uri-Secret")}) {
      EXPECT_EQ(text.find(s), std::string::npos) << "a password shows in: " << text;
    }
  }

  std::string role_, wrong_;
  pelmarin_test::TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(PgMessagesTest, TheCommandTellsEachCauseAndNoPassword) {
  struct Case {
    std::vector<std::string> args;
    bool env_password;  // the password in PGPASSWORD instead of .pgpass
    const char* words;
  } cases[] = {
      {{"--data", "pg:pm_password/", "doctor", "get", "D1"}, false, "authentication failed"},
      {{"--data", "pg:pm_password/", "doctor", "get", "D1"}, true, "authentication failed"},
      {{"--data", "pg:pm_no_db/", "location", "list"}, false, "no such database"},
      {{"init", "pg:pm_no_db/"}, false, "no such database"},
      {{"--data", "pg:pm_password/", "check"}, false, "authentication failed"},
      {{"--data", "pg:pm_nowhere/", "area", "list"}, false, "no such service"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = env_;
    if (c.env_password) env["PGPASSWORD"] = wrong_;
    const RunResult r = RunCli(c.args, env);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r;
    ExpectNoPassword(r.err + r.out);
  }
  // A name that carries a password is refused without repeating it.
  for (const char* name : {"postgresql://ann:Uri-Secret@db.invalid/ref/",
                           "postgresql://db.invalid/ref?password=Uri-Secret/"}) {
    RunResult r = RunCli({"--data", name, "doctor", "get", "D1"}, env_);
    EXPECT_EQ(r.status, 3) << r;
    ExpectNoPassword(r.err + r.out);
    r = RunCli({"init", name}, env_);
    EXPECT_NE(r.status, 0) << r;
    ExpectNoPassword(r.err + r.out);
  }
}

TEST_F(PgMessagesTest, NoticesAndTheLogLineCarryTheDetail) {
  // The library in this process, on a data set it cannot log in to: its
  // open-failure notice goes to the log (no handler), with the detail.
  for (const auto& e : env_) setenv(e.first.c_str(), e.second.c_str(), 1);
  const std::string log = dir_.File("notices.jsonl");
  setenv("PELMARIN_NOTICE_LOG", log.c_str(), 1);
  pelmarin_support_set_notice_handler(nullptr, nullptr);
  pelmarin_support_set_data_directory("pg:pm_password/");
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  char code[8];
  pelmarin_test::SetField(code, 8, "D1");
  DoctorRecord d;
  EXPECT_EQ(doctor_read1by_code(code, &d), 3);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  const std::string line = pelmarin_test::ReadFile(log);
  EXPECT_NE(line.find("\"message\": \"Pelmarin files not opened\", \"detail\": \"authentication "
                      "failed: "),
            std::string::npos)
      << line;
  ExpectNoPassword(line);
  char detail[1024];
  EXPECT_EQ(pelmarin_support_last_error(detail, sizeof detail),
            PELMARIN_SERVER_ERROR_AUTHENTICATION);
  ExpectNoPassword(detail);

  // A handler gets the same detail in the notice.
  struct Seen {
    std::string detail;
  } seen;
  pelmarin_support_set_notice_handler(
      [](const pelmarin_notice* n, void* context) {
        static_cast<Seen*>(context)->detail = n->detail != nullptr ? n->detail : "(none)";
      },
      &seen);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  EXPECT_EQ(doctor_read1by_code(code, &d), 3);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin_support_set_notice_handler(nullptr, nullptr);
  EXPECT_EQ(seen.detail.compare(0, 22, "authentication failed:"), 0) << seen.detail;
  ExpectNoPassword(seen.detail);
  pelmarin_support_set_data_directory(nullptr);
}

}  // namespace
