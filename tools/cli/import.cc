// pelmarin import: a document of export (transfer.h) loaded through the
// library's write functions.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli.h"
#include "json.h"
#include "listing.h"
#include "pelmarin.h"
#include "records.h"
#include "text_encoding.h"
#include "transaction.h"
#include "transfer.h"

namespace pelmarin_cli {

namespace {

const CommandSpec kImportSpec = {
    "import",
    "import [--replace] FILE",
    "Loads a document written by export (FILE '-' reads standard input) through\n"
    "the library's write functions. A record that cannot be written is reported\n"
    "and the rest are still loaded.",
    {{"replace", nullptr, "change records whose code or area name exists already"}},
    "Text is stored in the data set's encoding (--encoding). A document without\n"
    "the header, of an unknown version, or with text the encoding cannot store is\n"
    "refused as a whole, and nothing is written (exit status 2). Documents of\n"
    "version 1 (earlier builds; their text is bytes) import byte for byte. Areas\n"
    "keep their numbers where the data directory can give them (an empty one\n"
    "can); otherwise a message tells the new number. Exit status 4 when some\n"
    "records were not imported, 3 when the record files are unavailable."};

class Importer {
 public:
  explicit Importer(bool replace) : replace_(replace) {}

  void Doctor(const std::string& what, const Json& v);
  void Location(const std::string& what, const Json& v);
  void Area(const std::string& what, const Json& v);

  // Prints the summary (and with json the whole result on standard output);
  // returns the exit status.
  int Finish(std::size_t doctors, std::size_t locations, std::size_t areas, bool json) const {
    std::fprintf(stderr,
                 "pelmarin: imported %zu of %zu doctors, %zu of %zu locations, "
                 "%zu of %zu areas\n",
                 doctors_, doctors, locations_, locations, areas_, areas);
    if (json) {
      JsonWriter w;
      w.BeginObject();
      const std::pair<const char*, std::pair<std::size_t, std::size_t>> counts[] = {
          {"doctors", {doctors_, doctors}},
          {"locations", {locations_, locations}},
          {"areas", {areas_, areas}}};
      for (const auto& c : counts) {
        w.Key(c.first);
        w.BeginObject(true);
        w.Key("imported");
        w.Number(static_cast<int64_t>(c.second.first));
        w.Key("in_document");
        w.Number(static_cast<int64_t>(c.second.second));
        w.EndObject();
      }
      w.Key("problems");
      w.BeginArray();
      for (const std::string& p : problems_) w.String(p);
      w.EndArray();
      w.EndObject();
      std::fputs(w.str().c_str(), stdout);
    }
    if (unavailable_) return kExitUnavailable;
    return problems_.empty() ? kExitOk : kExitRefused;
  }

 private:
  void Report(const std::string& what, const std::string& why) {
    std::string line = what + " not imported: " + why;
    std::fprintf(stderr, "pelmarin: %s\n", line.c_str());
    problems_.push_back(line);
  }
  template <typename Record>
  void WriteCoded(const char* kind, const std::string& what, const Record& record,
                  int32_t (*write)(char*, Record*), std::size_t* count);
  void ReportUnavailable(const std::string& what) {
    Report(what, Unavailable("writing it").message);
    unavailable_ = true;
  }

  bool replace_;
  bool unavailable_ = false;
  std::vector<std::string> problems_;
  std::size_t doctors_ = 0, locations_ = 0, areas_ = 0;
};

// "doctor #3 'AB12'": the record's place in its list, and its key.
std::string Label(const char* kind, std::size_t index, const Json& v, const char* key) {
  std::string label = std::string(kind) + " #" + std::to_string(index + 1);
  if (v.is_object()) {
    auto k = v.find(key);
    if (k != v.end() && k->is_string()) label += " '" + DisplayText(k->get<std::string>()) + "'";
  }
  return label;
}

// Writes a doctor or location as a new record, or with --replace over the
// one that holds its code; counts it, or reports why it was not written.
template <typename Record>
void Importer::WriteCoded(const char* kind, const std::string& what, const Record& record,
                          int32_t (*write)(char*, Record*), std::size_t* count) {
  if (FieldBlank(record.code, 8)) return Report(what, "the code is blank");
  char old_code[8];
  std::memset(old_code, ' ', 8);
  Record copy = record;
  int32_t r = write(old_code, &copy);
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

// The blank records the document's fields are written over.
DoctorRecord BlankDoctor() {
  DoctorRecord d;
  std::memset(&d, ' ', sizeof d);
  d.flags = 0;
  d.trailing = 0;
  return d;
}

LocationRecord BlankLocation() {
  LocationRecord l;
  std::memset(&l, ' ', sizeof l);
  l.flags = 0;
  return l;
}

AreaRecord BlankArea() {
  AreaRecord a;
  std::memset(&a, ' ', sizeof a);
  a.unique = 0;
  return a;
}

void Importer::Doctor(const std::string& what, const Json& v) {
  DoctorRecord d = BlankDoctor();
  std::string why = ApplyFieldsJson(DoctorFields(), v, &d);
  if (!why.empty()) return Report(what, why);
  WriteCoded("doctor", what, d, doctor_write1_code, &doctors_);
}

void Importer::Location(const std::string& what, const Json& v) {
  LocationRecord l = BlankLocation();
  std::string why = ApplyFieldsJson(LocationFields(), v, &l);
  if (!why.empty()) return Report(what, why);
  WriteCoded("location", what, l, location_write1_code, &locations_);
}

// Reads the links of an area object into entries; returns what is wrong.
std::string ReadLinks(const Json& v, std::vector<AreaLocationEntry>* entries,
                      bool* not_storable = nullptr) {
  auto links = v.find("links");
  if (links == v.end()) return std::string();
  if (!links->is_array()) return "links must be an array";
  for (std::size_t i = 0; i < links->size(); ++i) {
    AreaLocationEntry e;
    std::memset(e.code, ' ', 8);
    e.value = 0;
    static const FieldList fields = {
        FieldDesc{"code", offsetof(AreaLocationEntry, code), 8, FieldDesc::kText},
        FieldDesc{"value", offsetof(AreaLocationEntry, value), 2, FieldDesc::kValue}};
    std::string why = ApplyFieldsJson(fields, (*links)[i], &e, {}, not_storable);
    if (!why.empty()) return "link #" + std::to_string(i + 1) + ": " + why;
    if (FieldBlank(e.code, 8)) return "link #" + std::to_string(i + 1) + ": the code is blank";
    entries->push_back(e);
  }
  return std::string();
}

void Importer::Area(const std::string& what, const Json& v) {
  AreaRecord a = BlankArea();
  std::string why = ApplyFieldsJson(AreaFields(), v, &a, {"links"});
  if (!why.empty()) return Report(what, why);
  std::vector<AreaLocationEntry> links;
  why = ReadLinks(v, &links);
  if (!why.empty()) return Report(what, why);
  if (FieldBlank(a.name, 20)) return Report(what, "the name is blank");
  int32_t wanted = a.unique;

  AreaRecord existing;
  char key[20];
  std::memcpy(key, a.name, 20);
  int32_t found = area_read1by_name(key, &existing);
  if (found == PELMARIN_UNAVAILABLE) return ReportUnavailable(what);
  if (found == PELMARIN_OK && !replace_) {
    return Report(what, "the name is already used by area " + std::to_string(existing.unique));
  }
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
    if (area_get_locations(written.unique, &probe, 1) != PELMARIN_OK ||
        !FieldBlank(probe.code, 8)) {
      break;
    }
    if (area_delete_unique(written.unique) != PELMARIN_OK) return ReportUnavailable(what);
    written = a;
    written.unique = 0;
    if (area_write1(&written) != PELMARIN_OK) return ReportUnavailable(what);
  }
  if (wanted != 0 && written.unique != wanted) {
    std::fprintf(stderr, "pelmarin: %s is number %d now (%d in the document)\n", what.c_str(),
                 static_cast<int>(written.unique), static_cast<int>(wanted));
  }
  r = area_set_locations(written.unique, links.empty() ? nullptr : links.data(),
                         static_cast<int32_t>(links.size()));
  if (r != PELMARIN_OK) {
    Report(what + ": its links", Unavailable("storing them").message);
    unavailable_ = unavailable_ || r == PELMARIN_UNAVAILABLE;
    return;
  }
  ++areas_;
}

std::string ReadDocument(const std::string& path) {
  std::ostringstream s;
  if (path == "-") {
    s << std::cin.rdbuf();
    return s.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
  s << in.rdbuf();
  return s.str();
}

void CheckMembers(const std::string& path, const Json& doc);

// Refuses, as a usage error naming the document, what is not an export of
// a known version.
void CheckHeader(const std::string& path, const Json& doc) {
  if (!doc.is_object()) throw UsageError{path + ": the document is not a JSON object"};
  if (auto first = doc.find("pelmarin_export"); first != doc.end()) {
    int64_t v = 0;
    if (!JsonInteger(*first, &v) || v != 1) {
      throw UsageError{path + ": version " + DisplayText(first->dump()) +
                       " of the export format is not known; this pelmarin reads versions 1 "
                       "and " +
                       std::to_string(kFormatVersion)};
    }
    CheckMembers(path, doc);
    return;
  }
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || format->get<std::string>() != kFormatName) {
    throw UsageError{path + ": not a pelmarin export: the header \"format\": \"" + kFormatName +
                     "\" is missing"};
  }
  auto version = doc.find("version");
  int64_t v = 0;
  if (version == doc.end() || !JsonInteger(*version, &v)) {
    throw UsageError{path + ": the header has no \"version\" number"};
  }
  if (v != kFormatVersion) {
    throw UsageError{path + ": version " + std::to_string(v) +
                     " of the export format is not known; this pelmarin reads versions 1 and " +
                     std::to_string(kFormatVersion)};
  }
  auto encoding = doc.find("encoding");
  if (encoding != doc.end() && !encoding->is_string()) {
    throw UsageError{path + ": the header's \"encoding\" must be a string"};
  }
  CheckMembers(path, doc);
}

// Refuses members that are neither the header nor the three lists, and
// lists that are not arrays.
void CheckMembers(const std::string& path, const Json& doc) {
  static const char* const kMembers[] = {"pelmarin_export", "format",    "version", "encoding",
                                         "doctors",         "locations", "areas"};
  for (const auto& m : doc.items()) {
    if (std::find_if(std::begin(kMembers), std::end(kMembers),
                     [&](const char* k) { return m.key() == k; }) == std::end(kMembers)) {
      throw UsageError{path + ": unknown member \"" + DisplayText(m.key()) + "\""};
    }
  }
  for (const char* list : {"doctors", "locations", "areas"}) {
    auto it = doc.find(list);
    if (it != doc.end() && !it->is_array()) {
      throw UsageError{path + ": doctors, locations and areas must be arrays"};
    }
  }
}

const Json& ListOf(const Json& doc, const char* name) {
  static const Json empty = Json::array();
  auto it = doc.find(name);
  return it == doc.end() ? empty : *it;
}

// Version 1 of the document, written by earlier builds, holds byte strings:
// \u0080 to \u00FF stand for that single byte, everything else is UTF-8.
// Before the document is parsed those escapes become the private-use
// characters U+F780 to U+F7FF, which V1Bytes turns back into the bytes.
std::string MarkByteEscapes(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    if (text[i + 1] == 'u' && i + 5 < text.size() && text.compare(i + 2, 2, "00") == 0 &&
        std::strchr("89abcdefABCDEF", text[i + 4]) != nullptr &&
        std::isxdigit(static_cast<unsigned char>(text[i + 5]))) {
      out += "\\uF7";
      out.append(text, i + 4, 2);
      i += 5;
      continue;
    }
    out.append(text, i, 2);  // any other escape, kept whole
    ++i;
  }
  return out;
}

// The stored bytes of a version 1 string (see MarkByteEscapes).
std::string V1Bytes(const std::string& s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = Utf8SequenceAt(s, i, &cp);
    if (n == 0) n = 1;  // the parser takes only valid UTF-8
    if (cp >= 0xF780 && cp <= 0xF7FF) {
      bytes.push_back(static_cast<char>(cp - 0xF700));
    } else {
      bytes.append(s, i, n);
    }
    i += n;
  }
  return bytes;
}

// Turns the strings of a version 1 document into the text that the data
// set's encoding stores as the document's bytes, so that it imports byte for
// byte. Refuses the document, naming the first few places, when bytes of it
// are no text of the encoding (only utf-8 can refuse).
void ConvertVersion1(const std::string& path, Json* doc) {
  std::vector<std::string> places;
  std::size_t count = 0;
  auto convert = [&](const std::string& what, Json* object) {
    if (!object->is_object()) return;
    for (auto& member : object->items()) {
      if (!member.value().is_string()) continue;
      std::string text;
      std::size_t bad_at = 0;
      if (!DataEncoding().Decode(V1Bytes(member.value().get<std::string>()), &text, &bad_at)) {
        if (++count <= 3) {
          places.push_back(what + ": " + member.key() + " is not valid " + DataEncoding().name() +
                           " (at offset " + std::to_string(bad_at) + ")");
        }
        continue;
      }
      member.value() = text;
    }
  };
  for (const char* list : {"doctors", "locations", "areas"}) {
    auto it = doc->find(list);
    if (it == doc->end()) continue;
    const char* kind = list[0] == 'd' ? "doctor" : list[0] == 'l' ? "location" : "area";
    for (std::size_t i = 0; i < it->size(); ++i) {
      Json& record = (*it)[i];
      std::string what = std::string(kind) + " #" + std::to_string(i + 1);
      const char* key = kind[0] == 'a' ? "name" : "code";
      if (record.is_object() && record.contains(key) && record[key].is_string()) {
        what += " '" + DataEncoding().Display(V1Bytes(record[key].get<std::string>())) + "'";
      }
      convert(what, &record);
      if (record.is_object() && record.contains("links") && record["links"].is_array()) {
        for (Json& link : record["links"]) convert(what + ": a link", &link);
      }
    }
  }
  if (count == 0) return;
  std::string message = path + ": version 1 text that " + DataEncoding().name() + " cannot hold: ";
  for (std::size_t i = 0; i < places.size(); ++i) message += (i > 0 ? "; " : "") + places[i];
  if (count > places.size()) message += "; and " + std::to_string(count - places.size()) + " more";
  throw UsageError{message + "; nothing was imported (--encoding " +
                   TextEncoding::Default().name() + " reads every byte)"};
}

// Refuses the document, before anything is written, when a text of it cannot
// be stored in the data set's encoding: names the first few places.
void CheckStorable(const std::string& path, const Json& doc) {
  std::vector<std::string> places;
  std::size_t count = 0;
  auto check = [&](const std::string& what, const std::string& why, bool not_storable) {
    if (!not_storable) return;
    if (++count <= 3) places.push_back(what + ": " + why);
  };
  const Json& doctors = ListOf(doc, "doctors");
  for (std::size_t i = 0; i < doctors.size(); ++i) {
    DoctorRecord d = BlankDoctor();
    bool bad = false;
    std::string why = ApplyFieldsJson(DoctorFields(), doctors[i], &d, {}, &bad);
    check(Label("doctor", i, doctors[i], "code"), why, bad);
  }
  const Json& locations = ListOf(doc, "locations");
  for (std::size_t i = 0; i < locations.size(); ++i) {
    LocationRecord l = BlankLocation();
    bool bad = false;
    std::string why = ApplyFieldsJson(LocationFields(), locations[i], &l, {}, &bad);
    check(Label("location", i, locations[i], "code"), why, bad);
  }
  const Json& areas = ListOf(doc, "areas");
  for (std::size_t i = 0; i < areas.size(); ++i) {
    AreaRecord a = BlankArea();
    bool bad = false;
    std::string why = ApplyFieldsJson(AreaFields(), areas[i], &a, {"links"}, &bad);
    if (!bad && areas[i].is_object()) {
      std::vector<AreaLocationEntry> links;
      why = ReadLinks(areas[i], &links, &bad);
    }
    check(Label("area", i, areas[i], "name"), why, bad);
  }
  if (count == 0) return;
  std::string message = path + ": text that " + DataEncoding().name() + " cannot store: ";
  for (std::size_t i = 0; i < places.size(); ++i) message += (i > 0 ? "; " : "") + places[i];
  if (count > places.size()) message += "; and " + std::to_string(count - places.size()) + " more";
  throw UsageError{message + "; nothing was imported (choose the data set's --encoding)"};
}

}  // namespace

int RunImport(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  if (!ParseArgs(kImportSpec, argv, &args)) return kExitOk;
  if (args.positional.size() != 1) throw UsageError{"import needs one FILE"};
  const std::string& path = args.positional[0];
  const std::string shown_path = path == "-" ? "standard input" : path;
  Json doc;
  std::string error;
  const std::string text = ReadDocument(path);
  if (!ParseJson(text, &doc, &error)) throw UsageError{shown_path + ": " + error};
  CheckHeader(shown_path, doc);
  if (doc.contains("pelmarin_export")) {
    // Read again with its byte escapes kept apart (MarkByteEscapes).
    if (!ParseJson(MarkByteEscapes(text), &doc, &error)) {
      throw UsageError{shown_path + ": " + error};
    }
    ConvertVersion1(shown_path, &doc);
  }
  CheckStorable(shown_path, doc);
  RequireFiles();

  Importer importer(args.Has("replace"));
  Progress progress("importing");
  const Json& locations = ListOf(doc, "locations");
  for (std::size_t i = 0; i < locations.size(); ++i) {
    progress.Step("locations", i + 1, locations.size());
    importer.Location(Label("location", i, locations[i], "code"), locations[i]);
  }
  const Json& doctors = ListOf(doc, "doctors");
  for (std::size_t i = 0; i < doctors.size(); ++i) {
    progress.Step("doctors", i + 1, doctors.size());
    importer.Doctor(Label("doctor", i, doctors[i], "code"), doctors[i]);
  }
  // Lowest numbers first, so that they can be kept; areas without a number
  // go last, in document order.
  const Json& areas = ListOf(doc, "areas");
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < areas.size(); ++i) order.push_back(i);
  auto number = [&](std::size_t i) {
    int64_t n = 0;
    const Json& a = areas[i];
    if (!a.is_object() || !a.contains("unique") || !JsonInteger(a["unique"], &n) || n <= 0) {
      return INT64_MAX;
    }
    return n;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return number(x) < number(y); });
  for (std::size_t k = 0; k < order.size(); ++k) {
    progress.Step("areas", k + 1, order.size());
    importer.Area(Label("area", order[k], areas[order[k]], "name"), areas[order[k]]);
  }
  progress.Done();
  return importer.Finish(doctors.size(), locations.size(), areas.size(), WantJson(args, ctx));
}

}  // namespace pelmarin_cli
