// The damage checks of pelmarin check, on the SQLite layout of a data set:
// one database whose table record_file names each record file (file_no,
// record_length, key_count), key_segment its keys, and r<file_no> its records
// (pos, ver, data, and per key i the encoded key k<i>).
#include "damage.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "file_definition.h"
#include "platform/platform.h"
#include "support_internal.h"

namespace pelmarin_cli {

namespace {

namespace platform = pelmarin_support::platform;
using pelmarin_support::FileDef;
using pelmarin_support::KeyDef;

// PRAGMA application_id of a data set's database.
constexpr int64_t kDataSetApplicationId = 0x504D4453;  // "PMDS"
constexpr int64_t kDataSetFormatVersion = 2;

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

bool Prepare(sqlite3* db, const std::string& sql, Stmt* s) {
  return sqlite3_prepare_v2(db, sql.c_str(), -1, &s->st, nullptr) == SQLITE_OK;
}

// Reads one integer of a one-row query; false when it cannot run.
bool QueryInt(sqlite3* db, const char* sql, int64_t* out) {
  Stmt s;
  if (!Prepare(db, sql, &s) || sqlite3_step(s.st) != SQLITE_ROW) return false;
  *out = sqlite3_column_int64(s.st, 0);
  return true;
}

// Opens the database read-only. A database in a directory that cannot be
// written (SQLite cannot make its -shm companion), without WAL content, is
// read as an unchanging file. Returns the SQLite error text on failure.
std::string Open(const std::string& path, Db* out) {
  for (bool immutable : {false, true}) {
    sqlite3_close(out->db);
    out->db = nullptr;
    int flags = SQLITE_OPEN_READONLY | (immutable ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(
        (immutable ? platform::SqliteImmutableUri(path) : platform::SqliteFileName(path)).c_str(),
        &out->db, flags, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(out->db, 1);
      sqlite3_busy_timeout(out->db, 5000);
      int64_t id;
      if (QueryInt(out->db, "PRAGMA application_id", &id)) return std::string();
      rc = sqlite3_extended_errcode(out->db);
    }
    std::string why = out->db != nullptr ? sqlite3_errmsg(out->db) : sqlite3_errstr(rc);
    platform::FileInfo wal;
    bool wal_content = platform::StatPath(path + "-wal", &wal) == 0 && wal.size > 0;
    int primary = rc & 0xFF;
    if (immutable || (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN) || wal_content) {
      return why;
    }
  }
  return "cannot open";
}

void Note(Damage* d, int64_t pos) {
  if (d->positions.size() < kPositionsShown) d->positions.push_back(pos);
  ++d->count;
}

// Reads the stored definition of file_no into *def; returns what is wrong
// with it, or an empty string.
std::string ReadDefinition(sqlite3* db, int64_t file_no, int64_t record_length, int64_t key_count,
                           FileDef* def) {
  std::memset(def, 0, sizeof *def);
  if (record_length < 1 || record_length > PELMARIN_MAX_RECORD_LENGTH) {
    return "record length " + std::to_string(record_length) + " is out of range";
  }
  if (key_count < 1 || key_count > PELMARIN_MAX_KEYS) {
    return "key count " + std::to_string(key_count) + " is out of range";
  }
  def->record_length = static_cast<int>(record_length);
  def->key_count = static_cast<int>(key_count);
  Stmt s;
  if (!Prepare(db,
               "SELECT key_no, segment_no, offset, length, type, flags FROM key_segment "
               "WHERE file_no = ?1 ORDER BY key_no, segment_no",
               &s)) {
    return std::string("its keys cannot be read: ") + sqlite3_errmsg(db);
  }
  sqlite3_bind_int64(s.st, 1, file_no);
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    const int64_t k = sqlite3_column_int64(s.st, 0), n = sqlite3_column_int64(s.st, 1);
    if (k < 0 || k >= key_count)
      return "a segment of key " + std::to_string(k) + ", which it has not";
    KeyDef& key = def->keys[k];
    if (n != key.segment_count || n >= PELMARIN_MAX_SEGMENTS) {
      return "the segments of key " + std::to_string(k) + " are not numbered 0, 1, ...";
    }
    const int64_t flags = sqlite3_column_int64(s.st, 5);
    const bool duplicates = (flags & pelmarin_support::kStoredDuplicatesFlag) != 0;
    if (n > 0 && duplicates != key.duplicates) {
      return "the segments of key " + std::to_string(k) + " disagree about duplicates";
    }
    key.duplicates = duplicates;
    pelmarin_support::Segment& seg = key.segments[n];
    seg.offset = static_cast<int>(sqlite3_column_int64(s.st, 2));
    seg.length = static_cast<int>(sqlite3_column_int64(s.st, 3));
    seg.type = static_cast<int>(sqlite3_column_int64(s.st, 4));
    seg.flags = static_cast<int>(flags & 0xFF);
    ++key.segment_count;
  }
  if (rc != SQLITE_DONE) return std::string("its keys cannot be read: ") + sqlite3_errmsg(db);
  for (int k = 0; k < def->key_count; ++k) {
    if (def->keys[k].segment_count == 0) return "key " + std::to_string(k) + " has no segments";
  }
  int32_t status = pelmarin_support::CheckDefinition(def);
  if (status != PELMARIN_STATUS_OK) {
    const char* why = "it is not a valid definition";
    if (status == PELMARIN_STATUS_INVALID_KEY_POSITION) why = "a key lies outside the record";
    if (status == PELMARIN_STATUS_INVALID_RECORD_LENGTH) why = "the record length is not valid";
    return std::string(why) + " (status " + std::to_string(status) + ")";
  }
  return std::string();
}

// How the stored definition differs from the standard one, or "".
std::string Differences(const FileDef& stored, const FileDef& standard) {
  if (stored.record_length != standard.record_length) {
    return "record length " + std::to_string(stored.record_length) + ", the standard is " +
           std::to_string(standard.record_length);
  }
  if (stored.key_count != standard.key_count) {
    return std::to_string(stored.key_count) + " keys, the standard has " +
           std::to_string(standard.key_count);
  }
  for (int k = 0; k < stored.key_count; ++k) {
    const KeyDef& a = stored.keys[k];
    const KeyDef& b = standard.keys[k];
    bool same = a.segment_count == b.segment_count && a.duplicates == b.duplicates;
    for (int s = 0; same && s < a.segment_count; ++s) {
      same = a.segments[s].offset == b.segments[s].offset &&
             a.segments[s].length == b.segments[s].length &&
             a.segments[s].type == b.segments[s].type && a.segments[s].flags == b.segments[s].flags;
    }
    if (!same) return "key " + std::to_string(k) + " differs from the standard";
  }
  return std::string();
}

// The counters of a record file (table counter): -1 numbers its records
// (their positions and the insertion sequences of duplicate keys), a key's
// own counter its autoincrement numbers. Missing counters are -1 here.
struct Counters {
  int64_t records = -1;
  int64_t keys[PELMARIN_MAX_KEYS];
  Counters() {
    for (int64_t& k : keys) k = -1;
  }
};

// Reads the counters of file_no; false (with *why) when they cannot be read.
bool ReadCounters(sqlite3* db, int64_t file_no, Counters* counters, std::string* why) {
  Stmt s;
  if (!Prepare(db, "SELECT key_no, last FROM counter WHERE file_no = ?1", &s)) {
    *why = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_int64(s.st, 1, file_no);
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    const int64_t key = sqlite3_column_int64(s.st, 0), last = sqlite3_column_int64(s.st, 1);
    if (key == -1) counters->records = last;
    if (key >= 0 && key < PELMARIN_MAX_KEYS) counters->keys[key] = last;
  }
  if (rc != SQLITE_DONE) *why = sqlite3_errmsg(db);
  return rc == SQLITE_DONE;
}

uint64_t LoadLittleEndian(const unsigned char* p, int length) {
  uint64_t v = 0;
  for (int i = length - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void CheckRecords(sqlite3* db, int64_t file_no, const FileDef& def, RecordFileDamage* file) {
  const std::string table = "r" + std::to_string(file_no);
  std::string sql = "SELECT pos, data";
  for (int k = 0; k < def.key_count; ++k) {
    sql += ", k" + std::to_string(k) + ", s" + std::to_string(k);
  }
  sql += " FROM " + table + " ORDER BY pos";
  Stmt s;
  if (!Prepare(db, sql, &s)) {
    file->damage.push_back(
        {"unreadable", false, "records that cannot be read", 1, {}, sqlite3_errmsg(db)});
    return;
  }
  Counters counters;
  std::string why;
  if (!ReadCounters(db, file_no, &counters, &why)) {
    file->damage.push_back({"counter", false, "counters that cannot be read", 1, {}, why});
  }
  Damage length{"record_length", true, "of the wrong length", 0, {}, ""};
  length.detail = std::to_string(def.record_length) + " bytes expected";
  std::vector<Damage> keys(static_cast<std::size_t>(def.key_count));
  std::vector<Damage> repeated(static_cast<std::size_t>(def.key_count));
  std::vector<Damage> numbered_above(static_cast<std::size_t>(def.key_count));
  std::vector<std::set<std::string>> values(static_cast<std::size_t>(def.key_count));
  for (int k = 0; k < def.key_count; ++k) {
    const std::string n = std::to_string(k);
    keys[k] = {"key_column", true, "whose key " + n + " column does not match the record", 0,
               {},           ""};
    repeated[k] = {"duplicate_key",
                   true,
                   "whose key " + n + " value another record holds too, though the key is unique",
                   0,
                   {},
                   ""};
    numbered_above[k] = {"counter", true, "whose key " + n + " number is above the key's counter",
                         0,         {},   "it stands at " + std::to_string(counters.keys[k])};
  }
  Damage above{"counter", true, "numbered above the file's counter",
               0,         {},   "it stands at " + std::to_string(counters.records)};
  unsigned char encoded[PELMARIN_MAX_KEY_LENGTH];
  int64_t count = 0;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    ++count;
    const int64_t pos = sqlite3_column_int64(s.st, 0);
    const void* data = sqlite3_column_blob(s.st, 1);
    const int size = sqlite3_column_bytes(s.st, 1);
    // Positions and the insertion sequences of duplicate keys come from the
    // file's counter: none may stand above it, or the next insert collides.
    bool over = counters.records >= 0 && pos > counters.records;
    for (int k = 0; k < def.key_count; ++k) {
      over = over || (def.keys[k].duplicates && counters.records >= 0 &&
                      sqlite3_column_int64(s.st, 3 + 2 * k) > counters.records);
    }
    if (over) Note(&above, pos);
    if (size != def.record_length) {
      Note(&length, pos);
      continue;
    }
    const unsigned char* record = static_cast<const unsigned char*>(data);
    for (int k = 0; k < def.key_count; ++k) {
      const KeyDef& key = def.keys[k];
      pelmarin_support::EncodeRecordKey(key, record, encoded);
      const void* stored = sqlite3_column_blob(s.st, 2 + 2 * k);
      if (sqlite3_column_bytes(s.st, 2 + 2 * k) != key.length ||
          std::memcmp(stored, encoded, static_cast<std::size_t>(key.length)) != 0) {
        Note(&keys[k], pos);
      }
      if (!key.duplicates && !values[k]
                                  .insert(std::string(reinterpret_cast<const char*>(encoded),
                                                      static_cast<std::size_t>(key.length)))
                                  .second) {
        Note(&repeated[k], pos);
      }
      if (key.autoincrement && counters.keys[k] >= 0) {
        const pelmarin_support::Segment& seg = key.segments[0];
        const uint64_t number = LoadLittleEndian(record + seg.offset, seg.length);
        if (number > static_cast<uint64_t>(counters.keys[k])) Note(&numbered_above[k], pos);
      }
    }
  }
  if (rc != SQLITE_DONE) {
    file->damage.push_back(
        {"unreadable", false, "records that cannot be read", 1, {}, sqlite3_errmsg(db)});
    return;
  }
  file->records = count;
  if (length.count > 0) file->damage.push_back(length);
  for (const Damage& d : keys) {
    if (d.count > 0) file->damage.push_back(d);
  }
  for (const Damage& d : repeated) {
    if (d.count > 0) file->damage.push_back(d);
  }
  if (counters.records < 0) {
    file->damage.push_back({"counter", false, "no counter of its records", 1, {}, ""});
  } else if (above.count > 0) {
    file->damage.push_back(above);
  }
  for (int k = 0; k < def.key_count; ++k) {
    if (!def.keys[k].autoincrement) continue;
    if (counters.keys[k] < 0) {
      file->damage.push_back(
          {"counter", false, "no counter of its key " + std::to_string(k), 1, {}, ""});
    } else if (numbered_above[k].count > 0) {
      file->damage.push_back(numbered_above[k]);
    }
  }
}

// The indexes of a record file's table, as the record manager makes them:
// r<N>_key<k> on k<k> (unique) for a unique key, on (k<k>, s<k>) for a key
// with duplicates, or on (k<k>, s<k>, ver, data) where the index carries
// the records too (short records, in data sets made since).
void CheckIndexes(sqlite3* db, int64_t file_no, const FileDef& def, RecordFileDamage* file) {
  const std::string table = "r" + std::to_string(file_no);
  Damage missing{"index", false, "a missing index", 0, {}, ""};
  Damage wrong{"index", false, "an index not the standard one", 0, {}, ""};
  for (int k = 0; k < def.key_count; ++k) {
    const std::string name = table + "_key" + std::to_string(k);
    const std::string key = "k" + std::to_string(k), seq = "s" + std::to_string(k);
    Stmt list;
    if (!Prepare(db,
                 "SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2 AND "
                 "partial = 0",
                 &list)) {
      file->damage.push_back(
          {"unreadable", false, "indexes that cannot be read", 1, {}, sqlite3_errmsg(db)});
      return;
    }
    sqlite3_bind_text(list.st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(list.st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(list.st) != SQLITE_ROW) {
      missing.detail += (missing.count++ > 0 ? ", " : "") + name + " of key " + std::to_string(k);
      continue;
    }
    const bool unique = sqlite3_column_int(list.st, 0) != 0;
    Stmt info;
    std::vector<std::string> columns;
    if (Prepare(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", &info)) {
      sqlite3_bind_text(info.st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(info.st) == SQLITE_ROW) {
        const unsigned char* c = sqlite3_column_text(info.st, 0);
        columns.push_back(c != nullptr ? reinterpret_cast<const char*>(c) : "");
      }
    }
    const bool duplicates = def.keys[k].duplicates;
    const std::vector<std::string> expected =
        duplicates ? std::vector<std::string>{key, seq} : std::vector<std::string>{key};
    const std::vector<std::string> carrying = {key, seq, "ver", "data"};
    if (unique == duplicates || (columns != expected && !(duplicates && columns == carrying))) {
      wrong.detail += (wrong.count++ > 0 ? ", " : "") + name + " of key " + std::to_string(k);
    }
  }
  if (missing.count > 0) file->damage.push_back(missing);
  if (wrong.count > 0) file->damage.push_back(wrong);
}

// The number of the record file whose table (r7) or index (r7_key1) a line
// of the integrity check names, or 0.
int64_t TableNamed(const std::string& line) {
  for (std::size_t at = 0; (at = line.find('r', at)) != std::string::npos; ++at) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '_')) {
      continue;
    }
    std::size_t end = at + 1;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == at + 1) continue;
    if (end < line.size() && line.compare(end, 4, "_key") != 0 &&
        (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) {
      continue;
    }
    return std::stoll(line.substr(at + 1, end - at - 1));
  }
  return 0;
}

// Runs PRAGMA integrity_check and gives each finding to the record file whose
// table it names, the rest to the database.
void IntegrityCheck(sqlite3* db, DataSetDamage* result) {
  Stmt check;
  int rc = Prepare(db, "PRAGMA integrity_check", &check) ? SQLITE_ROW : SQLITE_ERROR;
  std::vector<std::string> lines;
  while (rc == SQLITE_ROW && (rc = sqlite3_step(check.st)) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(check.st, 0);
    lines.push_back(line != nullptr ? reinterpret_cast<const char*>(line) : "");
  }
  if (rc != SQLITE_DONE) {
    result->integrity.push_back(std::string("cannot check: ") + sqlite3_errmsg(db));
    return;
  }
  if (lines.size() == 1 && lines[0] == "ok") {
    result->integrity = lines;
    return;
  }
  for (const std::string& line : lines) {
    const int64_t file_no = TableNamed(line);
    RecordFileDamage* owner = nullptr;
    for (RecordFileDamage& f : result->files) {
      if (file_no != 0 && f.file_no == file_no) owner = &f;
    }
    (owner != nullptr ? owner->integrity : result->integrity).push_back(line);
  }
}

}  // namespace

std::string DamageText(const Damage& d) {
  if (!d.of_records) return d.what + (d.detail.empty() ? "" : ": " + d.detail);
  std::string text = std::to_string(d.count) + (d.count == 1 ? " record " : " records ") + d.what;
  if (!d.detail.empty()) text += " (" + d.detail + ")";
  text += d.positions.size() == 1 ? ", at position " : ", at positions ";
  for (std::size_t i = 0; i < d.positions.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(d.positions[i]);
  }
  if (d.count > d.positions.size()) text += ", ...";
  return text;
}

DataSetDamage CheckDamage(const std::string& path, const std::vector<std::string>& names,
                          const std::vector<pelmarin_file_definition>& definitions) {
  DataSetDamage result;
  for (const std::string& name : names) {
    RecordFileDamage f;
    f.name = name;
    result.files.push_back(f);
  }
  platform::FileInfo st;
  if (platform::StatPath(path, &st) != 0) {
    result.database = "missing";
    return result;
  }
  if (!st.regular) {
    result.database = "not a file";
    result.database_damaged = true;
    return result;
  }
  if (st.size == 0) {
    result.database = "empty (0 bytes)";
    result.database_damaged = true;
    return result;
  }
  // The header tells a file that is no SQLite database, or one cut short,
  // before SQLite opens it (which would leave its -wal and -shm behind).
  unsigned char header[100];
  std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
  file.read(reinterpret_cast<char*>(header), sizeof header);
  const std::size_t got = file ? sizeof header : static_cast<std::size_t>(file.gcount());
  if (got < sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0) {
    result.database = "not a SQLite database";
    result.database_damaged = true;
    return result;
  }
  const uint32_t page_size = header[16] << 8 | header[17];
  const uint64_t pages =
      static_cast<uint64_t>(header[28]) << 24 | header[29] << 16 | header[30] << 8 | header[31];
  const uint64_t expected = (page_size == 1 ? 65536 : page_size) * pages;
  platform::FileInfo wal;
  const bool wal_content = platform::StatPath(path + "-wal", &wal) == 0 && wal.size > 0;
  if (!wal_content && static_cast<uint64_t>(st.size) < expected) {
    result.database = "cut short: " + std::to_string(st.size) + " bytes of the " +
                      std::to_string(expected) + " its header gives";
    result.database_damaged = true;
    return result;
  }
  Db db;
  std::string why = Open(path, &db);
  if (!why.empty()) {
    result.database = why;
    const int primary = db.db != nullptr ? sqlite3_extended_errcode(db.db) & 0xFF : 0;
    result.database_damaged = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
    return result;
  }
  int64_t id = 0, version = 0;
  QueryInt(db.db, "PRAGMA application_id", &id);
  if (id == pelmarin_support::kApplicationId) {
    result.database = "a record file of the older format, not a data set";
    result.database_damaged = true;
    return result;
  }
  if (id != kDataSetApplicationId) {
    result.database = "a SQLite database, but not a Pelmarin data set";
    result.database_damaged = true;
    return result;
  }
  if (!QueryInt(db.db, "SELECT format_version FROM data_set", &version) ||
      version != kDataSetFormatVersion) {
    result.database = "a data set of an unknown format version";
    result.database_damaged = true;
    return result;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    RecordFileDamage& file = result.files[i];
    Stmt s;
    if (!Prepare(db.db, "SELECT file_no, record_length, key_count FROM record_file WHERE name = ?1",
                 &s)) {
      file.damage.push_back({"unreadable",
                             false,
                             "an unreadable list of record files",
                             1,
                             {},
                             sqlite3_errmsg(db.db)});
      continue;
    }
    sqlite3_bind_text(s.st, 1, names[i].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.st) != SQLITE_ROW) {
      file.missing = true;
      continue;
    }
    const int64_t file_no = sqlite3_column_int64(s.st, 0);
    file.file_no = file_no;
    FileDef stored;
    std::string wrong = ReadDefinition(db.db, file_no, sqlite3_column_int64(s.st, 1),
                                       sqlite3_column_int64(s.st, 2), &stored);
    FileDef standard;
    pelmarin_support::ParseDefinition(reinterpret_cast<const unsigned char*>(&definitions[i]),
                                      sizeof definitions[i], &standard);
    if (!wrong.empty()) {
      // The standard definition reads the records still.
      file.damage.push_back({"definition", false, "a damaged definition", 1, {}, wrong});
      CheckRecords(db.db, file_no, standard, &file);
      CheckIndexes(db.db, file_no, standard, &file);
      continue;
    }
    std::string differs = Differences(stored, standard);
    if (!differs.empty()) {
      file.damage.push_back(
          {"definition", false, "a definition not the standard one", 1, {}, differs});
    }
    CheckRecords(db.db, file_no, stored, &file);
    CheckIndexes(db.db, file_no, stored, &file);
  }
  IntegrityCheck(db.db, &result);
  return result;
}

}  // namespace pelmarin_cli
