// pelmarin check: the integrity of each record file, and the facts between
// files that the library does not keep: ancillary doctor records without a
// main record, and area links whose area or location does not exist.
//
// The files are read through SQLite opened read-only (each record file is a
// SQLite database whose table "records" holds the raw record in "data");
// whether a record exists is asked of the library. Nothing is changed.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "pelmarin.h"
#include "records.h"
#include "standard_files.h"

namespace pelmarin_cli {

namespace {

const CommandSpec kCheckSpec = {
    "check", "check",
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
  std::string dir = DataDirectoryShown();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

// Opens a file read-only; nullptr (and *why) when it cannot.
sqlite3* OpenReadOnly(const std::string& path, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = "missing";
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    *why = std::string("cannot open: ") + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

std::string IntegrityCheck(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    return std::string("cannot check: ") + sqlite3_errmsg(db);
  }
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(st, 0);
    if (!out.empty()) out += "; ";
    out += line != nullptr ? reinterpret_cast<const char*>(line) : "";
  }
  if (rc != SQLITE_DONE) out = std::string("cannot check: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return out;
}

// Calls visit(data, size) for every stored record; returns false (and *why)
// when the records cannot be read.
template <typename Visit>
bool ForEachRecord(sqlite3* db, std::string* why, Visit visit) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT data FROM records ORDER BY pos", -1, &st, nullptr) !=
      SQLITE_OK) {
    *why = std::string("cannot read the records: ") + sqlite3_errmsg(db);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const void* data = sqlite3_column_blob(st, 0);
    int size = sqlite3_column_bytes(st, 0);
    visit(static_cast<const unsigned char*>(data), static_cast<std::size_t>(size));
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) *why = std::string("cannot read the records: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return ok;
}

std::string Shown(const unsigned char* field, std::size_t width) {
  return DisplayText(FieldText(field, width));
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
  sqlite3* ancillary = nullptr;
  sqlite3* links = nullptr;
  for (const char* name : pelmarin_tools::kStandardFileNames) {
    FileResult f;
    f.name = name;
    std::string why;
    sqlite3* db = OpenReadOnly(PathOf(name), &why);
    if (db == nullptr) {
      f.integrity = why;
      unreadable = true;
      files.push_back(f);
      continue;
    }
    f.integrity = IntegrityCheck(db);
    f.readable = f.integrity.compare(0, 13, "cannot check:") != 0;
    if (!f.readable) {
      unreadable = true;
    } else if (f.integrity != "ok") {
      problems.push_back(f.name + ": " + f.integrity);
    }
    files.push_back(f);
    if (f.name == "DOCANCIL.DBF") {
      ancillary = db;
    } else if (f.name == "AREALOC.DBF") {
      links = db;
    } else {
      sqlite3_close(db);
    }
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
  if (library_ok && ancillary != nullptr) {
    bool ok = ForEachRecord(ancillary, &why, [&](const unsigned char* data, std::size_t size) {
      if (size < 8) {
        problems.push_back("DOCANCIL.DBF: a record of " + std::to_string(size) + " bytes");
        return;
      }
      char code[8];
      std::memcpy(code, data, 8);
      DoctorRecord d;
      int32_t r = doctor_read1by_code(code, &d);
      if (r == PELMARIN_NOT_FOUND || r == PELMARIN_BAD_ARGUMENT) {
        problems.push_back("DOCANCIL.DBF: ancillary record '" + Shown(data, 8) +
                           "' has no doctor in DOCTORS2.DBF");
      }
    });
    if (!ok) problems.push_back("DOCANCIL.DBF: " + why);
  }
  if (library_ok && links != nullptr) {
    bool ok = ForEachRecord(links, &why, [&](const unsigned char* data, std::size_t size) {
      if (size < 12) {
        problems.push_back("AREALOC.DBF: a record of " + std::to_string(size) + " bytes");
        return;
      }
      int32_t area = static_cast<int32_t>(static_cast<uint32_t>(data[0]) |
                                          static_cast<uint32_t>(data[1]) << 8 |
                                          static_cast<uint32_t>(data[2]) << 16 |
                                          static_cast<uint32_t>(data[3]) << 24);
      std::string link = "AREALOC.DBF: link of area " + std::to_string(area) + " to '" +
                         Shown(data + 4, 8) + "': ";
      AreaRecord a;
      if (area == 0 || area_read1by_unique(area, &a) == PELMARIN_NOT_FOUND) {
        problems.push_back(link + "no area with number " + std::to_string(area));
      }
      char code[8];
      std::memcpy(code, data + 4, 8);
      LocationRecord l;
      int32_t r = location_read1by_code(code, &l);
      if (r == PELMARIN_NOT_FOUND || r == PELMARIN_BAD_ARGUMENT) {
        problems.push_back(link + "no location with code '" + Shown(data + 4, 8) + "'");
      }
    });
    if (!ok) problems.push_back("AREALOC.DBF: " + why);
  }
  sqlite3_close(ancillary);
  sqlite3_close(links);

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
  if (unreadable) {
    throw CommandFailure{kExitUnavailable, "not every record file in " + DataDirectoryShown() +
                                               " can be read"};
  }
  return problems.empty() ? kExitOk : kExitNotFound;
}

}  // namespace pelmarin_cli
