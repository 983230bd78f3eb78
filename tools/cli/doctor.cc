// pelmarin doctor get|put|delete|list
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "listing.h"
#include "pelmarin.h"
#include "records.h"
#include "transaction.h"

namespace pelmarin_cli {

namespace {

// Carries out the doctor subcommands by turning arguments into fixed-width keys, calling the
// library and translating its status into output or a thrown failure. Get, Put and Delete each
// build a key with FieldArg and pass the library a buffer it may write to, so the value needed
// later for messages or a second call is kept apart. Put and Delete read the doctor before they
// change anything, while List does its start check and its reading inside one snapshot. RunDoctor
// picks the function from the table that DoctorCommands returns.
const std::vector<OptionSpec> kGetOptions = {
    {"id", "ID", "find the doctor by its id instead of its code"},
    {"json", nullptr, "print a JSON object"},
};

const CommandSpec kGet = {"doctor get", "doctor get CODE | --id ID",
                          "Shows one doctor, found by its code or by its id.", kGetOptions,
                          nullptr};

// The field options come from DoctorFields, so a field added there becomes an option of put
// without a change here.
std::vector<OptionSpec> PutOptions() {
  std::vector<OptionSpec> o = {
      {"old", "CODE", "change the doctor stored under CODE (fields not given keep their values)"}};
  for (const OptionSpec& f : FieldOptions(DoctorFields())) o.push_back(f);
  o.push_back({"json", nullptr, "print the stored doctor as a JSON object"});
  return o;
}

const CommandSpec kPut = {
    "doctor put", "doctor put --code CODE [--old CODE] [--FIELD VALUE]...",
    "Adds a doctor, or with --old changes one (also its code).", PutOptions(),
    "Without --old, fields not given are blank. Values are typed as UTF-8 and\n"
    "stored in the data set's encoding; a value longer than its field (counted in\n"
    "stored bytes), or text the encoding cannot store, is refused, and nothing is\n"
    "cut. Codes are padded with spaces. Exit status 1 when --old names no doctor,\n"
    "4 when the code is used by another doctor."};

const CommandSpec kDelete = {
    "doctor delete", "doctor delete CODE", "Deletes the doctor with this code.", {}, nullptr};

const CommandSpec kList = {
    "doctor list", "doctor list [--alt] [--last] [--after CODE | --before CODE] [--limit N]",
    "Lists doctors in code order (or with --alt in text order).", ListOptions(true, "CODE"),
    "Records are printed in the order of the key, also when walking backwards.\n"
    "--after and --before name the start doctor by its code, also with --alt."};

int Get(const Args& args, const Context& ctx) {
  DoctorRecord d;
  int32_t r;
  std::string shown;
  const char* by;
  if (const std::string* id = args.Value("id")) {
    // The two ways of finding a doctor exclude each other; neither is quietly preferred.
    if (!args.positional.empty()) throw UsageError{"give either a CODE or --id, not both"};
    std::string key = FieldArg("id", *id, 20);
    // Taken before the call, which gets the key through a pointer that is not const.
    shown = ShownField(key);
    by = "id";
    r = doctor_read1by_ID(&key[0], &d);
  } else {
    if (args.positional.size() != 1) throw UsageError{"doctor get needs one CODE or --id ID"};
    std::string key = FieldArg("code", args.positional[0], 8);
    shown = ShownField(key);
    by = "code";
    r = doctor_read1by_code(&key[0], &d);
  }
  switch (r) {
    case PELMARIN_OK:
      PrintRecord("doctor", DoctorFields(), &d, WantJson(args, ctx));
      return kExitOk;
    case PELMARIN_BAD_ARGUMENT:
      throw UsageError{std::string("the doctor ") + by + " is blank"};
    case PELMARIN_NOT_FOUND:
      throw NoRecord("doctor", by, shown);
    default:
      throw Unavailable("reading doctor " + shown);
  }
}

// Starts from the stored doctor (with --old) or from a blank one, lays the given options over it,
// writes it and reads it back to see what was really kept.
int Put(const Args& args, const Context& ctx) {
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  DoctorRecord d;
  // Stays eight spaces when no --old is given; the write call then gets a blank old code, which is
  // how adding differs from changing.
  std::string old_code(8, ' ');
  if (const std::string* old = args.Value("old")) {
    old_code = FieldArg("--old", *old, 8);
    std::string key = old_code;
    // Reading the whole record first is what lets fields not given keep their values.
    int32_t r = doctor_read1by_code(&key[0], &d);
    if (r == PELMARIN_BAD_ARGUMENT) throw UsageError{"the code of --old is blank"};
    if (r == PELMARIN_NOT_FOUND) throw NoRecord("doctor", "code", ShownField(old_code));
    if (r != PELMARIN_OK) throw Unavailable("reading doctor " + ShownField(old_code));
  } else {
    if (!args.Has("code")) throw UsageError{"doctor put needs --code (or --old to change one)"};
    // Blank text is spaces, not zero bytes. The two members set next are not text and would
    // otherwise be left holding bytes of 0x20.
    std::memset(&d, ' ', sizeof d);
    d.flags = 0;
    d.trailing = 0;
  }
  ApplyFieldOptions(DoctorFields(), args, &d);
  // Taken from the record, not from --code: with --old D1 and no --code it is still D1.
  std::string new_code(d.code, 8);
  // A copy from before the write, to compare with what is read back.
  DoctorRecord wanted = d;
  std::string old_key = old_code;
  CheckCodeWrite(doctor_write1_code(&old_key[0], &d), "doctor", old_code, new_code);
  // A tagged field that found no room beside other stored entries is dropped
  // by the library; say so rather than let it go unnoticed.
  DoctorRecord stored;
  std::string key = new_code;
  // If the record cannot be read back, the comparison and the JSON are skipped and the plain line
  // below is printed.
  if (doctor_read1by_code(&key[0], &stored) == PELMARIN_OK) {
    for (const FieldDesc& f : DoctorFields()) {
      // Tagged fields are told by their key alone, so a new one is covered only if its key starts
      // with "tag".
      if (std::strncmp(f.key, "tag", 3) != 0) continue;
      const char* a = reinterpret_cast<const char*>(&wanted) + f.offset;
      const char* b = reinterpret_cast<const char*>(&stored) + f.offset;
      // Compared as FieldText gives them, so a difference in trailing padding raises no warning.
      if (FieldText(a, f.width) != FieldText(b, f.width)) {
        // Goes to stderr so that JSON on stdout stays readable by a program; the exit status
        // remains that of success.
        std::fprintf(stderr,
                     "pelmarin: warning: %s was not stored: no room left in the doctor's "
                     "tagged fields\n",
                     f.key);
      }
    }
    if (WantJson(args, ctx)) {
      PrintRecord("doctor", DoctorFields(), &stored, true);
      return kExitOk;
    }
  }
  std::printf("stored doctor %s\n", ShownField(new_code).c_str());
  return kExitOk;
}

// The read comes first because it decides what is reported and supplies the record for the JSON,
// which is gone after the delete.
int Delete(const Args& args, const Context& ctx) {
  if (args.positional.size() != 1) throw UsageError{"doctor delete needs one CODE"};
  std::string code = FieldArg("code", args.positional[0], 8);
  DoctorRecord d;
  std::string key = code;
  int32_t found = doctor_read1by_code(&key[0], &d);
  if (found == PELMARIN_BAD_ARGUMENT) throw UsageError{"the doctor code is blank"};
  if (found == PELMARIN_UNAVAILABLE) throw Unavailable("reading doctor " + ShownField(code));
  // Made before the delete, so that a record JSON cannot show stays.
  std::string json;
  if (found == PELMARIN_OK && WantJson(args, ctx)) json = RecordJson("doctor", DoctorFields(), &d);
  // Filled again because the read above had the buffer to write to.
  key = code;
  // Also called when there is no main record: it removes an ancillary
  // record left without one.
  int32_t r = doctor_delete_code(&key[0]);
  if (r != PELMARIN_OK) throw Unavailable("deleting doctor " + ShownField(code));
  // Thrown only after the delete call, so that call has run even when the command then reports
  // that there is no such doctor.
  if (found == PELMARIN_NOT_FOUND) throw NoRecord("doctor", "code", ShownField(code));
  // Not empty only when JSON was asked for and the doctor was found.
  if (!json.empty()) {
    std::fputs(json.c_str(), stdout);
    return kExitOk;
  }
  std::printf("deleted doctor %s\n", ShownField(code).c_str());
  return kExitOk;
}

}  // namespace

const WalkedFile kDoctorsFile = {"DOCTORS2.DBF", "doctor", 1, true, 8, "code order", "text order"};

// The first function passes the request's flag masks and its choice of key, 1 for text order and 0
// for code order, to doctor_list2; the second gives the code of an entry, also in text order.
std::vector<DoctorListEntry> ListDoctors(const ListRequest& request) {
  return ListAll<DoctorListEntry>(
      request, kDoctorsFile,
      [&](int32_t mode, char* key, DoctorListEntry* out, int32_t count) {
        return doctor_list2(request.must_set, request.must_clear, mode, key, request.alt ? 1 : 0,
                            out, count);
      },
      [](const DoctorListEntry& e) { return e.code; });
}

namespace {

int List(const Args& args, const Context& ctx) {
  ListRequest request;
  ReadListOptions(args, 8, true, &request);
  RequireFiles();
  // Opened before the start record is looked up, so that the lookup and the listing see the same
  // state of the data.
  DataSetTransaction snapshot(DataSetTransaction::kRead, "listing doctors");
  // The count is checked only while the snapshot holds; without one, another writer could change
  // the number of records between two reads.
  request.check_count = snapshot.active();
  // The lookup goes by code whatever the listing order, since --after and --before name a code
  // also with --alt.
  RequireStartRecord(request, "doctor", "code", [](char* key) {
    DoctorRecord d;
    return doctor_read1by_code(key, &d);
  });
  std::vector<DoctorListEntry> doctors = ListDoctors(request);
  // The entries are already in memory, so the transaction ends before printing and slow output
  // does not keep it open.
  snapshot.Commit();
  PrintEntries("doctor", DoctorListFields(), doctors, WantJson(args, ctx));
  return kExitOk;
}

}  // namespace

// The entries point to the specs above rather than copy them, and the table is a function static,
// so the reference stays valid for callers.
const std::vector<Subcommand>& DoctorCommands() {
  static const std::vector<Subcommand> subs = {
      {&kGet, Get}, {&kPut, Put}, {&kDelete, Delete}, {&kList, List}};
  return subs;
}

int RunDoctor(const std::vector<std::string>& argv, const Context& ctx) {
  const std::vector<Subcommand>& subs = DoctorCommands();
  return RunFamily("doctor", "Reads, writes, deletes and lists doctors.", subs, argv, ctx);
}

}  // namespace pelmarin_cli
