// The fields of the library's caller structures, described once and used for
// options, tables and JSON.
#ifndef PELMARIN_TOOLS_CLI_RECORDS_H_
#define PELMARIN_TOOLS_CLI_RECORDS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "cli.h"
#include "json.h"

namespace pelmarin_cli {

struct FieldDesc {
  enum Kind { kText, kFlags, kInt32, kValue };
  const char* key;  // JSON member name; the option is the same with '-' for '_'
  std::size_t offset;
  std::size_t width;  // bytes
  Kind kind;
};

using FieldList = std::vector<FieldDesc>;

// DoctorRecord: every field but reserved and the trailing byte.
const FieldList& DoctorFields();
// DoctorListEntry.
const FieldList& DoctorListFields();
// LocationRecord.
const FieldList& LocationFields();
// AreaRecord.
const FieldList& AreaFields();

// The option name of a field ("text-a").
std::string OptionName(const FieldDesc& f);

// Options that set fields, for a CommandSpec ("--text-a TEXT").
std::vector<OptionSpec> FieldOptions(const FieldList& fields, const char* skip = nullptr);

// How a record is named in messages: "doctor 'D1'", "area 3 'North'".
std::string RecordName(const char* kind, const FieldList& fields, const void* record);

// The text of a stored field for JSON: decoded from the data set's encoding.
// Throws a CommandFailure (refused) naming the record and the field, and the
// encoding that would read it, when the bytes are no text of the encoding.
std::string JsonFieldText(const void* field, std::size_t width, const std::string& record_name,
                          const char* field_name);

// Writes the record's fields as members of the current JSON object: text
// fields as strings without padding, numbers as numbers. kind names the
// record in messages ("doctor").
void WriteFieldsJson(JsonWriter* w, const char* kind, const FieldList& fields, const void* record);

// The record's fields as table cells, in the order of fields.
std::vector<std::string> FieldCells(const FieldList& fields, const void* record);
std::vector<std::string> FieldHeader(const FieldList& fields);

// Sets the fields whose options args holds. Throws UsageError for a value
// that does not fit.
void ApplyFieldOptions(const FieldList& fields, const Args& args, void* record);

// Sets the fields named in a JSON object (other members are ignored when
// their names are in extra, refused otherwise). Returns an empty string, or
// what is wrong; *not_storable is set when that is text the data set's
// encoding cannot hold.
std::string ApplyFieldsJson(const FieldList& fields, const Json& object, void* record,
                            const std::vector<std::string>& extra = {},
                            bool* not_storable = nullptr);

// What is wrong with a number member of a JSON object for its field (not an
// integer, or outside the field's range: "flags must be an integer from 0 to
// 65535, not 1.5"), or "" when every number member fits.
std::string NumberProblem(const FieldList& fields, const Json& object);

// One record as a JSON document (an object), as PrintRecord prints it.
std::string RecordJson(const char* kind, const FieldList& fields, const void* record);

// Prints one record as "name  value" lines, or with json as one JSON object.
void PrintRecord(const char* kind, const FieldList& fields, const void* record, bool json);

// Prints records as a table, or with json as one JSON array of objects.
void PrintRecords(const char* kind, const FieldList& fields,
                  const std::vector<const void*>& records, bool json);
template <typename Entry>
void PrintEntries(const char* kind, const FieldList& fields, const std::vector<Entry>& entries,
                  bool json) {
  std::vector<const void*> records;
  for (const Entry& e : entries) records.push_back(&e);
  PrintRecords(kind, fields, records, json);
}

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_RECORDS_H_
