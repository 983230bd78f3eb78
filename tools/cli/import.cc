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
#include <map>
#include <memory>
#include <sstream>

#include "cli.h"
#include "json.h"
#include "listing.h"
#include "pelmarin.h"
#include "platform.h"
#include "record_file.h"
#include "records.h"
#include "text_encoding.h"
#include "transaction.h"
#include "transfer.h"

namespace pelmarin_cli {

namespace {

const CommandSpec kImportSpec = {
    "import",
    "import [--replace] [-q] FILE",
    "Loads a document written by export (FILE '-' reads standard input) through\n"
    "the library's write functions, in one transaction: a failure on the way\n"
    "(a full disk, a lost server) leaves the data set as it was.",
    {{"replace", nullptr, "change records whose code or area name exists already"},
     {"quiet", nullptr, "show no progress (also -q)"}},
    "Text is stored in the data set's encoding. A document that is not an\n"
    "export (no header, an unknown version, nested deeper than an export), with\n"
    "a number that does not fit its field, or with text the encoding cannot\n"
    "store is refused as a whole, and nothing is written (exit status 2).\n"
    "Documents of version 1 (earlier builds; their text is bytes) import byte for\n"
    "byte. Records whose code or area name exists already are left as they are\n"
    "unless --replace is given; they, and records that do not fit (a text longer\n"
    "than its field), are told and the rest are loaded (exit status 4). Areas\n"
    "keep their numbers where no other area holds them; otherwise a message\n"
    "tells the new number. Exit status 3, with nothing written, when the record\n"
    "files are unavailable or a write failed."};

// The deepest a document of export nests: the document, the list of areas,
// an area, its links, a link.
constexpr int kDocumentDepth = 5;
// Problems told one a line before the rest are only counted.
constexpr std::size_t kProblemsShown = 10;
// Records told by name in the line about records that exist already.
constexpr std::size_t kExistingShown = 5;

class Importer {
 public:
  explicit Importer(bool replace) : replace_(replace) {}

  void Doctor(const std::string& what, const Json& v);
  void Location(const std::string& what, const Json& v);
  void Area(const std::string& what, const Json& v);

  // A write failed: the import stops (and its transaction is undone).
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Prints the problems and the summary (and with json the whole result on
  // standard output); returns the exit status. written: the records stay
  // (the transaction ended); else nothing was imported.
  int Finish(std::size_t doctors, std::size_t locations, std::size_t areas, bool written,
             bool json) const {
    for (std::size_t i = 0; i < problems_.size() && i < kProblemsShown; ++i) {
      std::fprintf(stderr, "pelmarin: %s\n", problems_[i].c_str());
    }
    if (problems_.size() > kProblemsShown) {
      std::fprintf(stderr, "pelmarin: and %zu more records that were not imported%s\n",
                   problems_.size() - kProblemsShown, json ? "" : " (--json lists them all)");
    }
    if (!existing_.empty()) {
      std::string names;
      for (std::size_t i = 0; i < existing_.size() && i < kExistingShown; ++i) {
        names += (i > 0 ? ", " : "") + existing_[i];
      }
      if (existing_.size() > kExistingShown) {
        names += " and " + std::to_string(existing_.size() - kExistingShown) + " more";
      }
      std::fprintf(stderr,
                   "pelmarin: %zu record%s of the document exist%s already and %s not imported: "
                   "%s; --replace changes them\n",
                   existing_.size(), existing_.size() == 1 ? "" : "s",
                   existing_.size() == 1 ? "s" : "", existing_.size() == 1 ? "was" : "were",
                   names.c_str());
    }
    if (!written) {
      std::fprintf(stderr, "pelmarin: %s; nothing was imported\n", failure_.c_str());
    } else {
      if (!failure_.empty()) std::fprintf(stderr, "pelmarin: %s\n", failure_.c_str());
      std::fprintf(stderr,
                   "pelmarin: imported %zu of %zu doctors, %zu of %zu locations, "
                   "%zu of %zu areas\n",
                   doctors_, doctors, locations_, locations, areas_, areas);
    }
    if (json) {
      JsonWriter w;
      w.BeginObject();
      const std::pair<const char*, std::pair<std::size_t, std::size_t>> counts[] = {
          {"doctors", {written ? doctors_ : 0, doctors}},
          {"locations", {written ? locations_ : 0, locations}},
          {"areas", {written ? areas_ : 0, areas}}};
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
      for (const std::string& p : all_problems_) w.String(p);
      if (!failure_.empty()) w.String(failure_ + (written ? "" : "; nothing was imported"));
      w.EndArray();
      w.EndObject();
      std::fputs(w.str().c_str(), stdout);
    }
    if (!failure_.empty()) return kExitUnavailable;
    return all_problems_.empty() ? kExitOk : kExitRefused;
  }

 private:
  // A record that was not written, and why.
  void Report(const std::string& what, const std::string& why) {
    std::string line = what + " not imported: " + why;
    problems_.push_back(line);
    all_problems_.push_back(line);
  }
  // A record whose key another record holds already (without --replace).
  void ReportExisting(const std::string& what, const std::string& why) {
    existing_.push_back(what);
    all_problems_.push_back(what + " not imported: " + why);
  }
  template <typename Record>
  void WriteCoded(const char* kind, const std::string& what, const Record& record,
                  int32_t (*write)(char*, Record*), std::size_t* count);
  void Failed(const std::string& what, const std::string& why) {
    if (failure_.empty()) failure_ = "writing " + what + " failed: " + why;
  }
  void FailedInLibrary(const std::string& what) {
    CommandFailure f = Unavailable("writing " + what);
    if (failure_.empty()) failure_ = f.message;
  }
  // Inserts the area as it stands, number included, past the library (which
  // numbers every area it creates): returns the record manager's status.
  int32_t InsertNumbered(const AreaRecord& a);
  // Whether links are left under the number of no area (of an area removed
  // behind the library): returns the record manager's status.
  int32_t LinksLeftUnder(int32_t unique, bool* left);
  // The areas of the data set, by name (letter case folded as its key does)
  // and by number.
  void Know(const AreaRecord& a) {
    area_names_[FoldedKey(a.name, 20)] = a;
    area_numbers_[a.unique] = std::string(a.name, 20);
  }
  void Forget(const AreaRecord& a) {
    area_names_.erase(FoldedKey(a.name, 20));
    area_numbers_.erase(a.unique);
  }

  bool replace_;
  std::string failure_;
  std::vector<std::string> problems_;      // told one a line
  std::vector<std::string> existing_;      // told in one line
  std::vector<std::string> all_problems_;  // both, for --json
  std::size_t doctors_ = 0, locations_ = 0, areas_ = 0;
  std::unique_ptr<RecordFile> area_file_;
  std::unique_ptr<RecordFile> link_file_;
  bool areas_known_ = false;
  std::map<std::string, AreaRecord> area_names_;
  std::map<int32_t, std::string> area_numbers_;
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
      return ReportExisting(what, std::string("the code is already used by another ") + kind);
    case PELMARIN_BAD_ARGUMENT:  // with --replace: removed since the first write
      return Report(what, std::string("no ") + kind + " with this code to replace");
    default:
      return FailedInLibrary(what);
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

// The members of a link in the document.
const FieldList& LinkFields() {
  static const FieldList fields = {
      FieldDesc{"code", offsetof(AreaLocationEntry, code), 8, FieldDesc::kText},
      FieldDesc{"value", offsetof(AreaLocationEntry, value), 2, FieldDesc::kValue}};
  return fields;
}

// Reads the links of an area object into entries; returns what is wrong.
std::string ReadLinks(const Json& v, std::vector<AreaLocationEntry>* entries) {
  auto links = v.find("links");
  if (links == v.end()) return std::string();
  if (!links->is_array()) return "links must be an array";
  for (std::size_t i = 0; i < links->size(); ++i) {
    AreaLocationEntry e;
    std::memset(e.code, ' ', 8);
    e.value = 0;
    std::string why = ApplyFieldsJson(LinkFields(), (*links)[i], &e);
    if (!why.empty()) return "link #" + std::to_string(i + 1) + ": " + why;
    if (FieldBlank(e.code, 8)) return "link #" + std::to_string(i + 1) + ": the code is blank";
    entries->push_back(e);
  }
  return std::string();
}

int32_t Importer::InsertNumbered(const AreaRecord& a) {
  if (area_file_ == nullptr) {
    area_file_ = std::make_unique<RecordFile>("AREA.DBF");
    int32_t status = area_file_->Open();
    if (status != PELMARIN_STATUS_OK) {
      area_file_.reset();
      return status;
    }
  }
  // The record of AREA.DBF: name, text, then the number (key 1, which keeps
  // a number given to it and counts on above it).
  unsigned char record[84];
  std::memcpy(record, a.name, 20);
  std::memcpy(record + 20, a.text, 60);
  std::memcpy(record + 80, &a.unique, 4);
  return area_file_->Insert(record, sizeof record, 1);
}

void Importer::Area(const std::string& what, const Json& v) {
  AreaRecord a = BlankArea();
  std::string why = ApplyFieldsJson(AreaFields(), v, &a, {"links"});
  if (!why.empty()) return Report(what, why);
  std::vector<AreaLocationEntry> links;
  why = ReadLinks(v, &links);
  if (!why.empty()) return Report(what, why);
  if (FieldBlank(a.name, 20)) return Report(what, "the name is blank");
  const int32_t wanted = a.unique > 0 ? a.unique : 0;
  if (!areas_known_) {
    // The areas there are, read once (the import's transaction keeps them
    // as they are but for its own writes), rather than asked for per area.
    for (const AreaRecord& e : ListAreas(ListRequest())) Know(e);
    areas_known_ = true;
  }
  auto by_name = area_names_.find(FoldedKey(a.name, 20));
  const bool found = by_name != area_names_.end();
  const AreaRecord existing = found ? by_name->second : AreaRecord();
  if (found && !replace_) {
    return ReportExisting(what,
                          "the name is already used by area " + std::to_string(existing.unique));
  }
  AreaRecord written = a;
  std::string renumbered;  // why the area does not keep the document's number
  bool inserted = false;
  if (found) {
    written.unique = existing.unique;
    if (wanted != 0 && existing.unique != wanted) renumbered = "the area of that name has it";
  } else if (wanted == 0) {
    written.unique = 0;
    if (a.unique < 0) renumbered = "the data set numbers its areas from 1";
  } else {
    // A number no area holds is kept as it is, unless links of an area
    // removed behind the library are left under it: those would become
    // this area's.
    auto holder = area_numbers_.find(wanted);
    bool left = false;
    const int32_t status =
        holder == area_numbers_.end() ? LinksLeftUnder(wanted, &left) : PELMARIN_STATUS_OK;
    if (status != PELMARIN_STATUS_OK) return Failed(what, "AREALOC.DBF: " + StatusText(status));
    if (holder != area_numbers_.end()) {
      renumbered =
          "area '" + ShownField(holder->second.data(), 20) + "' holds " + std::to_string(wanted);
    } else if (left) {
      renumbered = "links of a removed area are left under " + std::to_string(wanted) +
                   "; 'pelmarin area delete " + std::to_string(wanted) + "' removes them";
    } else {
      written.unique = wanted;
      int32_t status = InsertNumbered(written);
      if (status == PELMARIN_STATUS_DUPLICATE_KEY) {
        // Taken since the lookups: by the name or the number.
        renumbered = "another area took it meanwhile";
      } else if (status != PELMARIN_STATUS_OK) {
        return Failed(what, "AREA.DBF: " + StatusText(status));
      } else {
        inserted = true;
      }
    }
    if (!inserted) written.unique = 0;
  }
  if (!inserted) {
    int32_t r = area_write1(&written);
    if (r == PELMARIN_BAD_ARGUMENT) {  // with --replace: removed since the lookup
      return Report(what, "no area with number " + std::to_string(written.unique) + " to replace");
    }
    if (r != PELMARIN_OK) return FailedInLibrary(what);
  }
  if (!renumbered.empty()) {
    std::fprintf(stderr, "pelmarin: %s is number %d now (%d in the document: %s)\n", what.c_str(),
                 static_cast<int>(written.unique), static_cast<int>(a.unique), renumbered.c_str());
  }
  if (found) Forget(existing);
  Know(written);
  int32_t r = area_set_locations(written.unique, links.empty() ? nullptr : links.data(),
                                 static_cast<int32_t>(links.size()));
  if (r != PELMARIN_OK) return FailedInLibrary(what + ": its links");
  ++areas_;
}

int32_t Importer::LinksLeftUnder(int32_t unique, bool* left) {
  *left = false;
  if (link_file_ == nullptr) {
    link_file_ = std::make_unique<RecordFile>("AREALOC.DBF");
    int32_t status = link_file_->Open();
    if (status != PELMARIN_STATUS_OK) {
      link_file_.reset();
      return status;
    }
  }
  unsigned char key[12] = {};  // the area's number, and the lowest code
  std::memcpy(key, &unique, 4);
  const int32_t status = link_file_->Get(PELMARIN_OP_GET_GREATER_OR_EQUAL, 0, key);
  if (status == PELMARIN_STATUS_END_OF_FILE || status == PELMARIN_STATUS_KEY_NOT_FOUND) {
    return PELMARIN_STATUS_OK;
  }
  if (status != PELMARIN_STATUS_OK) return status;
  int32_t area;
  std::memcpy(&area, link_file_->record(), 4);
  *left = area == unique;
  return PELMARIN_STATUS_OK;
}

std::string ReadDocument(const std::string& path) {
  std::ostringstream s;
  if (path == "-") {
    s << std::cin.rdbuf();
    return s.str();
  }
  FILE* in = OpenPath(path, "rb");
  if (in == nullptr) throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    s.write(buf, static_cast<std::streamsize>(n));
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) throw UsageError{"cannot read " + path};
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

// The first few of many places, as one list for a message.
class Places {
 public:
  void Add(const std::string& place) {
    if (++count_ <= 3) shown_.push_back(place);
  }
  bool empty() const { return count_ == 0; }
  std::string Text() const {
    std::string text;
    for (std::size_t i = 0; i < shown_.size(); ++i) text += (i > 0 ? "; " : "") + shown_[i];
    if (count_ > shown_.size()) text += "; and " + std::to_string(count_ - shown_.size()) + " more";
    return text;
  }

 private:
  std::size_t count_ = 0;
  std::vector<std::string> shown_;
};

// Refuses the document, before anything is written, when a number of it does
// not fit its field (not an integer, or out of range), or a text of it cannot
// be stored in the data set's encoding: names the first few places.
void CheckDocument(const std::string& path, const Json& doc) {
  Places numbers, texts;
  auto check = [&](const std::string& what, const FieldList& fields, const Json& object,
                   const std::string& why, bool not_storable) {
    std::string number = NumberProblem(fields, object);
    if (!number.empty()) numbers.Add(what + ": " + number);
    if (not_storable) texts.Add(what + ": " + why);
  };
  const Json& doctors = ListOf(doc, "doctors");
  for (std::size_t i = 0; i < doctors.size(); ++i) {
    DoctorRecord d = BlankDoctor();
    bool bad = false;
    std::string why = ApplyFieldsJson(DoctorFields(), doctors[i], &d, {}, &bad);
    check(Label("doctor", i, doctors[i], "code"), DoctorFields(), doctors[i], why, bad);
  }
  const Json& locations = ListOf(doc, "locations");
  for (std::size_t i = 0; i < locations.size(); ++i) {
    LocationRecord l = BlankLocation();
    bool bad = false;
    std::string why = ApplyFieldsJson(LocationFields(), locations[i], &l, {}, &bad);
    check(Label("location", i, locations[i], "code"), LocationFields(), locations[i], why, bad);
  }
  const Json& areas = ListOf(doc, "areas");
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const std::string what = Label("area", i, areas[i], "name");
    AreaRecord a = BlankArea();
    bool bad = false;
    std::string why = ApplyFieldsJson(AreaFields(), areas[i], &a, {"links"}, &bad);
    check(what, AreaFields(), areas[i], why, bad);
    if (!areas[i].is_object()) continue;
    auto links = areas[i].find("links");
    if (links == areas[i].end() || !links->is_array()) continue;
    for (std::size_t k = 0; k < links->size(); ++k) {
      AreaLocationEntry e;
      std::memset(&e, ' ', sizeof e);
      bad = false;
      why = ApplyFieldsJson(LinkFields(), (*links)[k], &e, {}, &bad);
      check(what + ": link #" + std::to_string(k + 1), LinkFields(), (*links)[k], why, bad);
    }
  }
  if (!numbers.empty()) {
    throw UsageError{path + ": numbers that do not fit their fields: " + numbers.Text() +
                     "; nothing was imported"};
  }
  if (!texts.empty()) {
    throw UsageError{path + ": text that " + std::string(DataEncoding().name()) +
                     " cannot store: " + texts.Text() +
                     "; nothing was imported (the data set's encoding is " + DataEncoding().name() +
                     ")"};
  }
}

}  // namespace

int RunImport(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  if (!ParseArgs(kImportSpec, argv, &args)) return kExitOk;
  if (args.positional.size() != 1) throw UsageError{"import needs one FILE"};
  if (args.Has("quiet")) SetQuiet(true);
  ResolveDataEncoding(ctx);
  return ImportFile(args.positional[0], args.Has("replace"), WantJson(args, ctx));
}

int ImportFile(const std::string& path, bool replace, bool json) {
  return ImportDocument(ReadImportDocument(path), replace, json);
}

ImportDocumentText ReadImportDocument(const std::string& path) {
  ImportDocumentText read;
  const std::string shown_path = path == "-" ? "standard input" : path;
  Json& doc = *read.json;
  std::string error;
  const std::string text = ReadDocument(path);
  if (!ParseJson(text, &doc, &error, kDocumentDepth)) throw UsageError{shown_path + ": " + error};
  CheckHeader(shown_path, doc);
  if (doc.contains("pelmarin_export")) {
    // Read again with its byte escapes kept apart (MarkByteEscapes).
    if (!ParseJson(MarkByteEscapes(text), &doc, &error, kDocumentDepth)) {
      throw UsageError{shown_path + ": " + error};
    }
    ConvertVersion1(shown_path, &doc);
  }
  CheckDocument(shown_path, doc);
  return read;
}

int ImportDocument(const ImportDocumentText& read, bool replace, bool json) {
  const Json& doc = *read.json;
  RequireFiles();

  Importer importer(replace);
  Progress progress("importing");
  DataSetTransaction transaction(DataSetTransaction::kWrite, "importing");
  const Json& locations = ListOf(doc, "locations");
  for (std::size_t i = 0; i < locations.size() && !importer.failed(); ++i) {
    progress.Step("locations", i + 1, locations.size());
    importer.Location(Label("location", i, locations[i], "code"), locations[i]);
  }
  const Json& doctors = ListOf(doc, "doctors");
  for (std::size_t i = 0; i < doctors.size() && !importer.failed(); ++i) {
    progress.Step("doctors", i + 1, doctors.size());
    importer.Doctor(Label("doctor", i, doctors[i], "code"), doctors[i]);
  }
  // Numbered areas first, lowest numbers first; areas without a number go
  // last, in document order, so that the numbers they are given take none
  // that the document names.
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
  for (std::size_t k = 0; k < order.size() && !importer.failed(); ++k) {
    progress.Step("areas", k + 1, order.size());
    importer.Area(Label("area", order[k], areas[order[k]], "name"), areas[order[k]]);
  }
  progress.Done();
  // A failure undoes the whole import where it runs in one transaction;
  // without one, what was written before the failure stays.
  bool written = true;
  if (importer.failed()) {
    written = !transaction.active();
    transaction.Abort();
  } else {
    transaction.Commit();
  }
  return importer.Finish(doctors.size(), locations.size(), areas.size(), written, json);
}

const CommandSpec& ImportSpec() { return kImportSpec; }

ImportDocumentText::ImportDocumentText() : json(std::make_shared<Json>()) {}

std::string DocumentEncoding(const std::string& path) {
  std::string text;
  try {
    text = ReadDocument(path);
  } catch (const UsageError&) {
    return std::string();
  }
  Json doc;
  std::string error;
  if (!ParseJson(text, &doc, &error, kDocumentDepth) || !doc.is_object()) return std::string();
  auto it = doc.find("encoding");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace pelmarin_cli
