/*
 * Reaches into a data set's SQLite database directly, to break it in chosen ways or to dump it as
 * text. No connection outlives the call that opens it, so nothing is carried from one call to the
 * next. The changes to one record file look its name up in record_file, build SQL around the table
 * r<number>, and hand it to RunSql, which answers "" or a message. The dump uses a read-only
 * connection and one transaction instead.
 */
#include "common/dataset_faults.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pelmarin_test {
namespace {

// In milliseconds: SQLite keeps retrying a locked database for about five seconds before it gives
// up with a busy error.
constexpr int kBusyWaitMs = 5000;

// A connection of the test's own, closed on scope exit.
class Connection {
 public:
  Connection(const std::string& path, bool write) {
    const int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    // Neither set of flags creates a file, so a missing database is an error. A failed open
    // usually still yields a handle: its message must be copied before the handle is closed, and
    // db_ is then null, which is what callers test.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open " + path;
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, kBusyWaitMs);
  }
  // Closing a null handle does nothing, so a failed open needs no special case. Statements must be
  // finalized before this runs, or SQLite refuses to close the connection.
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// One row's columns as text: integers as numbers, text quoted, blobs in hex.
std::string RowText(sqlite3_stmt* stmt) {
  std::string row;
  const int columns = sqlite3_column_count(stmt);
  for (int c = 0; c < columns; ++c) {
    if (c > 0) row += " | ";
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL:
        row += "NULL";
        break;
      case SQLITE_INTEGER:
        row += std::to_string(sqlite3_column_int64(stmt, c));
        break;
      case SQLITE_FLOAT:
        row += std::to_string(sqlite3_column_double(stmt, c));
        break;
      case SQLITE_TEXT:
        // The quotes keep the text '5' apart from the integer 5, and the text 'NULL' from a null,
        // so a change of type alone shows up in a comparison.
        row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c))) + "'";
        break;
      default: {
        const unsigned char* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
        const int n = sqlite3_column_bytes(stmt, c);
        row += "x'";
        for (int i = 0; i < n; ++i) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", blob[i]);
          row += hex;
        }
        row += "'";
        break;
      }
    }
  }
  return row;
}

// The rows of a query, as text, in the order given; false on an error.
bool QueryRows(sqlite3* db, const std::string& sql, std::vector<std::string>* rows) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows->push_back(RowText(stmt));
  sqlite3_finalize(stmt);
  // The loop ends at whatever is not a row, and only SQLITE_DONE means the query reached its end.
  // After false, rows may hold the part read before the error.
  return rc == SQLITE_DONE;
}

}  // namespace

std::string DataSetDatabase(const std::string& dir) {
  // An empty dir means the current directory; the test also keeps back() from being called on an
  // empty string. "data" and "data/" give the same path.
  if (dir.empty()) return PELMARIN_SQLITE_DATABASE;
  return dir + (dir.back() == '/' ? "" : "/") + PELMARIN_SQLITE_DATABASE;
}

std::string RunSql(const std::string& database, const std::string& sql) {
  Connection c(database, true);
  if (c.db() == nullptr) return c.error();
  char* error = nullptr;
  // Statements run in order up to the first that fails. A transaction still open at that point is
  // rolled back when c closes.
  if (sqlite3_exec(c.db(), sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
  std::string message = error != nullptr ? error : "error";
  sqlite3_free(error);
  return message;
}

// A database that cannot be opened, a failed query and an unknown name all give -1, so callers
// cannot tell them apart.
int RecordFileNumber(const std::string& dir, const std::string& name) {
  Connection c(DataSetDatabase(dir), false);
  if (c.db() == nullptr) return -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.db(), "SELECT file_no FROM record_file WHERE name = ?1", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return -1;
  }
  // Bound rather than pasted into the SQL, so a quote in the name cannot change the statement.
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  int file_no = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) file_no = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return file_no;
}

std::string RefuseWrites(const std::string& dir, const std::string& name, unsigned which) {
  const int file_no = RecordFileNumber(dir, name);
  if (file_no < 0) return "no record file " + name + " in " + dir;
  const std::string table = "r" + std::to_string(file_no);
  std::string sql;
  const std::pair<unsigned, const char*> ops[] = {
      {kRefuseInserts, "INSERT"}, {kRefuseUpdates, "UPDATE"}, {kRefuseDeletes, "DELETE"}};
  for (const auto& op : ops) {
    if ((which & op.first) == 0) continue;
    // For file number 7 and kRefuseInserts this makes refuse_INSERT_r7, BEFORE INSERT ON r7.
    // Planting the same refusal twice fails, because the trigger name is taken. ABORT undoes the
    // refused statement but leaves the transaction around it open.
    sql += std::string("CREATE TRIGGER refuse_") + op.second + "_" + table + " BEFORE " +
           op.second + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  }
  return RunSql(DataSetDatabase(dir), sql);
}

std::string RemoveRecordFile(const std::string& dir, const std::string& name) {
  const int file_no = RecordFileNumber(dir, name);
  if (file_no < 0) return "no record file " + name + " in " + dir;
  const std::string n = std::to_string(file_no);
  // One transaction: if a statement fails, COMMIT is never reached and the file stays whole.
  // Dropping the table also drops the triggers RefuseWrites planted on it.
  return RunSql(DataSetDatabase(dir),
                "BEGIN; DROP TABLE r" + n + "; DELETE FROM key_segment WHERE file_no = " + n +
                    "; DELETE FROM counter WHERE file_no = " + n +
                    "; DELETE FROM record_file WHERE file_no = " + n + "; COMMIT;");
}

std::string PlantOlderFormatFile(const std::string& path) {
  sqlite3* db = nullptr;
  // This open is only there to create the file, since RunSql opens existing databases only.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return "cannot create " + path;
  }
  sqlite3_close(db);
  // "PMRF"
  return RunSql(path, "PRAGMA application_id = 0x504D5246; CREATE TABLE records (data BLOB);");
}

// Every failure returns "", and two failed dumps compare equal, so a test should also check that
// the dump is not empty. The transaction is never committed; closing the connection ends it.
std::string DataSetContents(const std::string& dir) {
  Connection c(DataSetDatabase(dir), false);
  if (c.db() == nullptr) return "";
  // One read transaction: every table as of one moment.
  if (sqlite3_exec(c.db(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return "";
  std::vector<std::string> schema;
  if (!QueryRows(c.db(), "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
                 &schema)) {
    return "";
  }
  std::vector<std::string> tables;
  if (!QueryRows(c.db(), "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name",
                 &tables)) {
    return "";
  }
  std::string out;
  for (const std::string& s : schema) out += "schema " + s + "\n";
  for (std::string table : tables) {
    // For example 'r7' with its quotes is four characters, and substr(1, 2) leaves r7.
    table = table.substr(1, table.size() - 2);  // RowText quoted it
    std::vector<std::string> rows;
    if (!QueryRows(c.db(), "SELECT * FROM \"" + table + "\"", &rows)) return "";
    // Without ORDER BY SQLite promises no row order, so the text is sorted. The order is by
    // characters, with "10" before "9", which is enough for comparing.
    std::sort(rows.begin(), rows.end());
    out += "table " + table + "\n";
    for (const std::string& r : rows) out += "  " + r + "\n";
  }
  return out;
}

}  // namespace pelmarin_test
