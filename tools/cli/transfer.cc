// pelmarin export and import: every record of a data directory as one JSON
// document, and back.
//
//   {
//     "pelmarin_export": 1,
//     "doctors": [ {DoctorRecord fields} ... ],          code order
//     "locations": [ {LocationRecord fields} ... ],      code order
//     "areas": [ {unique, name, text, "links": [ {code, value} ... ]} ... ]   name order
//   }
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli.h"
#include "json.h"
#include "listing.h"
#include "pelmarin.h"
#include "records.h"

namespace pelmarin_cli {

namespace {

// Copies a data directory to one JSON document and loads such a document back. Export builds the
// whole text in memory from the listings and writes it only once every read has succeeded. Import
// checks the overall shape of the document before it touches the record files, then passes
// locations, doctors and areas one by one to an Importer. The Importer reports a record it cannot
// write and carries on, and its flags and counts decide the exit status at the end.
const CommandSpec kExportSpec = {
    "export",
    "export [--out FILE]",
    "Writes every doctor (with its id and tagged fields), location and area (with\n"
    "its links) as one JSON document.",
    {{"out", "FILE", "write the document to FILE instead of standard output"}},
    "Text fields are strings without their padding; valid UTF-8 is written as it\n"
    "stands, any other byte as \\u00XX (which import reads back as that byte)."};

const CommandSpec kImportSpec = {
    "import",
    "import FILE",
    "Loads a document written by export (FILE '-' reads standard input) through\n"
    "the library's write functions. A record that cannot be written is reported\n"
    "and the rest are still loaded.",
    {{"replace", nullptr, "change records whose code or area name exists already"}},
    "Areas keep their numbers where the data directory can give them (an empty\n"
    "one can); otherwise a message tells the new number. Exit status 4 when some\n"
    "records were not imported, 3 when the record files are unavailable."};

// Fails with result 3 at once when the files cannot be opened.
void RequireFiles() {
  // A one-entry listing from a blank key, made only for its status. The entry is not used, and any
  // result other than unavailable passes, so an empty directory is accepted.
  LocationRecord one;
  char key[8];
  std::memset(key, ' ', sizeof key);
  if (location_list1(0, 0, PELMARIN_LIST_FIRST, key, 0, &one, 1) == PELMARIN_UNAVAILABLE) {
    throw Unavailable("opening the record files");
  }
}

}  // namespace

int RunExport(const std::vector<std::string>& argv, const Context&) {
  Args args;
  if (!ParseArgs(kExportSpec, argv, &args)) return kExitOk;
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  RequireFiles();
  ListRequest all;
  JsonWriter w;
  w.BeginObject();
  w.Key("pelmarin_export");
  w.Number(1);

  w.Key("doctors");
  w.BeginArray();
  for (const DoctorListEntry& e : ListDoctors(all)) {
    DoctorRecord d;
    char key[8];
    // The listing holds shorter entries, so the full record is read by its code. The read gets a
    // copy of the key, which leaves e.code as it was for the message.
    std::memcpy(key, e.code, 8);
    int32_t r = doctor_read1by_code(key, &d);
    if (r == PELMARIN_NOT_FOUND) continue;  // deleted since the listing
    if (r != PELMARIN_OK) throw Unavailable("reading doctor " + ShownField(e.code, 8));
    w.BeginObject();
    WriteFieldsJson(&w, DoctorFields(), &d);
    w.EndObject();
  }
  w.EndArray();

  w.Key("locations");
  w.BeginArray();
  for (const LocationRecord& l : ListLocations(all)) {
    w.BeginObject(true);
    WriteFieldsJson(&w, LocationFields(), &l);
    w.EndObject();
  }
  w.EndArray();

  w.Key("areas");
  w.BeginArray();
  for (const AreaRecord& a : ListAreas(all)) {
    w.BeginObject();
    WriteFieldsJson(&w, AreaFields(), &a);
    w.Key("links");
    w.BeginArray();
    // Links are not part of the area record, so they are fetched by the area's number and nested
    // in its object.
    for (const AreaLocationEntry& link : AreaLinks(a.unique)) {
      w.BeginObject(true);
      w.Key("code");
      w.String(FieldText(link.code, 8));
      w.Key("value");
      w.Number(link.value);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();

  if (const std::string* out = args.Value("out")) {
    // The document goes to a neighbouring file first, so a file already at the target path keeps
    // its content until the rename. The suffix keeps both names in one directory, as rename may
    // not work across file systems.
    std::string tmp = *out + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
      throw CommandFailure{kExitUnavailable, "cannot write " + *out + ": " + std::strerror(errno)};
    }
    bool ok = std::fwrite(w.str().data(), 1, w.str().size(), f) == w.str().size();
    // The close stands first in the expression so that it happens even after a short write. Its
    // result counts too, because buffered data may fail to reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), out->c_str()) != 0) {
      std::remove(tmp.c_str());
      throw CommandFailure{kExitUnavailable, "cannot write " + *out};
    }
  } else {
    std::fwrite(w.str().data(), 1, w.str().size(), stdout);
  }
  return kExitOk;
}

namespace {

// Holds the outcome of one import run. The record methods return nothing: failures are printed and
// remembered in the flags, successes raise the counters, and Finish turns both into the summary
// and the exit status.
class Importer {
 public:
  explicit Importer(bool replace) : replace_(replace) {}

  void Doctor(std::size_t index, const JsonValue& v);
  void Location(std::size_t index, const JsonValue& v);
  void Area(const JsonValue& v);

  // The arguments are how many records the document held, against those written. Unavailable files
  // outrank refused records in the exit status.
  int Finish(std::size_t doctors, std::size_t locations, std::size_t areas) const {
    std::fprintf(stderr,
                 "pelmarin: imported %zu of %zu doctors, %zu of %zu locations, "
                 "%zu of %zu areas\n",
                 doctors_, doctors, locations_, locations, areas_, areas);
    if (unavailable_) return kExitUnavailable;
    return failed_ ? kExitRefused : kExitOk;
  }

 private:
  void Report(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "pelmarin: %s not imported: %s\n", what.c_str(), why.c_str());
    failed_ = true;
  }
  template <typename Record>
  void WriteCoded(const char* kind, const std::string& what, const Record& record,
                  int32_t (*write)(char*, Record*), std::size_t* count);
  // Sets both flags, since Report marks the failure as well. The run is not stopped; the remaining
  // records are still tried.
  void ReportUnavailable(const std::string& what) {
    Report(what, Unavailable("writing it").message);
    unavailable_ = true;
  }

  bool replace_;
  bool failed_ = false;
  bool unavailable_ = false;
  std::size_t doctors_ = 0, locations_ = 0, areas_ = 0;
};

// "doctor #3 'AB12' (line 40)"; index -1 leaves out the running number.
std::string Label(const char* kind, long index, const JsonValue& v, const char* key) {
  std::string label = kind;
  // Indexes start at 0 and the printed numbers at 1, so index 2 reads "#3".
  if (index >= 0) label += " #" + std::to_string(index + 1);
  // The label is made before the value is checked, so v may be a number or a string here and k may
  // hold something other than text.
  const JsonValue* k = v.is_object() ? v.Find(key) : nullptr;
  if (k != nullptr && k->is_string()) label += " '" + DisplayText(k->string()) + "'";
  return label + " (line " + std::to_string(v.line()) + ")";
}

// Writes a doctor or location as a new record, or with --replace over the
// one that holds its code; counts it, or reports why it was not written.
template <typename Record>
void Importer::WriteCoded(const char* kind, const std::string& what, const Record& record,
                          int32_t (*write)(char*, Record*), std::size_t* count) {
  if (FieldBlank(record.code, 8)) return Report(what, "the code is blank");
  char old_code[8];
  // A blank old code asks for a new record. The first attempt is made this way even with replace,
  // so that codes not yet in the file are added.
  std::memset(old_code, ' ', 8);
  Record copy = record;
  int32_t r = write(old_code, &copy);
  // The code is taken and may be overwritten, so the second attempt names it as the record to
  // change. The copy is made afresh because the first call was given a writable record and may
  // have altered it.
  if (r == PELMARIN_DUPLICATE && replace_) {
    std::memcpy(old_code, record.code, 8);
    copy = record;
    r = write(old_code, &copy);
  }
  switch (r) {
    case PELMARIN_OK:
      ++*count;
      return;
    case PELMARIN_DUPLICATE:
      return Report(what, std::string("the code is already used by another ") + kind);
    case PELMARIN_BAD_ARGUMENT:  // with --replace: removed since the first write
      return Report(what, std::string("no ") + kind + " with this code to replace");
    default:
      return ReportUnavailable(what);
  }
}

void Importer::Doctor(std::size_t index, const JsonValue& v) {
  std::string what = Label("doctor", static_cast<long>(index), v, "code");
  DoctorRecord d;
  // Text fields start as spaces, the padding of this format, and the numbers are then set to 0. A
  // field the document leaves out keeps these values, so with replace it is written blank and does
  // not keep its old content.
  std::memset(&d, ' ', sizeof d);
  d.flags = 0;
  d.trailing = 0;
  // No extra names are passed, so an unknown member makes the whole record fail.
  std::string why = ApplyFieldsJson(DoctorFields(), v, &d);
  if (!why.empty()) return Report(what, why);
  WriteCoded("doctor", what, d, doctor_write1_code, &doctors_);
}

void Importer::Location(std::size_t index, const JsonValue& v) {
  std::string what = Label("location", static_cast<long>(index), v, "code");
  LocationRecord l;
  // Same start as for a doctor: blank text and zero flags wherever the document has no member.
  std::memset(&l, ' ', sizeof l);
  l.flags = 0;
  std::string why = ApplyFieldsJson(LocationFields(), v, &l);
  if (!why.empty()) return Report(what, why);
  WriteCoded("location", what, l, location_write1_code, &locations_);
}

// Reads the links of an area object into entries; returns what is wrong.
std::string ReadLinks(const JsonValue& v, std::vector<AreaLocationEntry>* entries) {
  const JsonValue* links = v.Find("links");
  // An area without this member is valid and simply has no links.
  if (links == nullptr) return std::string();
  if (!links->is_array()) return "links must be an array";
  for (const JsonValue& link : links->array()) {
    AreaLocationEntry e;
    std::memset(e.code, ' ', 8);
    e.value = 0;
    // Descriptions of the two link members, so that links go through the same conversion and range
    // checks as the records. The widths, 8 and 2 bytes, must match AreaLocationEntry.
    static const FieldList fields = {
        FieldDesc{"code", offsetof(AreaLocationEntry, code), 8, FieldDesc::kText},
        FieldDesc{"value", offsetof(AreaLocationEntry, value), 2, FieldDesc::kValue}};
    std::string why = ApplyFieldsJson(fields, link, &e);
    if (!why.empty()) return "link (line " + std::to_string(link.line()) + "): " + why;
    if (FieldBlank(e.code, 8)) return "a link code is blank";
    entries->push_back(e);
  }
  return std::string();
}

// Checks the area and its links completely before the first write, so a malformed link leaves the
// files as they were. It then looks the name up, writes the area, tries to reach the number in the
// document and stores the links last, under the number the area ended up with.
void Importer::Area(const JsonValue& v) {
  std::string what = Label("area", -1, v, "name");  // sorted: no running number
  AreaRecord a;
  std::memset(&a, ' ', sizeof a);
  a.unique = 0;
  // "links" is named as an extra member because it is no field of the record; ReadLinks handles it
  // below.
  std::string why = ApplyFieldsJson(AreaFields(), v, &a, {"links"});
  if (!why.empty()) return Report(what, why);
  std::vector<AreaLocationEntry> links;
  why = ReadLinks(v, &links);
  if (!why.empty()) return Report(what, why);
  if (FieldBlank(a.name, 20)) return Report(what, "the name is blank");
  // The number from the document is set aside here because a.unique is about to be overwritten. It
  // is 0 when the document gives none.
  int32_t wanted = a.unique;

  AreaRecord existing;
  char key[20];
  std::memcpy(key, a.name, 20);
  int32_t found = area_read1by_name(key, &existing);
  if (found == PELMARIN_UNAVAILABLE) return ReportUnavailable(what);
  if (found == PELMARIN_OK && !replace_) {
    return Report(what, "the name is already used by area " + std::to_string(existing.unique));
  }
  // An area is matched by name, not by number: an existing one is changed under the number it has,
  // and 0 asks the library for a new one.
  a.unique = found == PELMARIN_OK ? existing.unique : 0;
  AreaRecord written = a;
  int32_t r = area_write1(&written);
  if (r == PELMARIN_BAD_ARGUMENT) {  // with --replace: removed since the lookup
    return Report(what, "no area with number " + std::to_string(a.unique) + " to replace");
  }
  if (r != PELMARIN_OK) return ReportUnavailable(what);
  // The library numbers new areas above every number the file has given.
  // Give up numbers below the one the document holds, so that an import into
  // an empty directory keeps the numbers. A number whose links are left from
  // a removed area is not given up, so those links stay as they are.
  for (int tries = 0; found != PELMARIN_OK && wanted > written.unique && tries < 10000; ++tries) {
    AreaLocationEntry probe;
    // One entry is enough to tell: a code that is not blank means links are stored under this
    // number, and the loop then keeps the number it has.
    if (area_get_locations(written.unique, &probe, 1) != PELMARIN_OK ||
        !FieldBlank(probe.code, 8)) {
      break;
    }
    if (area_delete_unique(written.unique) != PELMARIN_OK) return ReportUnavailable(what);
    // Starts again from the prepared record with number 0. If the first write gave 1 and the
    // document says 4, and numbers rise by one, three rounds give 2, 3 and 4.
    written = a;
    written.unique = 0;
    if (area_write1(&written) != PELMARIN_OK) return ReportUnavailable(what);
  }
  // Also reached with replace, when the existing area has another number than the document.
  // Nothing is said when the document gave none.
  if (wanted != 0 && written.unique != wanted) {
    std::fprintf(stderr, "pelmarin: %s is number %d now (%d in the document)\n", what.c_str(),
                 static_cast<int>(written.unique), static_cast<int>(wanted));
  }
  // An empty vector is passed as a null pointer with count 0, so the call is made for an area
  // without links too.
  r = area_set_locations(written.unique, links.empty() ? nullptr : links.data(),
                         static_cast<int32_t>(links.size()));
  if (r != PELMARIN_OK) {
    // The area record is already written at this point and stays; only its links are missing, and
    // the area is not counted as imported.
    Report(what + ": its links", Unavailable("storing them").message);
    unavailable_ = unavailable_ || r == PELMARIN_UNAVAILABLE;
    return;
  }
  ++areas_;
}

}  // namespace

// Problems with the arguments, the file or the document's outline throw before any record is
// written. After that, failures belong to single records and end up in the status from Finish.
int RunImport(const std::vector<std::string>& argv, const Context&) {
  Args args;
  if (!ParseArgs(kImportSpec, argv, &args)) return kExitOk;
  if (args.positional.size() != 1) throw UsageError{"import needs one FILE"};
  const std::string& path = args.positional[0];
  std::string text;
  if (path == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    text = s.str();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  JsonValue doc;
  std::string error;
  if (!ParseJson(text, &doc, &error)) throw UsageError{path + ": " + error};
  if (!doc.is_object()) throw UsageError{path + ": the document is not a JSON object"};
  static const char* const kMembers[] = {"pelmarin_export", "doctors", "locations", "areas"};
  // Unknown top-level members are refused, so a misspelt "area" is an error and not a silently
  // skipped list.
  for (const auto& m : doc.members()) {
    if (std::find_if(std::begin(kMembers), std::end(kMembers),
                     [&](const char* k) { return m.first == k; }) == std::end(kMembers)) {
      throw UsageError{path + ": unknown member \"" + DisplayText(m.first) + "\""};
    }
  }
  const JsonValue* doctors = doc.Find("doctors");
  const JsonValue* locations = doc.Find("locations");
  const JsonValue* areas = doc.Find("areas");
  // Each list may be absent, which counts as nothing to import, but a list that is present must be
  // an array.
  for (const JsonValue* list : {doctors, locations, areas}) {
    if (list != nullptr && !list->is_array()) {
      throw UsageError{path + ": doctors, locations and areas must be arrays"};
    }
  }
  RequireFiles();
  Importer importer(args.Has("replace"));
  std::size_t nd = 0, nl = 0, na = 0;
  // The lists are loaded in this fixed order, whatever their order in the document.
  if (locations != nullptr) {
    nl = locations->array().size();
    for (std::size_t i = 0; i < nl; ++i) importer.Location(i, locations->array()[i]);
  }
  if (doctors != nullptr) {
    nd = doctors->array().size();
    for (std::size_t i = 0; i < nd; ++i) importer.Doctor(i, doctors->array()[i]);
  }
  if (areas != nullptr) {
    // Lowest numbers first, so that they can be kept; areas without a number
    // go last, in document order.
    std::vector<const JsonValue*> sorted;
    // Pointers into doc are sorted so that no JSON value is copied; doc outlives them.
    for (const JsonValue& a : areas->array()) sorted.push_back(&a);
    auto number = [](const JsonValue* a) {
      int64_t n = 0;
      const JsonValue* u = a->is_object() ? a->Find("unique") : nullptr;
      // A missing, non-integer, zero or negative number sorts as the largest value. Numbers 7,
      // none and 3 are thus imported as 3, 7, none. With 7 first, 3 could no longer be given,
      // since new numbers lie above those already used.
      if (u == nullptr || !u->integer(&n) || n <= 0) return INT64_MAX;
      return n;
    };
    // The sort must be stable, because all areas without a number compare equal.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const JsonValue* x, const JsonValue* y) { return number(x) < number(y); });
    na = sorted.size();
    for (const JsonValue* a : sorted) importer.Area(*a);
  }
  return importer.Finish(nd, nl, na);
}

}  // namespace pelmarin_cli
