// pelmarin check: the integrity of the data set, the damage of each record
// file that the record manager cannot be trusted to notice (damage.h), and
// the facts between files that the library does not keep: ancillary doctor
// records without a main record, and area links whose area or location does
// not exist.
//
// A data set in a SQLite database is read with SQLite, read-only: PRAGMA
// integrity_check and the damage checks. On a database server each file is
// walked through the record manager by each key. The records are walked
// through the record manager, and whether a record exists is asked of the
// library. Nothing is changed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "damage.h"
#include "data_encoding.h"
#include "json.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "platform/platform.h"
#include "record_file.h"
#include "records.h"
#include "server_damage.h"
#include "standard_files.h"
#include "text_encoding.h"

namespace pelmarin_cli {

namespace {

namespace platform = pelmarin_support::platform;

const CommandSpec kCheckSpec = {
    "check",
    "check",
    "Checks the data set's database (PRAGMA integrity_check), each record file\n"
    "(its definition, each record's length against it, each stored key against\n"
    "the key of the record, values of a unique key that two records hold, its\n"
    "indexes, the counters that number its records and keys, stored text the data\n"
    "set's encoding cannot read) and the links between files: ancillary doctor\n"
    "records without a doctor, area links whose area or location does not exist.\n"
    "Reports and changes nothing.",
    {{"json", nullptr, "print a JSON object"}},
    "Each finding is named with its file, a count and the positions of the first\n"
    "few records. Exit status 0 when all is well, 1 when problems were found, 3\n"
    "when a file is missing or cannot be read to its end."};

struct FileResult {
  std::string name;
  std::string integrity;  // "ok", "damaged", the check's own lines, or why it could not run
  bool readable = false;
  int64_t records = -1;
  std::vector<Damage> damage;
};

std::string PathOf(const std::string& name) {
  const std::string& dir = DataDirectoryShown();
  return (dir.empty() ? dir : platform::DirectoryPrefix(dir)) + name;
}

// Calls visit(record, length) for every record of the file, in the order of
// key 0, through the record manager. Returns false (and *why: the file, the
// record reached and the status) when the records cannot be read to the end.
template <typename Visit>
bool ForEachRecord(const std::string& name, std::string* why, Visit visit) {
  RecordFile file(name);
  int32_t status = file.Open();
  if (status != PELMARIN_STATUS_OK) {
    *why = name + " cannot be opened: " + StatusText(status);
    return false;
  }
  int64_t count = 0;
  status = WalkKey(&file, 0, &count, [&] { visit(file.record(), file.length()); });
  if (status == PELMARIN_STATUS_END_OF_FILE) return true;
  *why = WalkFailure(&file, 0, count, status);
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
  const bool on_server = pelmarin_tools::IsServerDataSet(DataDirectoryShown());
  std::vector<std::string> names(std::begin(pelmarin_tools::kStandardFileNames),
                                 std::end(pelmarin_tools::kStandardFileNames));
  DataSetDamage damage;
  if (on_server) {
    damage = CheckServerDamage(DataDirectoryShown(), names);
  } else {
    damage =
        CheckDamage(PathOf(PELMARIN_SQLITE_DATABASE), names, pelmarin_tools::StandardDefinitions());
  }
  // The encoding is read once the database is known to be whole enough to
  // open (opening one cut short could leave files beside it); one that
  // cannot be read leaves the encoding named or the default.
  if (on_server || damage.database.empty()) ResolveDataEncoding(ctx, false);
  // The record files are tables of one database: what is wrong with it is
  // wrong with all of them.
  const std::string database_name = PELMARIN_SQLITE_DATABASE;
  bool database_readable = false;
  std::string database;
  if (damage.database_damaged) {
    problems.push_back(database_name + ": " + damage.database);
    database = "damaged";
  } else if (!damage.database.empty()) {
    database = damage.database;  // missing, or it cannot be read
  } else if (!on_server) {
    database_readable = true;
    database = "ok";
    if (!(damage.integrity.size() == 1 && damage.integrity[0] == "ok")) {
      for (const std::string& line : damage.integrity) {
        problems.push_back(database_name + ": " + line);
        database = "damaged";
      }
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const RecordFileDamage& found = damage.files[i];
    FileResult f;
    f.name = names[i];
    f.records = found.records;
    f.damage = found.damage;
    const int32_t status = damage.database_damaged
                               ? PELMARIN_STATUS_NOT_A_RECORD_FILE
                               : pelmarin_tools::RecordFileStatus(PathOf(f.name));
    if (damage.database_damaged) {
      f.readable = true;  // what is wrong is told, and counts as a problem
      f.integrity = "damaged";
    } else if (!found.missing && (!found.damage.empty() || !found.integrity.empty())) {
      f.readable = true;
      f.integrity = "damaged";
      for (const Damage& d : found.damage) problems.push_back(f.name + ": " + DamageText(d));
      for (const std::string& line : found.integrity) problems.push_back(f.name + ": " + line);
    } else if (status == PELMARIN_STATUS_OK && on_server) {
      f.integrity = CheckServerFile(PathOf(f.name), &f.readable);
      if (f.readable && f.integrity != "ok") problems.push_back(f.name + ": " + f.integrity);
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
    if (!f.readable) unreadable = true;
    files.push_back(f);
  }
  const bool damaged = !problems.empty();

  // Whether a record exists is asked of the library, which compares keys as
  // the files define them (codes and names without regard to letter case).
  // Damaged files are not walked: what the record manager makes of them is
  // not to be trusted.
  bool library_ok = !unreadable && !damaged;
  if (library_ok) {
    LocationRecord one;
    char key[8];
    std::memset(key, ' ', 8);
    library_ok = location_list1(0, 0, PELMARIN_LIST_FIRST, key, 0, &one, 1) == PELMARIN_OK;
    if (!library_ok) problems.push_back(Unavailable("opening the record files").message);
  }
  // A walk that stops short leaves the facts between files untold: check
  // then fails as the other commands do.
  std::vector<std::string> walks_failed;
  std::string why;
  if (library_ok) {
    bool ok = ForEachRecord("DOCANCIL.DBF", &why, [&](const unsigned char* data, std::size_t size) {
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
    if (!ok) walks_failed.push_back(why);
  }
  if (library_ok) {
    bool ok = ForEachRecord("AREALOC.DBF", &why, [&](const unsigned char* data, std::size_t size) {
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
    if (!ok) walks_failed.push_back(why);
  }
  // Stored text the data set's encoding cannot read (only utf-8 can refuse
  // bytes).
  if (library_ok && walks_failed.empty() && !DataEncoding().reads_every_byte()) {
    for (const TextFinding& t : FindInvalidText(DataEncoding(), &why)) {
      Damage d{
          "text",  true,        "with text that is not valid " + std::string(DataEncoding().name()),
          t.count, t.positions, ""};
      for (FileResult& f : files) {
        if (f.name == t.file) f.damage.push_back(d);
      }
      problems.push_back(t.file + ": " + DamageText(d) + " (" + t.first.front() + ")");
    }
    if (!why.empty()) walks_failed.push_back(why);
  }
  for (const std::string& w : walks_failed) problems.push_back(w);

  if (WantJson(args, ctx)) {
    JsonWriter w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    for (const FileResult& f : files) {
      w.BeginObject(f.damage.empty());
      w.Key("name");
      w.String(f.name);
      w.Key("integrity");
      w.String(f.integrity);
      if (f.records >= 0) {
        w.Key("records");
        w.Number(f.records);
      }
      if (!f.damage.empty()) {
        w.Key("damage");
        w.BeginArray();
        for (const Damage& d : f.damage) {
          w.BeginObject(true);
          w.Key("kind");
          w.String(d.kind);
          w.Key("text");
          w.String(DamageText(d));
          w.Key("count");
          w.Number(static_cast<int64_t>(d.count));
          if (d.of_records) {
            w.Key("positions");
            w.BeginArray();
            for (int64_t p : d.positions) w.Number(p);
            w.EndArray();
          }
          w.EndObject();
        }
        w.EndArray();
      }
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
    for (const FileResult& f : files) {
      rows.push_back({f.name, f.integrity, f.records >= 0 ? std::to_string(f.records) : ""});
    }
    PrintTable({"file", "integrity", "records"}, rows);
    for (const std::string& p : problems) std::printf("problem: %s\n", p.c_str());
    if (problems.empty() && !unreadable) std::printf("no problems found\n");
  }
  for (const FileResult& f : files) {
    if (f.integrity == "older format") {
      throw CommandFailure{kExitUnavailable, OlderFormatMessage(DataDirectoryShown())};
    }
  }
  if (unreadable) {
    std::string file = NotADirectory(DataDirectoryShown());
    if (!file.empty()) throw CommandFailure{kExitUnavailable, file};
    throw CommandFailure{kExitUnavailable,
                         "not every record file in " + DataDirectoryShown() + " can be read"};
  }
  if (!walks_failed.empty()) {
    throw CommandFailure{kExitUnavailable, "checking stopped: " + walks_failed.front()};
  }
  return problems.empty() ? kExitOk : kExitNotFound;
}

const CommandSpec& CheckSpec() { return kCheckSpec; }

}  // namespace pelmarin_cli
