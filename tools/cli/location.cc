// pelmarin location get|put|delete|list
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

// Implements the four location subcommands and the listing shared with the rest of the command.
// Each CommandSpec is paired with a handler in LocationCommands, and RunFamily parses the
// arguments and calls the handler that fits the verb. The handlers turn the typed code into an
// 8-byte key, go through Read to fetch the record, and then print, write or delete. Library
// results become exceptions at once, so code after a call can rely on its success. List alone
// works inside a transaction.
const CommandSpec kGet = {"location get",
                          "location get CODE",
                          "Shows one location.",
                          {{"json", nullptr, "print a JSON object"}},
                          nullptr};

// The field options come from LocationFields, the same table Put later gives to ApplyFieldOptions,
// so an added field is offered and applied without a change here.
std::vector<OptionSpec> PutOptions() {
  std::vector<OptionSpec> o = {{"old", "CODE",
                                "change the location stored under CODE (fields not given keep "
                                "their values)"}};
  for (const OptionSpec& f : FieldOptions(LocationFields())) o.push_back(f);
  o.push_back({"json", nullptr, "print the stored location as a JSON object"});
  return o;
}

// PutOptions runs while this constant is initialised, so LocationFields has to work during static
// initialisation.
const CommandSpec kPut = {
    "location put", "location put --code CODE [--old CODE] [--flags N] [--text TEXT]",
    "Adds a location, or with --old changes one (also its code).", PutOptions(),
    "Without --old, fields not given are blank. Values are typed as UTF-8 and\n"
    "stored in the data set's encoding; a value longer than its field (counted in\n"
    "stored bytes), or text the encoding cannot store, is refused, and nothing is\n"
    "cut. Links of areas that name an old code are not changed. Exit status 1 when\n"
    "--old names no location, 4 when the code is used by another location."};

const CommandSpec kDelete = {"location delete",
                             "location delete CODE",
                             "Deletes the location with this code (links that name it stay).",
                             {},
                             nullptr};

const CommandSpec kList = {
    "location list", "location list [--alt] [--last] [--after CODE | --before CODE] [--limit N]",
    "Lists locations in code order (or with --alt in text order).", ListOptions(true, "CODE"),
    "Records are printed in the order of the key, also when walking backwards.\n"
    "--after and --before name the start location by its code, also with --alt."};

// Reads a location; result 4 (blank code) is a usage error, 3 a failure.
int32_t Read(const std::string& code, LocationRecord* out) {
  // The library takes a writable key, so it gets a copy and code stays intact for the messages.
  std::string key = code;
  int32_t r = location_read1by_code(&key[0], out);
  if (r == PELMARIN_BAD_ARGUMENT) throw UsageError{"the location code is blank"};
  if (r == PELMARIN_UNAVAILABLE) throw Unavailable("reading location " + ShownField(code));
  // PELMARIN_NOT_FOUND is passed on, because each caller words that case itself.
  return r;
}

int Get(const Args& args, const Context& ctx) {
  if (args.positional.size() != 1) throw UsageError{"location get needs one CODE"};
  std::string code = FieldArg("code", args.positional[0], 8);
  LocationRecord l;
  if (Read(code, &l) == PELMARIN_NOT_FOUND) {
    throw NoRecord("location", "code", ShownField(code));
  }
  PrintRecord("location", LocationFields(), &l, WantJson(args, ctx));
  return kExitOk;
}

// With --old the stored record is read and changed in place; without it a blank record is filled
// in. Both then take the same write.
int Put(const Args& args, const Context& ctx) {
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  LocationRecord l;
  // Eight blanks as the old key stand for "no old record", which makes the write an addition.
  std::string old_code(8, ' ');
  if (const std::string* old = args.Value("old")) {
    old_code = FieldArg("--old", *old, 8);
    if (Read(old_code, &l) == PELMARIN_NOT_FOUND) {
      throw NoRecord("location", "code", ShownField(old_code));
    }
  } else {
    // With --old the code may be left out: after 'put --old A1 --text X' the record still carries
    // A1 from the read.
    if (!args.Has("code")) throw UsageError{"location put needs --code (or --old to change one)"};
    // Text fields are padded with blanks, not zero bytes. The number in flags must be reset
    // afterwards, since bytes of 0x20 would read as set bits.
    std::memset(&l, ' ', sizeof l);
    l.flags = 0;
  }
  ApplyFieldOptions(LocationFields(), args, &l);
  // Taken after the options are applied, so it is the code that is written, whether typed or kept.
  // The length is explicit because the field has a fixed width.
  std::string new_code(l.code, 8);
  std::string old_key = old_code;
  CheckCodeWrite(location_write1_code(&old_key[0], &l), "location", old_code, new_code);
  if (WantJson(args, ctx)) {
    LocationRecord stored;
    // Reads the record back, so that the JSON shows what is stored and not what was sent.
    if (Read(new_code, &stored) == PELMARIN_OK) {
      PrintRecord("location", LocationFields(), &stored, true);
      return kExitOk;
    }
  }
  std::printf("stored location %s\n", ShownField(new_code).c_str());
  return kExitOk;
}

int Delete(const Args& args, const Context& ctx) {
  if (args.positional.size() != 1) throw UsageError{"location delete needs one CODE"};
  std::string code = FieldArg("code", args.positional[0], 8);
  LocationRecord l;
  // This read settles the not-found case and supplies the record for the JSON output.
  if (Read(code, &l) == PELMARIN_NOT_FOUND) {
    throw NoRecord("location", "code", ShownField(code));
  }
  // Made before the delete, so that a record JSON cannot show stays.
  std::string json = WantJson(args, ctx) ? RecordJson("location", LocationFields(), &l) : "";
  std::string key = code;
  if (location_delete_code(&key[0]) != PELMARIN_OK) {
    throw Unavailable("deleting location " + ShownField(code));
  }
  // An empty string marks plain output.
  if (!json.empty()) {
    std::fputs(json.c_str(), stdout);
    return kExitOk;
  }
  std::printf("deleted location %s\n", ShownField(code).c_str());
  return kExitOk;
}

int List(const Args& args, const Context& ctx) {
  ListRequest request;
  ReadListOptions(args, 8, true, &request);
  RequireFiles();
  DataSetTransaction snapshot(DataSetTransaction::kRead, "listing locations");
  // The flag follows the transaction's real state, not the request for one.
  request.check_count = snapshot.active();
  RequireStartRecord(request, "location", "code", [](char* key) {
    LocationRecord l;
    return location_read1by_code(key, &l);
  });
  std::vector<LocationRecord> locations = ListLocations(request);
  // Ends the snapshot before printing, so a slow reader of the output does not hold it open.
  snapshot.Commit();
  PrintEntries("location", LocationFields(), locations, WantJson(args, ctx));
  return kExitOk;
}

}  // namespace

const WalkedFile kLocationsFile = {"LOCATS2.DBF", "location",  2, true, 8,
                                   "code order",  "text order"};

// Starts no transaction itself; a caller that needs one consistent view opens it first, as List
// does. The last lambda returns the code also with --alt, because the start key is a code in both
// orders.
std::vector<LocationRecord> ListLocations(const ListRequest& request) {
  return ListAll<LocationRecord>(
      request, kLocationsFile,
      [&](int32_t mode, char* key, LocationRecord* out, int32_t count) {
        return location_list1(request.must_set, request.must_clear, mode, key, request.alt ? 1 : 0,
                              out, count);
      },
      [](const LocationRecord& e) { return e.code; });
}

const std::vector<Subcommand>& LocationCommands() {
  // Built on the first call, so other files can use the table without depending on initialisation
  // order.
  static const std::vector<Subcommand> subs = {
      {&kGet, Get}, {&kPut, Put}, {&kDelete, Delete}, {&kList, List}};
  return subs;
}

int RunLocation(const std::vector<std::string>& argv, const Context& ctx) {
  const std::vector<Subcommand>& subs = LocationCommands();
  return RunFamily("location", "Reads, writes, deletes and lists locations.", subs, argv, ctx);
}

}  // namespace pelmarin_cli
