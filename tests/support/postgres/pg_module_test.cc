// The PostgreSQL backend as a module of its own: a host on a directory data
// set never loads it nor libpq; a server data set loads both; a module that
// is missing, unloadable or not one gives 96 on every call, with one notice
// that says what is missing and which package provides it. Each case runs a
// fresh C host that links nothing of ours (module_host.c).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell.h"
#include "common/test_util.h"

namespace {

using pelmarin_test::Quote;
using pelmarin_test::Sh;
using pelmarin_test::ShellResult;
using pelmarin_test::TempDir;

struct HostRun {
  int status = -1;
  int result = -1;
  int open = -1;
  std::vector<std::string> objects;
  std::string output;
};

HostRun RunHost(const std::string& env, const std::string& data_set) {
  ShellResult r = Sh("env " + env + " " + Quote(PELMARIN_MODULE_HOST_PATH) + " " +
                     Quote(PELMARIN_LIBRARY_PATH) + " " + Quote(data_set));
  HostRun run;
  run.status = r.status;
  run.output = r.output;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(at, end - at);
    if (line.compare(0, 7, "result ") == 0) run.result = std::stoi(line.substr(7));
    if (line.compare(0, 5, "open ") == 0) run.open = std::stoi(line.substr(5));
    if (line.compare(0, 7, "object ") == 0) run.objects.push_back(line.substr(7));
    at = end + 1;
  }
  return run;
}

bool Holds(const HostRun& run, const std::string& part) {
  for (const std::string& o : run.objects) {
    if (o.find(part) != std::string::npos) return true;
  }
  return false;
}

// The support library's own notices in the log (not the library's reports).
std::vector<std::string> SupportNotices(const std::string& log) {
  std::vector<std::string> lines;
  const std::string text = pelmarin_test::ReadFile(log);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find("\"source\": \"support\"") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

class PgModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sh("true").status != 0) GTEST_SKIP() << "needs a POSIX shell to run the host";
    // No service file: a server name fails at its service, after the module
    // was loaded, whatever server may run beside the test.
    env_ = "PGSERVICEFILE=" + Quote(tmp_.File("no-services")) +
           " PGSYSCONFDIR=" + Quote(tmp_.path()) + " PELMARIN_NOTICE_LOG=" + Quote(log());
  }
  std::string log() const { return tmp_.File("notices.jsonl"); }

  TempDir tmp_;
  std::string env_;
};

TEST_F(PgModuleTest, ADirectoryDataSetLoadsNeitherTheModuleNorLibpq) {
  const std::string data = tmp_.File("data");
  ShellResult init = Sh(Quote(PELMARIN_CLI_PATH) + " init " + Quote(data));
  ASSERT_EQ(init.status, 0) << init.output;
  HostRun run = RunHost(env_, data + "/");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.result, 6) << "a lookup that found nothing";
  EXPECT_EQ(run.open, 0);
  EXPECT_TRUE(Holds(run, "libpelmarin_support.so")) << run.output;
  EXPECT_TRUE(Holds(run, "libsqlite3.so")) << run.output;
  EXPECT_FALSE(Holds(run, "libpq.so")) << run.output;
  EXPECT_FALSE(Holds(run, "libpelmarin_pg.so")) << run.output;
  EXPECT_TRUE(SupportNotices(log()).empty());
}

TEST_F(PgModuleTest, AServerDataSetLoadsTheModuleBesideTheSupportLibrary) {
#if !defined(PELMARIN_WITH_POSTGRES)
  GTEST_SKIP() << "this build has no PostgreSQL module (libpq was not found)";
#endif
  HostRun run = RunHost(env_, "pg:pm_no_such_service/");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.result, 3);
  EXPECT_EQ(run.open, 95) << "the module answered: the service is unknown";
  EXPECT_TRUE(Holds(run, "libpelmarin_pg.so.1")) << run.output;
  EXPECT_TRUE(Holds(run, "libpq.so")) << run.output;
  EXPECT_TRUE(SupportNotices(log()).empty());
}

TEST_F(PgModuleTest, AModuleThatCannotBeHadGives96AndOneNotice) {
  const std::string text_file = tmp_.File("not-a-library.so.1");
  ASSERT_EQ(Sh("echo text > " + Quote(text_file)).status, 0);
  struct Case {
    const char* name;
    std::string module;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"missing",
       tmp_.File("nowhere/libpelmarin_pg.so.1"),
       {"not installed", "there is no ", "libpelmarin1-postgresql"}},
      {"not a library", text_file, {"cannot be loaded", "libpelmarin1-postgresql", "libpq5"}},
      {"a library without the entry",
       PELMARIN_SUPPORT_PATH,
       {"cannot be loaded", "no entry pelmarin_pg_module_init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sh("rm -f " + Quote(log()));
    HostRun run = RunHost(env_ + " PELMARIN_PG_MODULE=" + Quote(c.module), "pg:pm_service/");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.result, 3);
    EXPECT_EQ(run.open, 96);
    EXPECT_FALSE(Holds(run, "libpq.so")) << run.output;
    // Five files opened by the library and one by the host: one notice.
    const std::vector<std::string> notices = SupportNotices(log());
    ASSERT_EQ(notices.size(), 1u) << pelmarin_test::ReadFile(log());
    for (const std::string& w : c.words) {
      EXPECT_NE(notices[0].find(w), std::string::npos) << w << " in " << notices[0];
    }
    // The library's own report of the failed opening carries the status.
    EXPECT_NE(pelmarin_test::ReadFile(log()).find("Pelmarin files not opened"), std::string::npos);
  }
}

}  // namespace
