// The catalog checks of a PostgreSQL data set (server_check.h): per record
// file its record count, an index on every key (unique where the key is),
// duplicates in unique keys, records of the wrong length, and counters of
// autoincrement keys below the highest number in use. One read-only
// snapshot on a connection of its own; nothing is changed.
#include <stdlib.h>
#include <string.h>

#include <map>

#include "pelmarin_recordmgr.h"
#include "postgres/pg_backend.h"
#include "postgres/pg_connection.h"
#include "server_check.h"
#include "server_error.h"

namespace pelmarin_support {
namespace {

using pg::Connection;
using pg::Result;

// Limits only the positions listed for a finding; its count still covers all matching records.
constexpr int kPositionsKept = 5;
constexpr int kStoredDuplicates = 0x100;

// Makes an SQL identifier, which cannot be sent as a parameter: an embedded quote is doubled, so
// a"b becomes "a""b".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Changes ASCII letters only, whatever the locale, to match the upper-case names that record_files
// holds.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Reads a comma-separated list such as "3,7,12" and stops at the first thing that is not a number.
// Empty text gives an empty list.
std::vector<int64_t> Positions(const char* text) {
  std::vector<int64_t> out;
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (end == p) break;
    out.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// The number a big-endian key value holds ("\x0000002a" as text).
uint64_t BigEndianNumber(const char* hex_text) {
  if (strncmp(hex_text, "\\x", 2) != 0) return 0;
  return strtoull(hex_text + 2, nullptr, 16);
}

// Filled from the key's segment 0 alone; a key without that row keeps the defaults and is checked
// as unique and not autoincrement.
struct Key {
  bool duplicates = false;
  bool autoincrement = false;
};

// Borrows the connection, which must outlive it. A nonzero return means a query failed; problems
// in the data go into the findings and still return 0.
class Checker {
 public:
  Checker(Connection* conn, const std::string& schema) : conn_(conn), s_(Quote(schema)) {}

  // Taking params by value keeps the c_str() pointers valid until Exec returns. Each call gets a
  // fresh deadline without the busy timeout, as nothing here waits for the write lock. Exec resets
  // out first, so anything needed from an earlier result must be copied before out is used again.
  int32_t Query(const std::string& sql, std::vector<std::string> params, Result* out) {
    std::vector<const char*> v;
    for (const std::string& p : params) v.push_back(p.c_str());
    return conn_->Exec(sql, static_cast<int>(v.size()), v.data(), out, pg::RequestDeadline(false));
  }

  int32_t File(const std::string& name, ServerFileCheck* c);

 private:
  // The where text is put straight after FROM, so it must name its own source, a table or a
  // subquery, and that source must have a pos column.
  int32_t Records(const std::string& table, const std::string& where, ServerFinding* f);

  Connection* conn_;
  std::string s_;
};

// How many records of table match where, and the first positions.
int32_t Checker::Records(const std::string& table, const std::string& where, ServerFinding* f) {
  Result r;
  // An aggregate without GROUP BY returns exactly one row, so row 0 can be read even when nothing
  // matches. With eight matches the count is 8 and the list holds the five lowest positions.
  const int32_t st = Query("SELECT count(*), array_to_string((array_agg(pos ORDER BY pos))[1:" +
                               std::to_string(kPositionsKept) + "], ',') FROM " + where,
                           {}, &r);
  if (st != 0) return st;
  f->count = strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
  // With no match array_agg is NULL, which libpq hands over as empty text, so the list stays
  // empty.
  f->positions = Positions(PQgetvalue(r.get(), 0, 1));
  return 0;
}

int32_t Checker::File(const std::string& name, ServerFileCheck* c) {
  c->name = name;
  Result r;
  int32_t st =
      Query("SELECT id, record_length, key_count FROM " + s_ + ".record_files WHERE name = $1",
            {Upper(name)}, &r);
  if (st != 0) return st;
  if (PQntuples(r.get()) == 0) {
    // An unknown name is this file's own result, not a failure of the check, so the remaining
    // files are still looked at.
    c->status = PELMARIN_STATUS_FILE_NOT_FOUND;
    return 0;
  }
  // Copied out now because r is reused by the next query.
  const std::string id = PQgetvalue(r.get(), 0, 0);
  const int record_length = atoi(PQgetvalue(r.get(), 0, 1));
  const int key_count = atoi(PQgetvalue(r.get(), 0, 2));
  const std::string relname = "records_" + id;
  const std::string table = s_ + "." + relname;
  // to_regclass gives NULL for a missing table. Selecting from it directly would raise an error,
  // and that would abort the transaction the other files are checked in.
  st = Query("SELECT to_regclass($1) IS NOT NULL", {table}, &r);
  if (st != 0) return st;
  if (strcmp(PQgetvalue(r.get(), 0, 0), "t") != 0) {
    ServerFinding f;
    f.kind = "table";
    f.what = "its table " + relname + " is missing";
    c->findings.push_back(f);
    return 0;
  }

  // A negative key_count would turn into a huge size, so it counts as no keys.
  std::vector<Key> keys(static_cast<size_t>(key_count > 0 ? key_count : 0));
  st = Query("SELECT key_no, segment_no, type, flags FROM " + s_ +
                 ".key_segments WHERE file_id = $1 ORDER BY key_no, segment_no",
             {id}, &r);
  if (st != 0) return st;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const int k = atoi(PQgetvalue(r.get(), i, 0));
    // Key numbers outside 0 to key_count - 1 would index past the vector.
    if (k < 0 || k >= key_count) continue;
    Key& key = keys[static_cast<size_t>(k)];
    if (atoi(PQgetvalue(r.get(), i, 1)) == 0) {
      key.duplicates = (atoi(PQgetvalue(r.get(), i, 3)) & kStoredDuplicates) != 0;
      key.autoincrement = atoi(PQgetvalue(r.get(), i, 2)) == PELMARIN_SEGMENT_AUTOINCREMENT;
    }
  }

  st = Query("SELECT count(*) FROM " + table, {}, &r);
  if (st != 0) return st;
  c->records = strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);

  // The indexes on plain columns: their columns in order, and whether each
  // is unique and usable.
  st = Query(
      "SELECT array_to_string(ARRAY(SELECT a.attname FROM unnest(i.indkey::int2[]) WITH "
      "ORDINALITY AS k(attnum, n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
      "k.attnum ORDER BY k.n), ','), i.indisunique, i.indisvalid AND i.indisready FROM pg_index "
      "i WHERE i.indrelid = $1::regclass AND i.indpred IS NULL AND i.indexprs IS NULL",
      {table}, &r);
  if (st != 0) return st;
  struct Index {
    bool unique, valid;
  };
  // Several indexes may cover the same columns, so one column list can have more than one entry.
  std::multimap<std::string, Index> indexes;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    indexes.insert({PQgetvalue(r.get(), i, 0),
                    {strcmp(PQgetvalue(r.get(), i, 1), "t") == 0,
                     strcmp(PQgetvalue(r.get(), i, 2), "t") == 0}});
  }
  // Whether an index on cols exists (unique when it must be): 0 none, 1 one
  // that does not keep the key unique, 2 an unusable one, 3 a good one.
  auto index_state = [&indexes](const std::string& cols, bool must_be_unique) {
    bool good = false, not_unique = false, invalid = false;
    auto range = indexes.equal_range(cols);
    for (auto it = range.first; it != range.second; ++it) {
      // Validity is tested first: an invalid index counts as unusable even if it is declared
      // unique.
      if (!it->second.valid) {
        invalid = true;
      } else if (must_be_unique && !it->second.unique) {
        not_unique = true;
      } else {
        good = true;
      }
    }
    // One good index outweighs any others on the same columns. A valid non-unique index beside an
    // invalid unique one on k0 gives 1.
    return good ? 3 : not_unique ? 1 : invalid ? 2 : 0;
  };
  auto index_finding = [c](const std::string& subject, int state) {
    if (state == 3) return;
    ServerFinding f;
    f.kind = "index";
    f.what = state == 0   ? subject + " has no index"
             : state == 1 ? subject + "'s index does not keep it unique"
                          : subject + "'s index is not valid";
    c->findings.push_back(f);
  };
  index_finding("the position", index_state("pos", true));
  for (int k = 0; k < key_count; ++k) {
    const Key& key = keys[static_cast<size_t>(k)];
    const std::string kc = "k" + std::to_string(k), sc = "s" + std::to_string(k);
    // For key 2 this looks for "k2,s2" when duplicates are allowed, unique or not, and otherwise
    // for a unique index on exactly "k2".
    index_finding("key " + std::to_string(k),
                  index_state(key.duplicates ? kc + "," + sc : kc, !key.duplicates));
  }

  // Records of the wrong length.
  {
    ServerFinding f;
    st = Records(table, table + " WHERE length(data) <> " + std::to_string(record_length), &f);
    if (st != 0) return st;
    if (f.count > 0) {
      f.kind = "record_length";
      f.of_records = true;
      f.what = "of the wrong length";
      f.detail = std::to_string(record_length) + " bytes expected";
      c->findings.push_back(f);
    }
  }
  for (int k = 0; k < key_count; ++k) {
    const Key& key = keys[static_cast<size_t>(k)];
    const std::string kc = "k" + std::to_string(k);
    if (!key.duplicates) {
      // Sorting, not an index: the index may be what is missing.
      ServerFinding f;
      // The window count puts the group's size on every record, so all records sharing a value are
      // counted: values A, A, B, B, B, C give 5, not 2.
      st = Records(table,
                   "(SELECT pos, count(*) OVER (PARTITION BY " + kc + ") AS n FROM " + table +
                       ") d WHERE n > 1",
                   &f);
      if (st != 0) return st;
      if (f.count > 0) {
        f.kind = "unique_key";
        f.of_records = true;
        f.what = "share a value of unique key " + std::to_string(k);
        c->findings.push_back(f);
      }
    }
    if (key.autoincrement) {
      // Big-endian bytes of equal length sort in numeric order, so the last key value is the
      // highest number. Both scalar subqueries yield NULL when they find no row, so one row comes
      // back either way.
      st = Query("SELECT (SELECT " + kc + " FROM " + table + " ORDER BY " + kc +
                     " DESC LIMIT 1), (SELECT last FROM " + s_ +
                     ".counters WHERE file_id = $1 AND key_no = $2)",
                 {id, std::to_string(k)}, &r);
      if (st != 0) return st;
      // An empty table counts as highest number 0, which any counter from 0 up satisfies.
      const uint64_t highest =
          PQgetisnull(r.get(), 0, 0) ? 0 : BigEndianNumber(PQgetvalue(r.get(), 0, 0));
      ServerFinding f;
      f.kind = "counter";
      if (PQgetisnull(r.get(), 0, 1)) {
        f.what = "key " + std::to_string(k) + " has no counter";
        c->findings.push_back(f);
      } else {
        const long long counter = strtoll(PQgetvalue(r.get(), 0, 1), nullptr, 10);
        // The sign is tested before the cast, since -1 as unsigned would exceed every number in
        // use. With highest 42, counter 41 is reported and 42 is not.
        if (counter < 0 || static_cast<uint64_t>(counter) < highest) {
          f.what =
              "the counter of key " + std::to_string(k) + " is below the highest number in use";
          f.detail = "counter " + std::to_string(counter) + ", highest number " +
                     std::to_string(highest) + "; the next insert would take a number in use";
          c->findings.push_back(f);
        }
      }
    }
  }
  return 0;
}

}  // namespace

// Fills out in the order of names. On a nonzero return it may hold fewer entries than names, and
// the last one may be incomplete.
int32_t CheckPostgresFiles(const std::string& data_set, const std::vector<std::string>& names,
                           std::vector<ServerFileCheck>* out) {
  out->clear();
  PostgresName n;
  int32_t status = ParsePostgresName(data_set, &n);
  if (status != 0) return status;
  Connection conn;
  status = conn.Open(n);
  if (status != 0) return status;
  Checker check(&conn, n.schema);
  Result r;
  // Repeatable read gives all later queries one snapshot, so counts, keys and counters agree with
  // each other while writers go on.
  status = check.Query("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, &r);
  if (status == 0) {
    status =
        check.Query("SELECT to_regclass($1) IS NOT NULL", {Quote(n.schema) + ".record_files"}, &r);
  }
  // The status is tested first because a failed query may leave no row to read. A schema without
  // record_files fails the whole call, unlike a single unknown file.
  if (status == 0 && strcmp(PQgetvalue(r.get(), 0, 0), "t") != 0) {
    status = PELMARIN_STATUS_FILE_NOT_FOUND;
  }
  for (size_t i = 0; status == 0 && i < names.size(); ++i) {
    ServerFileCheck c;
    status = check.File(names[i], &c);
    out->push_back(c);
  }
  // A lost or timed-out connection has already been closed by Exec. The result is ignored, as a
  // read-only transaction has nothing to undo.
  if (conn.open()) check.Query("ROLLBACK", {}, nullptr);
  // Comes after the ROLLBACK, so a failure noted there does not outlast a successful check.
  if (status == 0) ClearServerFailure();
  return status;
}

}  // namespace pelmarin_support
