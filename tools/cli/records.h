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

// Writes the record's fields as members of the current JSON object: text
// fields as strings without padding, numbers as numbers.
void WriteFieldsJson(JsonWriter* w, const FieldList& fields, const void* record);

// The record's fields as table cells, in the order of fields.
std::vector<std::string> FieldCells(const FieldList& fields, const void* record);
std::vector<std::string> FieldHeader(const FieldList& fields);

// Sets the fields whose options args holds. Throws UsageError for a value
// that does not fit.
void ApplyFieldOptions(const FieldList& fields, const Args& args, void* record);

// Sets the fields named in a JSON object (other members are ignored when
// their names are in extra, refused otherwise). Returns an empty string, or
// what is wrong.
std::string ApplyFieldsJson(const FieldList& fields, const JsonValue& object, void* record,
                            const std::vector<std::string>& extra = {});

// Prints one record as "name  value" lines, or with json as one JSON object.
void PrintRecord(const FieldList& fields, const void* record, bool json = false);

// Prints records as a table, or with json as one JSON array of objects.
void PrintRecords(const FieldList& fields, const std::vector<const void*>& records, bool json);
template <typename Entry>
void PrintEntries(const FieldList& fields, const std::vector<Entry>& entries, bool json) {
  std::vector<const void*> records;
  for (const Entry& e : entries) records.push_back(&e);
  PrintRecords(fields, records, json);
}

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_RECORDS_H_
