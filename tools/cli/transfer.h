// The export document of the pelmarin command: every record of a data set
// as one JSON document, and what export, import, backup and restore share.
//
//   {
//     "format": "pelmarin-export",
//     "version": 2,
//     "encoding": "windows-1252",          the data set's, when it was written
//     "doctors": [ {DoctorRecord fields} ... ],          code order
//     "locations": [ {LocationRecord fields} ... ],      code order
//     "areas": [ {unique, name, text, "links": [ {code, value} ... ]} ... ]   name order
//   }
//
// Every string is the Unicode text of its field, so that a tool that rewrites
// the document (another JSON writer, a pretty-printer) changes nothing it
// imports to. Import stores the text in the encoding of the data set it
// writes to.
#ifndef PELMARIN_TOOLS_CLI_TRANSFER_H_
#define PELMARIN_TOOLS_CLI_TRANSFER_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pelmarin.h"

namespace pelmarin_cli {

constexpr char kFormatName[] = "pelmarin-export";
constexpr int64_t kFormatVersion = 2;

// Progress of long work on standard error, shown only when standard error
// is a terminal and -q was not given, at most once a second.
class Progress {
 public:
  explicit Progress(const char* verb);
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Step(const char* what, std::size_t done, std::size_t total);
  void Done();

 private:
  const char* verb_;
  bool shown_;
  bool dirty_ = false;
  std::time_t last_ = 0;
};

// -q: no progress at all.
void SetQuiet(bool quiet);

// Every record of the data set, read through the library.
struct DataSetRecords {
  std::vector<DoctorRecord> doctors;                  // code order
  std::vector<LocationRecord> locations;              // code order
  std::vector<AreaRecord> areas;                      // name order
  std::vector<std::vector<AreaLocationEntry>> links;  // per area, code order
};

// Reads every record through the library (inside the caller's read
// transaction, when there is one, this is one snapshot), and compares what
// it read with each record file's count of records, walked through the
// record manager along each of its keys. Throws a CommandFailure (3),
// naming the file, when a file cannot be read to its end or holds records
// that were not read. Records that belong to no record of the document
// (ancillary records without a doctor, links of an area that does not
// exist) are told on standard error and left out.
DataSetRecords ReadDataSet(Progress* progress);

// The export document of records, in the data set's encoding. Throws a
// CommandFailure (4) when a text cannot be read in the encoding.
std::string ExportDocument(const DataSetRecords& records);

// The export document of the whole data set, read in one read transaction
// (a snapshot) with progress shown under progress_label; purpose names the
// work in a message when the transaction cannot begin.
std::string SnapshotDocument(const char* progress_label, const char* purpose);

// Imports the export document at path ('-': standard input) into the data
// directory, in the data set's encoding; returns the exit status (import's
// own, after its messages).
int ImportFile(const std::string& path, bool replace, bool json);

// The same in two steps: reading and checking the document, in the data
// set's encoding (throws a UsageError for a document import refuses whole),
// and then writing it.
struct ImportDocumentText {
  ImportDocumentText();
  std::shared_ptr<nlohmann::ordered_json> json;
};
ImportDocumentText ReadImportDocument(const std::string& path);
int ImportDocument(const ImportDocumentText& document, bool replace, bool json);

// The encoding an export document names in its header, or "".
std::string DocumentEncoding(const std::string& path);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_TRANSFER_H_
