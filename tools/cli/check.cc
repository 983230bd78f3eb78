// pelmarin check: the integrity of each record file, and the facts between
// files that the library does not keep: ancillary doctor records without a
// main record, and area links whose area or location does not exist.
//
// PRAGMA integrity_check runs on the data set's database opened read-only with
// SQLite (the record files are its tables); the records are walked through
// the record manager, and whether a record exists is asked of the library.
// Nothing is changed.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "json.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "platform/platform.h"
#include "records.h"
#include "standard_files.h"

namespace pelmarin_cli {

namespace {

namespace platform = pelmarin_support::platform;

const CommandSpec kCheckSpec = {
    "check",
    "check",
    "Checks each record file (PRAGMA integrity_check) and the links between\n"
    "files: ancillary doctor records without a doctor, area links whose area or\n"
    "location does not exist. Reports and changes nothing.",
    {{"json", nullptr, "print a JSON object"}},
    "Exit status 0 when all is well, 1 when problems were found, 3 when a file\n"
    "cannot be read."};

struct FileResult {
  std::string name;
  std::string integrity;  // "ok", the check's own lines, or why it could not run
  bool readable = false;
};

std::string PathOf(const std::string& name) {
  const std::string& dir = DataDirectoryShown();
  return (dir.empty() ? dir : platform::DirectoryPrefix(dir)) + name;
}

bool HasWalContent(const std::string& path) {
  platform::FileInfo info;
  return platform::StatPath(path + "-wal", &info) == 0 && info.size > 0;
}

std::string IntegrityCheck(sqlite3* db, int* rc_out) {
  sqlite3_stmt* st = nullptr;
  *rc_out = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  if (*rc_out != SQLITE_OK) return std::string("cannot check: ") + sqlite3_errmsg(db);
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(st, 0);
    if (!out.empty()) out += "; ";
    out += line != nullptr ? reinterpret_cast<const char*>(line) : "";
  }
  *rc_out = rc == SQLITE_DONE ? SQLITE_OK : rc;
  if (rc != SQLITE_DONE) out = std::string("cannot check: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return out;
}

// Runs the integrity check of the data set's database, opened read-only. A
// WAL database in a directory that cannot be written (SQLite cannot make its
// -shm companion) and without WAL content is checked as an unchanging file.
// Sets *readable when the check could run.
std::string CheckDatabase(const std::string& path, bool* readable) {
  *readable = false;
  platform::FileInfo info;
  if (platform::StatPath(path, &info) != 0) return "missing";
  std::string result;
  for (bool immutable : {false, true}) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READONLY | (immutable ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(
        (immutable ? platform::SqliteImmutableUri(path) : platform::SqliteFileName(path)).c_str(),
        &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      result =
          std::string("cannot open: ") + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close(db);
      return result;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    result = IntegrityCheck(db, &rc);
    sqlite3_close(db);
    if (rc == SQLITE_OK) {
      *readable = true;
      return result;
    }
    int primary = rc & 0xFF;
    if (immutable || (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN) ||
        HasWalContent(path)) {
      break;
    }
  }
  return result;
}

// Calls visit(record, length) for every record of the file at path, in the
// order of key 0, through the record manager. Returns false (and *why) when
// the records cannot be read.
template <typename Visit>
bool ForEachRecord(const std::string& path, std::string* why, Visit visit) {
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
  int32_t keys[PELMARIN_MAX_KEYS];
  int32_t status = OpenRecordFile(keys, path.c_str(), 0, block);
  if (status != PELMARIN_STATUS_OK) {
    *why = "cannot open: " + StatusWords(status) + " (status " + std::to_string(status) + ")";
    return false;
  }
  std::vector<unsigned char> record(PELMARIN_MAX_RECORD_LENGTH);
  unsigned char key[PELMARIN_MAX_KEY_LENGTH];
  int32_t op = PELMARIN_OP_GET_FIRST;
  for (;;) {
    uint16_t length = static_cast<uint16_t>(record.size());
    status = RecordCall(op, block, record.data(), &length, key, 0, 0);
    if (status != PELMARIN_STATUS_OK) break;
    visit(record.data(), static_cast<std::size_t>(length));
    op = PELMARIN_OP_GET_NEXT;
  }
  RecordCall(PELMARIN_OP_CLOSE, block, nullptr, nullptr, nullptr, 0, 0);
  if (status == PELMARIN_STATUS_END_OF_FILE) return true;
  *why = "cannot read the records: " + StatusWords(status) + " (status " + std::to_string(status) +
         ")";
  return false;
}

// On a database server the server keeps each table and index whole; what is
// checked is that every record reads through the record manager and that
// each key of the file reaches the same records. Sets *readable when the
// file could be walked.
std::string CheckServerFile(const std::string& path, bool* readable) {
  *readable = false;
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
  int32_t keys[PELMARIN_MAX_KEYS];
  for (int32_t& k : keys) k = -1;
  int32_t status = OpenRecordFile(keys, path.c_str(), 0, block);
  if (status != PELMARIN_STATUS_OK) {
    return "cannot open: " + StatusWords(status) + " (status " + std::to_string(status) + ")";
  }
  std::vector<unsigned char> record(PELMARIN_MAX_RECORD_LENGTH);
  unsigned char key[PELMARIN_MAX_KEY_LENGTH];
  std::string result = "ok";
  long first_count = -1;
  // One read transaction: every key sees the same state.
  uint16_t zero = 0;
  status = RecordCall(PELMARIN_OP_BEGIN_TRANSACTION, block, nullptr, &zero, nullptr,
                      PELMARIN_TRANSACTION_READ, 0);
  for (int k = 0; status == PELMARIN_STATUS_OK && k < PELMARIN_MAX_KEYS && keys[k] != -1; ++k) {
    long count = 0;
    uint16_t length = static_cast<uint16_t>(record.size());
    int32_t s = RecordCall(PELMARIN_OP_GET_FIRST, block, record.data(), &length, key, k, keys[k]);
    while (s == PELMARIN_STATUS_OK) {
      ++count;
      length = static_cast<uint16_t>(record.size());
      s = RecordCall(PELMARIN_OP_GET_NEXT, block, record.data(), &length, key, k, keys[k]);
    }
    if (s != PELMARIN_STATUS_END_OF_FILE) {
      status = s;
      break;
    }
    if (first_count < 0) {
      first_count = count;
    } else if (count != first_count && result == "ok") {
      result = "key " + std::to_string(k) + " reaches " + std::to_string(count) + " of " +
               std::to_string(first_count) + " records";
    }
  }
  RecordCall(PELMARIN_OP_END_TRANSACTION, block, nullptr, &zero, nullptr, 0, 0);
  uint16_t length = 0;
  RecordCall(PELMARIN_OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  if (status != PELMARIN_STATUS_OK) {
    return "cannot read: " + StatusWords(status) + " (status " + std::to_string(status) + ")";
  }
  *readable = true;
  return result;
}

}  // namespace

int RunCheck(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  if (!ParseArgs(kCheckSpec, argv, &args)) return kExitOk;
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  std::vector<FileResult> files;
  std::vector<std::string> problems;
  bool unreadable = false;
  // The record files are tables of one database: its integrity is theirs.
  bool database_readable = false;
  const bool on_server = pelmarin_tools::IsServerDataSet(DataDirectoryShown());
  const std::string database =
      on_server ? std::string()
                : CheckDatabase(PathOf(PELMARIN_SQLITE_DATABASE), &database_readable);
  for (const char* name : pelmarin_tools::kStandardFileNames) {
    FileResult f;
    f.name = name;
    const int32_t status = pelmarin_tools::RecordFileStatus(PathOf(name));
    if (status == PELMARIN_STATUS_OK && on_server) {
      f.integrity = CheckServerFile(PathOf(name), &f.readable);
    } else if (status == PELMARIN_STATUS_OK) {
      f.readable = database_readable;
      f.integrity = database;
    } else if (status == PELMARIN_STATUS_FILE_NOT_FOUND) {
      f.integrity = "missing";
    } else if (status == PELMARIN_STATUS_OLDER_FORMAT) {
      f.integrity = "older format";
    } else {
      f.integrity =
          "cannot open: " + StatusWords(status) + " (status " + std::to_string(status) + ")";
    }
    if (!f.readable) {
      unreadable = true;
    } else if (f.integrity != "ok") {
      problems.push_back(f.name + ": " + f.integrity);
    }
    files.push_back(f);
  }

  // Whether a record exists is asked of the library, which compares keys as
  // the files define them (codes and names without regard to letter case).
  bool library_ok = !unreadable;
  if (library_ok) {
    LocationRecord one;
    char key[8];
    std::memset(key, ' ', 8);
    library_ok = location_list1(0, 0, PELMARIN_LIST_FIRST, key, 0, &one, 1) == PELMARIN_OK;
    if (!library_ok) problems.push_back(Unavailable("opening the record files").message);
  }
  std::string why;
  if (library_ok) {
    bool ok = ForEachRecord(
        PathOf("DOCANCIL.DBF"), &why, [&](const unsigned char* data, std::size_t size) {
          if (size < 8) {
            problems.push_back("DOCANCIL.DBF: a record of " + std::to_string(size) + " bytes");
            return;
          }
          char code[8];
          std::memcpy(code, data, 8);
          DoctorRecord d;
          int32_t r = doctor_read1by_code(code, &d);
          if (r == PELMARIN_NOT_FOUND || r == PELMARIN_BAD_ARGUMENT) {
            problems.push_back("DOCANCIL.DBF: ancillary record '" + ShownField(data, 8) +
                               "' has no doctor in DOCTORS2.DBF");
          }
        });
    if (!ok) problems.push_back("DOCANCIL.DBF: " + why);
  }
  if (library_ok) {
    bool ok = ForEachRecord(
        PathOf("AREALOC.DBF"), &why, [&](const unsigned char* data, std::size_t size) {
          if (size < 12) {
            problems.push_back("AREALOC.DBF: a record of " + std::to_string(size) + " bytes");
            return;
          }
          int32_t area = static_cast<int32_t>(
              static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
              static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
          std::string link = "AREALOC.DBF: link of area " + std::to_string(area) + " to '" +
                             ShownField(data + 4, 8) + "': ";
          AreaRecord a;
          if (area == 0 || area_read1by_unique(area, &a) == PELMARIN_NOT_FOUND) {
            problems.push_back(link + "no area with number " + std::to_string(area));
          }
          char code[8];
          std::memcpy(code, data + 4, 8);
          LocationRecord l;
          int32_t r = location_read1by_code(code, &l);
          if (r == PELMARIN_NOT_FOUND || r == PELMARIN_BAD_ARGUMENT) {
            problems.push_back(link + "no location with code '" + ShownField(data + 4, 8) + "'");
          }
        });
    if (!ok) problems.push_back("AREALOC.DBF: " + why);
  }

  if (WantJson(args, ctx)) {
    JsonWriter w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    for (const FileResult& f : files) {
      w.BeginObject(true);
      w.Key("name");
      w.String(f.name);
      w.Key("integrity");
      w.String(f.integrity);
      w.EndObject();
    }
    w.EndArray();
    w.Key("problems");
    w.BeginArray();
    for (const std::string& p : problems) w.String(p);
    w.EndArray();
    w.EndObject();
    std::fputs(w.str().c_str(), stdout);
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const FileResult& f : files) rows.push_back({f.name, f.integrity});
    PrintTable({"file", "integrity"}, rows);
    for (const std::string& p : problems) std::printf("problem: %s\n", p.c_str());
    if (problems.empty() && !unreadable) std::printf("no problems found\n");
  }
  for (const FileResult& f : files) {
    if (f.integrity == "older format") {
      throw CommandFailure{kExitUnavailable, OlderFormatMessage(DataDirectoryShown())};
    }
  }
  if (unreadable) {
    throw CommandFailure{kExitUnavailable,
                         "not every record file in " + DataDirectoryShown() + " can be read"};
  }
  return problems.empty() ? kExitOk : kExitNotFound;
}

}  // namespace pelmarin_cli
