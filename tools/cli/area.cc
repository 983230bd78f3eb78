// pelmarin area get|put|delete|list|links|set-links|has
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "listing.h"
#include "pelmarin.h"
#include "record_file.h"
#include "records.h"
#include "transaction.h"

namespace pelmarin_cli {

namespace {

const CommandSpec kGet = {"area get",
                          "area get --unique N | --name NAME",
                          "Shows one area, found by its number or by its name.",
                          {{"unique", "N", "the area number"},
                           {"name", "NAME", "the area name"},
                           {"json", nullptr, "print a JSON object"}},
                          nullptr};

const CommandSpec kPut = {
    "area put",
    "area put [--unique N] --name NAME [--text TEXT]",
    "Creates an area (the library gives it its number), or with --unique changes\n"
    "the name and text of area N.",
    {{"unique", "N", "change the area with this number (fields not given keep their values)"},
     {"name", "NAME", "name, at most 20 bytes; no other area may have it"},
     {"text", "TEXT", "text, at most 60 bytes"},
     {"json", nullptr, "print the stored area as a JSON object"}},
    "Exit status 1 when --unique names no area, 4 when the name is used by\n"
    "another area."};

const CommandSpec kDelete = {
    "area delete", "area delete N", "Deletes area N and its links.", {}, nullptr};

// Puts --links ahead of the shared listing options. List handles the two parts separately:
// ReadListOptions takes the shared ones and List looks up --links itself.
std::vector<OptionSpec> AreaListOptions() {
  std::vector<OptionSpec> o = ListOptions(false, "NAME");
  o.insert(o.begin(), {"links", nullptr, "also show each area's links"});
  return o;
}

// The option list comes from a function call, so this object is filled in during static
// initialization. AreaListOptions must therefore not rely on run-time initialized globals of other
// source files, whose order is not fixed.
const CommandSpec kList = {
    "area list", "area list [--last] [--after NAME | --before NAME] [--limit N] [--links]",
    "Lists areas in name order.", AreaListOptions(),
    "Records are printed in name order, also when walking backwards."};

const CommandSpec kLinks = {"area links",
                            "area links N",
                            "Shows the location codes that area N links, in code order.",
                            {{"json", nullptr, "print a JSON array"}},
                            nullptr};

const CommandSpec kSetLinks = {
    "area set-links",
    "area set-links N [CODE[=VALUE]]...",
    "Replaces every link of area N by the codes given (none: removes them all).",
    {},
    "VALUE is a number from 0 to 65535 (default 0); a code with '=' in it is\n"
    "written CODE=VALUE. Exit status 1, storing nothing, when there is no area N.\n"
    "Links to a location that does not exist are stored (a warning says so)."};

const CommandSpec kHas = {"area has",
                          "area has N CODE",
                          "Tells whether area N links the location code (exit status 0 or 1).",
                          {},
                          nullptr};

// Checks only that the argument at index is there, not that nothing follows it. Commands with a
// fixed number of arguments test the count before calling; set-links takes a variable number and
// relies on this test alone. The command text is used just for the message.
int32_t NumberArg(const Args& args, std::size_t index, const char* command) {
  if (args.positional.size() <= index) {
    throw UsageError{std::string(command) + " needs an area number"};
  }
  return AreaNumberValue("N", args.positional[index]);
}

// Reads area N; returns the library's result, throwing for 3.
int32_t ReadByNumber(int32_t unique, AreaRecord* out) {
  int32_t r = area_read1by_unique(unique, out);
  // Other results go back to the caller, and the callers here take anything but PELMARIN_OK to
  // mean that there is no such area.
  if (r == PELMARIN_UNAVAILABLE) throw Unavailable("reading area " + std::to_string(unique));
  return r;
}

CommandFailure NoArea(int32_t unique) {
  return CommandFailure{kExitNotFound, "no area with number " + std::to_string(unique)};
}

// NoArea, telling also of links left under the number by an area removed
// behind the library, and how they go.
CommandFailure NoAreaWithLeftovers(int32_t unique) {
  CommandFailure failure = NoArea(unique);
  // AreaLinks can throw a CommandFailure of its own. That failure then reaches the user in place
  // of the "no area" message being built here.
  std::size_t left = AreaLinks(unique).size();
  if (left > 0) {
    failure.message += " (" + std::to_string(left) + " link" + (left == 1 ? "" : "s") +
                       " left under it; 'pelmarin area delete " + std::to_string(unique) +
                       "' removes them)";
  }
  return failure;
}

std::string LinkText(const AreaLocationEntry& e) {
  std::string s = ShownField(e.code, 8);
  // Value 0 is left out because it is what set-links assumes when no value is given: LOC1 with
  // value 7 becomes "LOC1=7", with value 0 just "LOC1".
  if (e.value != 0) s += "=" + std::to_string(e.value);
  return s;
}

// Writes a bare array at the writer's current position. Links and SetLinks use it as the whole
// document, while List calls it right after the "links" key inside an area's object.
void WriteLinksJson(JsonWriter* w, int32_t unique, const std::vector<AreaLocationEntry>& links) {
  const std::string name = "link of area " + std::to_string(unique);
  w->BeginArray();
  for (const AreaLocationEntry& e : links) {
    w->BeginObject(true);
    w->Key("code");
    w->String(JsonFieldText(e.code, 8, name, "code"));
    w->Key("value");
    w->Number(e.value);
    w->EndObject();
  }
  w->EndArray();
}

int Get(const Args& args, const Context& ctx) {
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  const std::string* number = args.Value("unique");
  const std::string* name = args.Value("name");
  // The two tests are equal both when neither option is given and when both are, so this one
  // comparison demands exactly one of them.
  if ((number == nullptr) == (name == nullptr)) {
    throw UsageError{"area get needs either --unique N or --name NAME"};
  }
  AreaRecord a;
  if (number != nullptr) {
    int32_t unique = AreaNumberValue("--unique", *number);
    if (ReadByNumber(unique, &a) != PELMARIN_OK) throw NoArea(unique);
  } else {
    std::string key = FieldArg("name", *name, 20);
    // Taken before the lookup, which gets a writable pointer to key, so that the messages below
    // show the name as it was asked for.
    std::string shown = ShownField(key);
    int32_t r = area_read1by_name(&key[0], &a);
    if (r == PELMARIN_BAD_ARGUMENT) throw UsageError{"the area name is blank"};
    if (r == PELMARIN_NOT_FOUND) throw NoRecord("area", "name", shown);
    if (r != PELMARIN_OK) throw Unavailable("reading area " + shown);
  }
  PrintRecord("area", AreaFields(), &a, WantJson(args, ctx));
  return kExitOk;
}

int Put(const Args& args, const Context& ctx) {
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  AreaRecord a;
  int32_t unique = 0;
  if (const std::string* number = args.Value("unique")) {
    unique = AreaNumberValue("--unique", *number);
    // Loading the stored record first is what lets options that are not given keep their values:
    // the fields given are laid over it below.
    if (ReadByNumber(unique, &a) != PELMARIN_OK) throw NoArea(unique);
  } else {
    if (!args.Has("name")) throw UsageError{"area put needs --name (or --unique to change one)"};
    std::memset(&a, ' ', sizeof a);
    // The space fill leaves fields that are not given blank, but it also puts 0x20202020 into the
    // number. It must go back to 0, which asks area_write1 for a new area.
    a.unique = 0;
  }
  if (const std::string* name = args.Value("name")) StoreFieldOrThrow("name", *name, a.name, 20);
  if (const std::string* text = args.Value("text")) StoreFieldOrThrow("text", *text, a.text, 60);
  std::string name(a.name, 20);
  // Tested after the options are laid over the record, so it covers a name typed now as well as
  // the name already stored in an area being changed.
  if (FieldBlank(a.name, 20)) throw UsageError{"the area name is blank"};
  // Names are a unique key: tell a taken name in words rather than by the
  // failed write's notice.
  AreaRecord other;
  std::string key = name;
  int32_t found = area_read1by_name(&key[0], &other);
  if (found == PELMARIN_UNAVAILABLE) throw Unavailable("reading area " + ShownField(name));
  // An area may keep its own name: changing only the text of area 3 finds area 3 itself, which is
  // no clash. The lookup and the write are separate calls, so a name taken in between is still
  // left for area_write1 to refuse.
  if (found == PELMARIN_OK && other.unique != unique) {
    throw CommandFailure{kExitRefused, "name '" + ShownField(name) + "' is already used by area " +
                                           std::to_string(other.unique)};
  }
  int32_t r = area_write1(&a);
  // A blank name was ruled out above, so a bad argument is taken to mean that the area went away
  // after it was read.
  if (r == PELMARIN_BAD_ARGUMENT) throw NoArea(unique);
  if (r != PELMARIN_OK) throw Unavailable("writing area " + ShownField(name));
  if (WantJson(args, ctx)) {
    AreaRecord stored;
    // Reads the record back so that the JSON shows what was stored. For a new area, a.unique now
    // holds the number set by area_write1. If the record is gone by now, the plain line below is
    // printed instead.
    if (ReadByNumber(a.unique, &stored) == PELMARIN_OK) {
      PrintRecord("area", AreaFields(), &stored, true);
      return kExitOk;
    }
  }
  std::printf("%s area %d %s\n", unique == 0 ? "created" : "stored", static_cast<int>(a.unique),
              ShownField(name).c_str());
  return kExitOk;
}

int Delete(const Args& args, const Context& ctx) {
  if (args.positional.size() != 1) throw UsageError{"area delete needs one area number"};
  int32_t unique = NumberArg(args, 0, "area delete");
  AreaRecord a;
  int32_t found = ReadByNumber(unique, &a);
  // Made before the delete, so that a record JSON cannot show stays.
  std::string json;
  if (found == PELMARIN_OK && WantJson(args, ctx)) json = RecordJson("area", AreaFields(), &a);
  // Also called when there is no such area: it removes links left under the
  // number.
  if (area_delete_unique(unique) != PELMARIN_OK) {
    throw Unavailable("deleting area " + std::to_string(unique));
  }
  // Reported only after the delete call, so the command still ends as "not found" when all it did
  // was clear leftover links.
  if (found != PELMARIN_OK) throw NoArea(unique);
  // A non-empty text also serves as the sign that JSON was asked for. The plain line below uses
  // the copy in a, read while the area still existed.
  if (!json.empty()) {
    std::fputs(json.c_str(), stdout);
    return kExitOk;
  }
  std::printf("deleted area %d %s\n", static_cast<int>(unique), ShownField(a.name, 20).c_str());
  return kExitOk;
}

int List(const Args& args, const Context& ctx) {
  ListRequest request;
  ReadListOptions(args, 20, false, &request);
  RequireFiles();
  // One read transaction spans the walk over the areas and the reading of their links, so that
  // both belong to the same state of the data set.
  DataSetTransaction snapshot(DataSetTransaction::kRead, "listing areas");
  request.check_count = snapshot.active();
  RequireStartRecord(request, "area", "name", [](char* key) {
    AreaRecord a;
    return area_read1by_name(key, &a);
  });
  bool links = args.Has("links");
  std::vector<AreaRecord> areas = ListAreas(request);
  std::vector<std::vector<AreaLocationEntry>> area_links;
  for (const AreaRecord& a : areas) {
    // An empty list is pushed even without --links, which keeps area_links[i] matched to areas[i]
    // in the loops below.
    area_links.push_back(links ? AreaLinks(a.unique) : std::vector<AreaLocationEntry>());
  }
  // Everything needed is in memory by now, so formatting and printing do not keep the transaction
  // open.
  snapshot.Commit();
  if (WantJson(args, ctx)) {
    JsonWriter w;
    w.BeginArray();
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const AreaRecord& a = areas[i];
      w.BeginObject(!links);
      WriteFieldsJson(&w, "area", AreaFields(), &a);
      if (links) {
        w.Key("links");
        WriteLinksJson(&w, a.unique, area_links[i]);
      }
      w.EndObject();
    }
    w.EndArray();
    std::fputs(w.str().c_str(), stdout);
    return kExitOk;
  }
  std::vector<std::string> header = FieldHeader(AreaFields());
  // The header and each row gain the extra cell under the same condition, so their column counts
  // stay equal. A cell reads like "LOC1=7 LOC2".
  if (links) header.push_back("links");
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    std::vector<std::string> row = FieldCells(AreaFields(), &areas[i]);
    if (links) {
      std::string cell;
      for (const AreaLocationEntry& e : area_links[i]) {
        if (!cell.empty()) cell += " ";
        cell += LinkText(e);
      }
      row.push_back(cell);
    }
    rows.push_back(row);
  }
  PrintTable(header, rows);
  return kExitOk;
}

int Links(const Args& args, const Context& ctx) {
  if (args.positional.size() != 1) throw UsageError{"area links needs one area number"};
  int32_t unique = NumberArg(args, 0, "area links");
  AreaRecord a;
  // Without this check, links left under a removed area's number would be listed as if the area
  // were still there.
  if (ReadByNumber(unique, &a) != PELMARIN_OK) throw NoAreaWithLeftovers(unique);
  std::vector<AreaLocationEntry> links = AreaLinks(unique);
  if (WantJson(args, ctx)) {
    JsonWriter w;
    WriteLinksJson(&w, unique, links);
    std::fputs(w.str().c_str(), stdout);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const AreaLocationEntry& e : links) {
    rows.push_back({ShownField(e.code, 8), std::to_string(e.value)});
  }
  PrintTable({"code", "value"}, rows);
  return kExitOk;
}

int SetLinks(const Args& args, const Context& ctx) {
  int32_t unique = NumberArg(args, 0, "area set-links");
  std::vector<AreaLocationEntry> entries;
  // Every argument is parsed before the area is read or anything is stored, so a usage error in
  // the last one leaves the existing links as they were.
  for (std::size_t i = 1; i < args.positional.size(); ++i) {
    const std::string& arg = args.positional[i];
    std::string code = arg;
    uint16_t value = 0;
    // Splits at the last '=', so "A=B=5" is code "A=B" with value 5. In "A=B" the code is "A" and
    // "B" goes to FlagsValue as its value. For "=5" the code is empty and is refused as blank
    // below.
    std::size_t eq = arg.rfind('=');
    if (eq != std::string::npos) {
      code = arg.substr(0, eq);
      value = FlagsValue("the value of link '" + DisplayText(code) + "'", arg.substr(eq + 1));
    }
    AreaLocationEntry e;
    std::string field = FieldArg("code", code, 8);
    if (FieldBlank(field.data(), 8)) throw UsageError{"a link code is blank"};
    for (const AreaLocationEntry& other : entries) {
      // Letter case is ignored, so "loc1" and "LOC1" count as the same code given twice.
      if (strncasecmp(other.code, field.data(), 8) == 0) {
        throw UsageError{"code '" + ShownField(field) + "' is given twice"};
      }
    }
    std::memcpy(e.code, field.data(), 8);
    e.value = value;
    entries.push_back(e);
  }
  AreaRecord a;
  if (ReadByNumber(unique, &a) != PELMARIN_OK) throw NoAreaWithLeftovers(unique);
  for (const AreaLocationEntry& e : entries) {
    LocationRecord l;
    char key[8];
    // The lookup gets a scratch copy, so the entry that will be stored stays out of its reach.
    std::memcpy(key, e.code, 8);
    // The lookup serves only the warning. Any other result, a failed read included, passes
    // silently and does not stop the links from being stored.
    if (location_read1by_code(key, &l) == PELMARIN_NOT_FOUND) {
      std::fprintf(stderr, "pelmarin: warning: no location with code '%s'\n",
                   ShownField(e.code, 8).c_str());
    }
  }
  // With no codes the call passes a null pointer and a count of 0, which removes all links; data()
  // of an empty vector need not be null.
  int32_t r = area_set_locations(unique, entries.empty() ? nullptr : entries.data(),
                                 static_cast<int32_t>(entries.size()));
  if (r != PELMARIN_OK) throw Unavailable("storing the links of area " + std::to_string(unique));
  if (WantJson(args, ctx)) {
    JsonWriter w;
    // The JSON shows the links as read back from the data set, whereas the plain line below counts
    // the arguments given.
    WriteLinksJson(&w, unique, AreaLinks(unique));
    std::fputs(w.str().c_str(), stdout);
    return kExitOk;
  }
  std::printf("area %d links %zu location%s\n", static_cast<int>(unique), entries.size(),
              entries.size() == 1 ? "" : "s");
  return kExitOk;
}

int Has(const Args& args, const Context& ctx) {
  if (args.positional.size() != 2) throw UsageError{"area has needs an area number and a CODE"};
  int32_t unique = NumberArg(args, 0, "area has");
  std::string code = FieldArg("code", args.positional[1], 8);
  // The area record itself is not read here, so the answer rests on area_check_location alone.
  int32_t r = area_check_location(unique, code.data());
  // Both answers produce a document. For a code that is not linked, "linked": false is printed
  // first and the switch below still throws, so the exit status tells the same. A blank code or a
  // failed read prints no JSON.
  if (WantJson(args, ctx) && (r == PELMARIN_OK || r == PELMARIN_NOT_FOUND)) {
    JsonWriter w;
    w.BeginObject(true);
    w.Key("area");
    w.Number(unique);
    w.Key("code");
    w.String(JsonFieldText(code.data(), 8, "area " + std::to_string(unique), "code"));
    w.Key("linked");
    w.Bool(r == PELMARIN_OK);
    w.EndObject();
    std::fputs(w.str().c_str(), stdout);
  }
  switch (r) {
    case PELMARIN_OK:
      if (!WantJson(args, ctx)) {
        std::printf("area %d links %s\n", static_cast<int>(unique), ShownField(code).c_str());
      }
      return kExitOk;
    case PELMARIN_NOT_FOUND:
      throw CommandFailure{kExitNotFound, "area " + std::to_string(unique) + " does not link '" +
                                              ShownField(code) + "'"};
    case PELMARIN_BAD_ARGUMENT:
      throw UsageError{"the location code is blank"};
    default:
      throw Unavailable("reading the links of area " + std::to_string(unique));
  }
}

}  // namespace

const WalkedFile kAreasFile = {"AREA.DBF", "area", -1, false, 20, "name order", nullptr};

std::vector<AreaRecord> ListAreas(const ListRequest& request) {
  return ListAll<AreaRecord>(
      request, kAreasFile,
      [](int32_t mode, char* key, AreaRecord* out, int32_t count) {
        // The key comes second here but follows the mode in the same way as in the walk's own
        // call; the other lambda returns a pointer into the record it is given, valid only as long
        // as that record.
        return area_list1(mode, key, out, count);
      },
      [](const AreaRecord& e) { return e.name; });
}

namespace {

// The library ends an area's links at the first link of another area, at the
// end of the file, or where it cannot read on: the record manager tells
// which, from the last link read.
void CheckLinksEnd(int32_t unique, const std::vector<AreaLocationEntry>& links) {
  RecordFile f("AREALOC.DBF");
  int32_t status = f.Open();
  // The key is the area number's 4 bytes as they lie in memory, followed by the 8-byte code. With
  // no links the code stays zero, so the search starts at the lowest code under this number.
  unsigned char key[12] = {};
  std::memcpy(key, &unique, 4);
  if (!links.empty()) std::memcpy(key + 4, links.back().code, 8);
  const std::string place = links.empty()
                                ? std::string("at its first link")
                                : "after its link to '" + ShownField(links.back().code, 8) + "'";
  // This lands on the first record with the last link's code, not necessarily on the last link
  // itself, since several links can share a code. The loop below steps over them.
  if (status == PELMARIN_STATUS_OK) status = f.Get(PELMARIN_OP_GET_GREATER_OR_EQUAL, 0, key);
  // Past the last link read (equal codes of one area keep their order).
  for (std::size_t same = 0; !links.empty() && status == PELMARIN_STATUS_OK;) {
    int32_t area;
    std::memcpy(&area, f.record(), 4);
    if (area != unique ||
        strncasecmp(reinterpret_cast<const char*>(f.record()) + 4, links.back().code, 8) != 0) {
      break;
    }
    ++same;
    // Counts how many of the links read carry the last code. For links A, B, B it is 2: two B
    // records are stepped over, and a third makes same 3 and ends the loop while still on a record
    // of this area, which is reported below as an unread link.
    std::size_t wanted = 0;
    for (const AreaLocationEntry& e : links) {
      if (strncasecmp(e.code, links.back().code, 8) == 0) ++wanted;
    }
    if (same > wanted) break;
    status = f.Get(PELMARIN_OP_GET_NEXT, 0);
  }
  // The file now stands on the first record beyond the links read. One of another area proves the
  // list complete; one of the same area means that reading stopped early.
  if (status == PELMARIN_STATUS_OK) {
    int32_t area;
    std::memcpy(&area, f.record(), 4);
    if (area != unique) return;
    throw CommandFailure{kExitUnavailable,
                         "reading the links of area " + std::to_string(unique) + " stopped " +
                             place + ", but AREALOC.DBF holds more; 'pelmarin check' tells more"};
  }
  if (status == PELMARIN_STATUS_END_OF_FILE) return;
  // A failed Open also ends here, because its status skips the search and the loop.
  throw CommandFailure{kExitUnavailable,
                       "reading the links of area " + std::to_string(unique) + " stopped " + place +
                           ": AREALOC.DBF cannot be read past it: " + StatusText(status) +
                           "; 'pelmarin check' tells more"};
}

}  // namespace

std::vector<AreaLocationEntry> AreaLinks(int32_t unique) {
  std::vector<AreaLocationEntry> links;
  // The buffer doubles until at least one entry stays unfilled, as a full one cannot show whether
  // more links follow. Exactly 64 links fill the first buffer, so they are read again into 128
  // entries, where 64 remain empty.
  for (std::size_t count = 64;; count *= 2) {
    links.assign(count, AreaLocationEntry());
    // The first entry still empty marks the end of the links, so each must start out as zero
    // bytes.
    std::memset(links.data(), 0, count * sizeof(AreaLocationEntry));
    int32_t r = area_get_locations(unique, links.data(), static_cast<int32_t>(count));
    if (r == PELMARIN_UNAVAILABLE) {
      throw Unavailable("reading the links of area " + std::to_string(unique));
    }
    std::size_t filled = 0;
    while (filled < count && EntryFilled(&links[filled], sizeof(AreaLocationEntry))) ++filled;
    if (filled < count) {
      // The cut must come before the check, which takes the last element as the last link read.
      links.resize(filled);
      CheckLinksEnd(unique, links);
      return links;
    }
  }
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Subcommand>& AreaCommands() {
  static const std::vector<Subcommand> subs = {
      {&kGet, Get},     {&kPut, Put},           {&kDelete, Delete}, {&kList, List},
      {&kLinks, Links}, {&kSetLinks, SetLinks}, {&kHas, Has}};
  return subs;
}

int RunArea(const std::vector<std::string>& argv, const Context& ctx) {
  const std::vector<Subcommand>& subs = AreaCommands();
  return RunFamily("area", "Reads, writes, deletes and lists areas and their links.", subs, argv,
                   ctx);
}

}  // namespace pelmarin_cli
