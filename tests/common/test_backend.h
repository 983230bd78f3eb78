// The record manager's backend that the tests run on. SQLite by default;
// PostgreSQL with PELMARIN_TEST_BACKEND=postgres, on the server whose libpq
// service PELMARIN_PG_TEST_SERVICE names (scripts/pg-server runs a
// throwaway one). Suites that run on both take their data sets from
// ScratchDataSet and skip, saying why, when the backend cannot run here.
#ifndef PELMARIN_TESTS_COMMON_TEST_BACKEND_H_
#define PELMARIN_TESTS_COMMON_TEST_BACKEND_H_

#include <memory>
#include <string>

#include "common/test_util.h"

namespace pelmarin_test {

bool OnPostgres();

#if defined(PELMARIN_WITH_POSTGRES)
// Runs sql on the PostgreSQL test service as its superuser; "" or the
// error. rows (if given) receives the text of every field, '|' between
// fields, '\n' after each row.
std::string ServerSql(const std::string& sql, std::string* rows = nullptr);
#endif

// Why the selected backend cannot run here, or "" when it can.
std::string BackendUnavailable();

// A fresh data set, removed on destruction: a temporary directory, or a
// schema of its own on the PostgreSQL test server.
class ScratchDataSet {
 public:
  ScratchDataSet();
  ~ScratchDataSet();
  ScratchDataSet(const ScratchDataSet&) = delete;
  ScratchDataSet& operator=(const ScratchDataSet&) = delete;

  // The data-set name, ending in '/'.
  const std::string& name() const { return name_; }
  // The path of a record file in it.
  std::string File(const std::string& file) const { return name_ + file; }
  // Every row of every table of the data set, for comparisons byte for byte.
  std::string Dump() const;
  // Runs SQL on the data set's PostgreSQL schema (search_path set to it);
  // "" or the error. PostgreSQL only.
  std::string Sql(const std::string& sql) const;
  const std::string& schema() const { return schema_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string name_;
  std::string schema_;
};

}  // namespace pelmarin_test

// Skips the current test when the selected backend cannot run here.
#define PELMARIN_REQUIRE_BACKEND()                                        \
  do {                                                                    \
    const std::string pelmarin_why = pelmarin_test::BackendUnavailable(); \
    if (!pelmarin_why.empty()) GTEST_SKIP() << pelmarin_why;              \
  } while (0)

// Skips the current test on PostgreSQL, saying why.
#define PELMARIN_SQLITE_ONLY(why)                                            \
  do {                                                                       \
    if (pelmarin_test::OnPostgres()) GTEST_SKIP() << "SQLite only: " << why; \
  } while (0)

#endif  // PELMARIN_TESTS_COMMON_TEST_BACKEND_H_
