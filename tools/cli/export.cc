// pelmarin export: every record of the data set as one JSON document
// (transfer.h), read in one read transaction and checked against each record
// file's count of records.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <set>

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

// Reads the doctors, locations and areas with their links into memory inside one read transaction,
// then renders them as JSON text. SnapshotDocument opens the transaction, ReadDataSet fills a
// DataSetRecords through the library, and CheckRecordCounts walks the record files and throws on a
// mismatch, so ExportDocument sees only records whose counts agreed. RunExport resolves the
// encoding first, because the header and the text depend on it, and writes output only once the
// whole document exists.
const CommandSpec kExportSpec = {
    "export",
    "export [--out FILE] [-q]",
    "Writes every doctor (with its id and tagged fields), location and area (with\n"
    "its links) as one JSON document, read as one snapshot of the data set.",
    {{"out", "FILE", "write the document to FILE ('-': standard output, the default)"},
     {"quiet", nullptr, "show no progress (also -q)"}},
    "Text fields are strings of their Unicode text, read in the data set's\n"
    "encoding, without their padding. The header names the format, its version\n"
    "and the encoding. What was read is compared with each record file's count\n"
    "of records: a file that cannot be read to its end, or records that could\n"
    "not be read, fail the export (exit status 3, naming the file) and nothing is\n"
    "written. Nothing is written either when a text cannot be read in the\n"
    "encoding (exit status 4, naming the record and the field). FILE is written\n"
    "under a new name beside it, made durable and then renamed, so that FILE is\n"
    "either the old file or the whole new document."};

// The codes of ancillary records fold letter case as key 0 of DOCANCIL.DBF
// does.
std::string FoldedCode(const void* code) {
  // Codes are 8 bytes with no terminator, so the length is given and the padding stays part of the
  // key. The caller must supply 8 readable bytes.
  std::string s(static_cast<const char*>(code), 8);
  for (char& c : s) {
    // Only ASCII letters change, whatever the locale: 'b' becomes 'B', while digits, blanks and
    // bytes above 0x7F stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Walks every key of the file through the record manager; returns the
// number of records (the same along every key), calling visit() with each
// record of key 0. Throws a CommandFailure (3) when a walk stops short or
// the keys disagree.
template <typename Visit>
int64_t CountRecords(const char* name, Visit visit) {
  RecordFile f(name);
  int32_t status = f.Open();
  if (status != PELMARIN_STATUS_OK) {
    throw CommandFailure{kExitUnavailable, std::string(name) + " cannot be opened: " +
                                               StatusText(status) + "; nothing was exported"};
  }
  // -1 means that no key has been walked yet. Zero could not mark this, as an empty file has a
  // count of 0.
  int64_t first = -1;
  for (int k = 0; k < f.key_count(); ++k) {
    int64_t count = 0;
    // Later keys lead to the same records again, so visiting them there would count an orphan once
    // per key.
    status = k == 0 ? WalkKey(&f, k, &count, [&] { visit(f.record(), f.length()); })
                    : WalkKey(&f, k, &count, [] {});
    // End of file is the success case here: it shows that the walk passed the last record instead
    // of stopping early.
    if (status != PELMARIN_STATUS_END_OF_FILE) {
      throw CommandFailure{kExitUnavailable, WalkFailure(&f, k, count, status) +
                                                 "; nothing was exported ('pelmarin check' "
                                                 "tells more)"};
    }
    if (first < 0) {
      // With 120 records along key 0 and 119 along key 1, the export stops here, since neither
      // count can be relied on.
      first = count;
    } else if (count != first) {
      throw CommandFailure{kExitUnavailable,
                           std::string(name) + " holds " + std::to_string(first) +
                               " records along key 0 but " + std::to_string(count) + " along key " +
                               std::to_string(k) +
                               "; nothing was exported ('pelmarin check' tells more)"};
    }
  }
  return first;
}

// A difference in either direction fails: 50 held against 49 read, or 50 against 51.
void RequireCount(const char* name, int64_t held, std::size_t read, const char* what) {
  if (held == static_cast<int64_t>(read)) return;
  throw CommandFailure{kExitUnavailable, std::string(name) + " holds " + std::to_string(held) +
                                             " " + what + ", but " + std::to_string(read) +
                                             " could be read through the library; nothing was "
                                             "exported ('pelmarin check' tells more)"};
}

// Compares what was read with the files; tells of records that belong to no
// record read.
void CheckRecordCounts(const DataSetRecords& records) {
  RequireCount("DOCTORS2.DBF",
               CountRecords("DOCTORS2.DBF", [](const unsigned char*, std::size_t) {}),
               records.doctors.size(), "doctors");
  RequireCount("LOCATS2.DBF", CountRecords("LOCATS2.DBF", [](const unsigned char*, std::size_t) {}),
               records.locations.size(), "locations");
  RequireCount("AREA.DBF", CountRecords("AREA.DBF", [](const unsigned char*, std::size_t) {}),
               records.areas.size(), "areas");
  std::set<std::string> codes;
  for (const DoctorRecord& d : records.doctors) codes.insert(FoldedCode(d.code));
  std::size_t ancillary_orphans = 0;
  // The count returned is dropped, because ancillary records are only matched to doctors by code,
  // not compared as a total.
  CountRecords("DOCANCIL.DBF", [&](const unsigned char* record, std::size_t length) {
    // The length test must come first: FoldedCode reads 8 bytes, and a shorter record counts as an
    // orphan without being read.
    if (length < 8 || codes.count(FoldedCode(record)) == 0) ++ancillary_orphans;
  });
  std::set<int32_t> areas;
  std::size_t links_read = 0;
  for (std::size_t i = 0; i < records.areas.size(); ++i) {
    areas.insert(records.areas[i].unique);
    // links[i] holds the links of areas[i], so the two vectors must have the same length and
    // order.
    links_read += records.links[i].size();
  }
  std::size_t links_held = 0, link_orphans = 0;
  CountRecords("AREALOC.DBF", [&](const unsigned char* record, std::size_t length) {
    int32_t area = 0;
    // The number is copied out because the record buffer need not be aligned for an int32_t.
    if (length >= 4) std::memcpy(&area, record, 4);
    // The conditional picks which counter to raise, so a link adds to exactly one of the two.
    ++(areas.count(area) != 0 ? links_held : link_orphans);
  });
  // Orphan links are left out of the comparison because links are read per listed area. With 10
  // links in the file and 2 under no listed area, links_held is 8 and links_read must be 8 too.
  RequireCount("AREALOC.DBF", static_cast<int64_t>(links_held), links_read,
               "links of the areas read");
  if (ancillary_orphans > 0 || link_orphans > 0) {
    std::string left;
    if (ancillary_orphans > 0) {
      left = std::to_string(ancillary_orphans) +
             (ancillary_orphans == 1 ? " ancillary record" : " ancillary records") +
             " of DOCANCIL.DBF without a doctor";
    }
    if (link_orphans > 0) {
      left += std::string(left.empty() ? "" : " and ") + std::to_string(link_orphans) +
              (link_orphans == 1 ? " link" : " links") + " of AREALOC.DBF without an area";
    }
    // Orphans only warn, and on stderr, so that a document sent to standard output stays valid
    // JSON.
    std::fprintf(stderr,
                 "pelmarin: warning: %s belong to no record of the document and are left out "
                 "('pelmarin check' lists them)\n",
                 left.c_str());
  }
}

void WriteLinks(JsonWriter* w, const AreaRecord& a, const std::vector<AreaLocationEntry>& links) {
  w->BeginArray();
  const std::string link_name = "link of area " + std::to_string(a.unique);
  for (const AreaLocationEntry& link : links) {
    w->BeginObject(true);
    w->Key("code");
    w->String(JsonFieldText(link.code, 8, link_name, "code"));
    w->Key("value");
    w->Number(link.value);
    w->EndObject();
  }
  w->EndArray();
}

}  // namespace

DataSetRecords ReadDataSet(Progress* progress) {
  DataSetRecords records;
  ListRequest all;  // CheckRecordCounts compares the counts of every file
  std::vector<DoctorListEntry> doctors = ListDoctors(all);
  for (std::size_t i = 0; i < doctors.size(); ++i) {
    progress->Step("doctors", i + 1, doctors.size());
    DoctorRecord d;
    char key[8];
    std::memcpy(key, doctors[i].code, 8);
    int32_t r = doctor_read1by_code(key, &d);
    if (r == PELMARIN_NOT_FOUND) continue;  // removed since the listing: the counts tell
    if (r != PELMARIN_OK) throw Unavailable("reading doctor " + ShownField(doctors[i].code, 8));
    records.doctors.push_back(d);
  }
  records.locations = ListLocations(all);
  progress->Step("locations", records.locations.size(), records.locations.size());
  records.areas = ListAreas(all);
  for (std::size_t i = 0; i < records.areas.size(); ++i) {
    progress->Step("areas", i + 1, records.areas.size());
    // One entry is added per area, in list order, which keeps links[i] paired with areas[i].
    records.links.push_back(AreaLinks(records.areas[i].unique));
  }
  // This has to follow the loop above, since it indexes links for each area read.
  CheckRecordCounts(records);
  return records;
}

std::string ExportDocument(const DataSetRecords& records) {
  JsonWriter w;
  w.BeginObject();
  // Import checks these header members and refuses top-level members it does not know, so a new
  // one must be added to its list as well.
  w.Key("format");
  w.String(kFormatName);
  w.Key("version");
  w.Number(kFormatVersion);
  w.Key("encoding");
  w.String(DataEncoding().name());
  w.Key("doctors");
  w.BeginArray();
  for (const DoctorRecord& d : records.doctors) {
    w.BeginObject();
    WriteFieldsJson(&w, "doctor", DoctorFields(), &d);
    w.EndObject();
  }
  w.EndArray();
  w.Key("locations");
  w.BeginArray();
  for (const LocationRecord& l : records.locations) {
    w.BeginObject(true);
    WriteFieldsJson(&w, "location", LocationFields(), &l);
    w.EndObject();
  }
  w.EndArray();
  w.Key("areas");
  w.BeginArray();
  // The deepest nesting is reached here: document, areas, area, links, link. Import parses with a
  // limit of exactly these five levels, so another level would need that limit raised.
  for (std::size_t i = 0; i < records.areas.size(); ++i) {
    const AreaRecord& a = records.areas[i];
    w.BeginObject();
    WriteFieldsJson(&w, "area", AreaFields(), &a);
    w.Key("links");
    WriteLinks(&w, a, records.links[i]);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.str();
}

std::string SnapshotDocument(const char* progress_label, const char* purpose) {
  Progress progress(progress_label);
  DataSetTransaction snapshot(DataSetTransaction::kRead, purpose);
  DataSetRecords records = ReadDataSet(&progress);
  // The transaction ends before rendering, which needs only the records in memory. If ReadDataSet
  // throws, this line is not reached.
  snapshot.Commit();
  progress.Done();
  return ExportDocument(records);
}

int RunExport(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  // A false result ends the command with success before any data is read.
  if (!ParseArgs(kExportSpec, argv, &args)) return kExitOk;
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  if (args.Has("quiet")) SetQuiet(true);
  ResolveDataEncoding(ctx);
  RequireFiles();
  const std::string document = SnapshotDocument("exporting", "exporting");
  const std::string* out = args.Value("out");
  // Without --out the pointer is null, so it is tested before the comparison with '-'. Both cases
  // go to standard output.
  if (out != nullptr && *out != "-") {
    std::string error;
    if (!ReplaceFileDurably(*out, document, &error)) {
      throw CommandFailure{kExitUnavailable, "cannot write " + *out + ": " + error};
    }
  } else {
    std::fwrite(document.data(), 1, document.size(), stdout);
  }
  return kExitOk;
}

const CommandSpec& ExportSpec() { return kExportSpec; }

}  // namespace pelmarin_cli
