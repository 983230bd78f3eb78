// pelmarin location get|put|delete|list
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "listing.h"
#include "pelmarin.h"
#include "records.h"

namespace pelmarin_cli {

namespace {

const CommandSpec kGet = {"location get", "location get CODE", "Shows one location.",
                          {{"json", nullptr, "print a JSON object"}}, nullptr};

std::vector<OptionSpec> PutOptions() {
  std::vector<OptionSpec> o = {{"old", "CODE",
                                "change the location stored under CODE (fields not given keep "
                                "their values)"}};
  for (const OptionSpec& f : FieldOptions(LocationFields())) o.push_back(f);
  o.push_back({"json", nullptr, "print the stored location as a JSON object"});
  return o;
}

const CommandSpec kPut = {
    "location put", "location put --code CODE [--old CODE] [--flags N] [--text TEXT]",
    "Adds a location, or with --old changes one (also its code).", PutOptions(),
    "Without --old, fields not given are blank. A value longer than its field is\n"
    "refused. Text is stored as the bytes given. Links of areas that name an old\n"
    "code are not changed."};

const CommandSpec kDelete = {"location delete", "location delete CODE",
                             "Deletes the location with this code (links that name it stay).",
                             {}, nullptr};

const CommandSpec kList = {
    "location list",
    "location list [--alt] [--last] [--after CODE | --before CODE] [--limit N]",
    "Lists locations in code order (or with --alt in text order).", ListOptions(true, "CODE"),
    "Records are printed in the order of the key, also when walking backwards.\n"
    "--after and --before name the start location by its code, also with --alt."};

std::string CodeArg(const std::string& text, const char* what) {
  std::string field(8, ' ');
  StoreFieldOrThrow(what, text, &field[0], 8);
  return field;
}

std::string Shown(const std::string& field) {
  return DisplayText(FieldText(field.data(), field.size()));
}

void PrintLocation(const LocationRecord& l, bool json) {
  if (json) {
    JsonWriter w;
    w.BeginObject();
    WriteFieldsJson(&w, LocationFields(), &l);
    w.EndObject();
    std::fputs(w.str().c_str(), stdout);
  } else {
    PrintRecord(LocationFields(), &l);
  }
}

// Reads a location; result 4 (blank code) is a usage error, 3 a failure.
int32_t Read(const std::string& code, LocationRecord* out) {
  std::string key = code;
  int32_t r = location_read1by_code(&key[0], out);
  if (r == PELMARIN_BAD_ARGUMENT) throw UsageError{"the location code is blank"};
  if (r == PELMARIN_UNAVAILABLE) throw Unavailable("reading location " + Shown(code));
  return r;
}

int Get(const Args& args, const Context& ctx) {
  if (args.positional.size() != 1) throw UsageError{"location get needs one CODE"};
  std::string code = CodeArg(args.positional[0], "code");
  LocationRecord l;
  if (Read(code, &l) == PELMARIN_NOT_FOUND) {
    throw CommandFailure{kExitNotFound, "no location with code '" + Shown(code) + "'"};
  }
  PrintLocation(l, WantJson(args, ctx));
  return kExitOk;
}

int Put(const Args& args, const Context& ctx) {
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  LocationRecord l;
  std::string old_code(8, ' ');
  if (const std::string* old = args.Value("old")) {
    old_code = CodeArg(*old, "--old");
    if (Read(old_code, &l) == PELMARIN_NOT_FOUND) {
      throw CommandFailure{kExitNotFound, "no location with code '" + Shown(old_code) + "'"};
    }
  } else {
    if (!args.Has("code")) throw UsageError{"location put needs --code (or --old to change one)"};
    std::memset(&l, ' ', sizeof l);
    l.flags = 0;
  }
  ApplyFieldOptions(LocationFields(), args, &l);
  std::string new_code(l.code, 8);
  int32_t r = location_write1_code(&old_code[0], &l);
  switch (r) {
    case PELMARIN_OK:
      break;
    case PELMARIN_BAD_ARGUMENT:
      if (FieldBlank(new_code.data(), 8)) throw UsageError{"the location code is blank"};
      throw CommandFailure{kExitNotFound, "no location with code '" + Shown(old_code) + "'"};
    case PELMARIN_DUPLICATE:
      throw CommandFailure{kExitRefused,
                           "code '" + Shown(new_code) + "' is already used by another location"};
    default:
      throw Unavailable("writing location " + Shown(new_code));
  }
  if (WantJson(args, ctx)) {
    LocationRecord stored;
    if (Read(new_code, &stored) == PELMARIN_OK) {
      PrintLocation(stored, true);
      return kExitOk;
    }
  }
  std::printf("stored location %s\n", Shown(new_code).c_str());
  return kExitOk;
}

int Delete(const Args& args, const Context&) {
  if (args.positional.size() != 1) throw UsageError{"location delete needs one CODE"};
  std::string code = CodeArg(args.positional[0], "code");
  LocationRecord l;
  if (Read(code, &l) == PELMARIN_NOT_FOUND) {
    throw CommandFailure{kExitNotFound, "no location with code '" + Shown(code) + "'"};
  }
  std::string key = code;
  if (location_delete_code(&key[0]) != PELMARIN_OK) {
    throw Unavailable("deleting location " + Shown(code));
  }
  std::printf("deleted location %s\n", Shown(code).c_str());
  return kExitOk;
}

int List(const Args& args, const Context& ctx) {
  ListRequest request;
  ReadListOptions(args, 8, true, &request);
  if (request.has_start) {
    LocationRecord l;
    std::string key = request.start_key;
    int32_t r = location_read1by_code(&key[0], &l);
    if (r == PELMARIN_NOT_FOUND || r == PELMARIN_BAD_ARGUMENT) {
      throw CommandFailure{kExitNotFound, "no location with code '" + Shown(request.start_key) +
                                              "' to start from"};
    }
    if (r != PELMARIN_OK) throw Unavailable("listing locations");
  }
  std::vector<LocationRecord> entries = ListLocations(request);
  if (WantJson(args, ctx)) {
    JsonWriter w;
    w.BeginArray();
    for (const LocationRecord& e : entries) {
      w.BeginObject(true);
      WriteFieldsJson(&w, LocationFields(), &e);
      w.EndObject();
    }
    w.EndArray();
    std::fputs(w.str().c_str(), stdout);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const LocationRecord& e : entries) rows.push_back(FieldCells(LocationFields(), &e));
  PrintTable(FieldHeader(LocationFields()), rows);
  return kExitOk;
}

}  // namespace

std::vector<LocationRecord> ListLocations(const ListRequest& request) {
  return ListAll<LocationRecord>(
      request, 8,
      [&](int32_t mode, char* key, LocationRecord* out, int32_t count) {
        return location_list1(request.must_set, request.must_clear, mode, key,
                              request.alt ? 1 : 0, out, count);
      },
      [](const LocationRecord& e) { return e.code; }, "locations");
}

int RunLocation(const std::vector<std::string>& argv, const Context& ctx) {
  static const std::vector<Subcommand> subs = {
      {&kGet, Get}, {&kPut, Put}, {&kDelete, Delete}, {&kList, List}};
  return RunFamily("location", "Reads, writes, deletes and lists locations.", subs, argv, ctx);
}

}  // namespace pelmarin_cli
