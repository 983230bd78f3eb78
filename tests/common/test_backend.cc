/*
 * Picks SQLite or PostgreSQL from environment variables and gives a test its own place for data
 * there. ScratchDataSet sets name_ plus dir_ for SQLite or schema_ for PostgreSQL, and its other
 * methods tell the two apart by whether schema_ is empty. PostgreSQL work goes through ServerSql,
 * which opens a connection per call, so session settings do not carry over.
 */
#include "common/test_backend.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#if defined(PELMARIN_WITH_POSTGRES)
#include <libpq-fe.h>
#endif

#include "pelmarin_recordmgr.h"

namespace pelmarin_test {
namespace {

const char* Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

#if defined(PELMARIN_WITH_POSTGRES)
// PELMARIN_PG_TEST_SERVICE must be set, since Env's null cannot be appended to a string; the
// constructor checks BackendUnavailable first.
std::string ServerSql(const std::string& sql, std::string* rows) {
  const std::string conninfo = std::string("service=") + Env("PELMARIN_PG_TEST_SERVICE");
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    // libpq prints notices to stderr by default, and DROP SCHEMA IF EXISTS raises one when the
    // schema is absent.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    // PQexec accepts several statements but returns only the last one's result, so rows gets
    // nothing from earlier ones.
    PGresult* r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      err = PQerrorMessage(c);
    } else if (rows != nullptr) {
      for (int i = 0; i < PQntuples(r); ++i) {
        for (int f = 0; f < PQnfields(r); ++f) {
          if (f > 0) *rows += '|';
          rows->append(PQgetvalue(r, i, f), static_cast<size_t>(PQgetlength(r, i, f)));
        }
        *rows += '\n';
      }
    }
    PQclear(r);
  }
  PQfinish(c);
  return err;
}
#endif

bool OnPostgres() {
  const char* b = Env("PELMARIN_TEST_BACKEND");
  return b != nullptr && std::string(b) == "postgres";
}

std::string BackendUnavailable() {
  if (!OnPostgres()) return "";
#if defined(PELMARIN_WITH_POSTGRES)
  if (Env("PELMARIN_PG_TEST_SERVICE") == nullptr) {
    return "PostgreSQL backend selected but no server: PELMARIN_PG_TEST_SERVICE is not set "
           "(run under scripts/pg-server)";
  }
  return "";
#else
  return "PostgreSQL backend selected but this build has no PostgreSQL support";
#endif
}

ScratchDataSet::ScratchDataSet() {
  if (!OnPostgres()) {
    dir_.reset(new TempDir());
    name_ = dir_->path() + "/";
    return;
  }
#if defined(PELMARIN_WITH_POSTGRES)
  // Leaves schema_ empty, so the destructor sends no SQL.
  if (!BackendUnavailable().empty()) return;
  static std::atomic<int> counter{0};
  // Process 4711 gets t_4711_0, then t_4711_1: the pid separates programs running at once, the
  // counter the data sets within one.
  schema_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // Process ids get reused, so a schema left by a killed run may still bear this name.
  ServerSql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  name_ = std::string("pg:") + Env("PELMARIN_PG_TEST_SERVICE") + "/" + schema_ + "/";
#endif
}

ScratchDataSet::~ScratchDataSet() {
#if defined(PELMARIN_WITH_POSTGRES)
  if (!schema_.empty()) ServerSql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
#endif
}

std::string ScratchDataSet::Sql(const std::string& sql) const {
#if defined(PELMARIN_WITH_POSTGRES)
  // Both statements go in one call because search_path lasts only as long as the connection.
  if (!schema_.empty()) return ServerSql("SET search_path TO " + schema_ + "; " + sql);
#endif
  return "not a PostgreSQL data set";
}

std::string ScratchDataSet::Dump() const {
  std::string out;
#if defined(PELMARIN_WITH_POSTGRES)
  if (!schema_.empty()) {
    std::string tables;
    std::string err =
        ServerSql("SELECT table_name FROM information_schema.tables WHERE table_schema = '" +
                      schema_ + "' ORDER BY 1",
                  &tables);
    if (!err.empty()) return err;
    size_t start = 0;
    while (start < tables.size()) {
      // ServerSql ends each row with a newline, so two one-letter names give start 0, then 2, then
      // 4, which is the size and ends the loop.
      const size_t end = tables.find('\n', start);
      const std::string t = tables.substr(start, end - start);
      start = end + 1;
      out += t + "\n";
      err = ServerSql("SELECT * FROM " + schema_ + "." + t + " ORDER BY 1, 2", &out);
      if (!err.empty()) out += err;
    }
    // Sequences (positions, insertion order) are left out: PostgreSQL never
    // rolls them back, so a refused insert uses up a value of each without
    // changing a row.
    return out;
  }
#endif
  sqlite3* db = nullptr;
  const std::string path = name_ + PELMARIN_SQLITE_DATABASE;
  // Read-only mode keeps a missing database from being created. SQLite can hand back a handle even
  // on failure, hence the close.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  for (const std::string& table : tables) {
    out += table;
    const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY 1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out += "\n";
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // Fetch the value before its length: sqlite3_column_blob turns numbers into text, which
        // sqlite3_column_bytes then measures. NULL adds just the space.
        const char* v = static_cast<const char*>(sqlite3_column_blob(stmt, c));
        out += " ";
        if (v != nullptr) out.append(v, static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    out += "\n";
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace pelmarin_test
