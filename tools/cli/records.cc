// Field tables of the caller structures and the conversions built on them.
#include "records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pelmarin.h"
#include "text_encoding.h"

namespace pelmarin_cli {

// Describes each caller structure as a table of fields with key, offset, width and kind, and
// drives all conversions from these tables. The same key serves as JSON member, column heading
// and, through OptionName, command line option. Output goes from the raw record through FieldCells
// or WriteFieldsJson to the print functions; input goes from options or JSON through
// ApplyFieldOptions or ApplyFieldsJson back into the bytes of the record. A field added to a table
// thus appears in every one of these at once.
#define PELMARIN_TEXT(type, field) \
  FieldDesc { #field, offsetof(type, field), sizeof(type::field), FieldDesc::kText }
// The width is fixed at 2 because NumberAt and SetNumber copy a flag word as 16 bits.
#define PELMARIN_FLAGS(type) \
  FieldDesc { "flags", offsetof(type, flags), 2, FieldDesc::kFlags }

// The order of the entries is the order in which fields are printed, written as JSON and offered
// as options. The list is built on the first call and shared by reference afterwards.
const FieldList& DoctorFields() {
  static const FieldList fields = {
      PELMARIN_TEXT(DoctorRecord, code),      PELMARIN_FLAGS(DoctorRecord),
      PELMARIN_TEXT(DoctorRecord, id),        PELMARIN_TEXT(DoctorRecord, text_a),
      PELMARIN_TEXT(DoctorRecord, text_b),    PELMARIN_TEXT(DoctorRecord, text_c),
      PELMARIN_TEXT(DoctorRecord, text_d),    PELMARIN_TEXT(DoctorRecord, text_e),
      PELMARIN_TEXT(DoctorRecord, mark),      PELMARIN_TEXT(DoctorRecord, tag1_text),
      PELMARIN_TEXT(DoctorRecord, tag2_text), PELMARIN_TEXT(DoctorRecord, tag3_text),
      PELMARIN_TEXT(DoctorRecord, tag4_text), PELMARIN_TEXT(DoctorRecord, tag5_text),
      PELMARIN_TEXT(DoctorRecord, tag7_text), PELMARIN_TEXT(DoctorRecord, tag8_text),
  };
  return fields;
}

const FieldList& DoctorListFields() {
  static const FieldList fields = {
      PELMARIN_TEXT(DoctorListEntry, code),   PELMARIN_FLAGS(DoctorListEntry),
      PELMARIN_TEXT(DoctorListEntry, text_a), PELMARIN_TEXT(DoctorListEntry, text_b),
      PELMARIN_TEXT(DoctorListEntry, text_c), PELMARIN_TEXT(DoctorListEntry, text_d),
      PELMARIN_TEXT(DoctorListEntry, text_e),
  };
  return fields;
}

const FieldList& LocationFields() {
  static const FieldList fields = {
      PELMARIN_TEXT(LocationRecord, code),
      PELMARIN_FLAGS(LocationRecord),
      PELMARIN_TEXT(LocationRecord, text),
  };
  return fields;
}

// The key "unique" is matched by name in RecordName, which puts this number into messages.
const FieldList& AreaFields() {
  static const FieldList fields = {
      FieldDesc{"unique", offsetof(AreaRecord, unique), 4, FieldDesc::kInt32},
      PELMARIN_TEXT(AreaRecord, name),
      PELMARIN_TEXT(AreaRecord, text),
  };
  return fields;
}

#undef PELMARIN_TEXT
#undef PELMARIN_FLAGS

// Turns a key into its option spelling, so text_a becomes text-a. FieldOptions and
// ApplyFieldOptions both go through here, which keeps the offered and the looked-up names the
// same.
std::string OptionName(const FieldDesc& f) {
  std::string name = f.key;
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

namespace {

// Option names and help texts live as long as the program: keep them here.
const char* Keep(const std::string& s) {
  // Each string has its own allocation, because the vector may move its elements as it grows and a
  // short string held directly in it would take its characters along, leaving earlier c_str()
  // pointers dangling.
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(s));
  return kept.back()->c_str();
}

// Reads a number field widened to 64 bits, so that flag words stay unsigned (0xFFFF is 65535) and
// 32-bit numbers keep their sign. memcpy makes no demand on the alignment of the record.
int64_t NumberAt(const FieldDesc& f, const void* record) {
  const unsigned char* p = static_cast<const unsigned char*>(record) + f.offset;
  switch (f.kind) {
    case FieldDesc::kFlags:
    case FieldDesc::kValue: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case FieldDesc::kInt32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default:
      return 0;
  }
}

// Narrows v without a check, so the caller must have tested its range: 65536 would be stored in a
// flag word as 0.
void SetNumber(const FieldDesc& f, void* record, int64_t v) {
  unsigned char* p = static_cast<unsigned char*>(record) + f.offset;
  if (f.kind == FieldDesc::kInt32) {
    int32_t x = static_cast<int32_t>(v);
    std::memcpy(p, &x, 4);
  } else {
    uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(p, &x, 2);
  }
}

}  // namespace

// Leaves out the field whose key is skip; nullptr keeps them all. skip is compared with the key,
// thus "text_a" and not "text-a".
std::vector<OptionSpec> FieldOptions(const FieldList& fields, const char* skip) {
  std::vector<OptionSpec> options;
  for (const FieldDesc& f : fields) {
    if (skip != nullptr && std::strcmp(f.key, skip) == 0) continue;
    std::string help;
    const char* value = "TEXT";
    if (f.kind == FieldDesc::kText) {
      help = std::string(f.key) + ", at most " + std::to_string(f.width) +
             (f.width == 1 ? " byte" : " bytes");
    } else if (f.kind == FieldDesc::kFlags) {
      help = "flag word, 0 to 65535 or 0x0 to 0xFFFF";
      value = "N";
    } else {
      help = std::string(f.key);
      value = "N";
    }
    options.push_back(OptionSpec{Keep(OptionName(f)), value, Keep(help)});
  }
  return options;
}

// Builds the name used in messages, such as "area 3 'North'" for kind "area". Numbers have a loop
// of their own so that they come before the text wherever they stand in the table; of the code and
// name fields only the first is used.
std::string RecordName(const char* kind, const FieldList& fields, const void* record) {
  std::string name = kind;
  const char* p = static_cast<const char*>(record);
  for (const FieldDesc& f : fields) {
    if (f.kind == FieldDesc::kInt32 && std::strcmp(f.key, "unique") == 0) {
      name += " " + std::to_string(NumberAt(f, record));
    }
  }
  for (const FieldDesc& f : fields) {
    if (std::strcmp(f.key, "code") == 0 || std::strcmp(f.key, "name") == 0) {
      name += " '" + ShownField(p + f.offset, f.width) + "'";
      break;
    }
  }
  return name;
}

// Returns the field's text decoded from the data set's encoding, or throws CommandFailure naming
// the record, the field and the first bad byte. bad_at counts from the start of the field, which
// is why it also indexes the raw bytes.
std::string JsonFieldText(const void* field, std::size_t width, const std::string& record_name,
                          const char* field_name) {
  std::string text;
  std::size_t bad_at = 0;
  if (!DataEncoding().Decode(FieldText(field, width), &text, &bad_at)) {
    char byte[8];
    // The byte is read as unsigned since a negative char would be sign-extended and print as
    // FFFFFFE9 instead of E9.
    std::snprintf(byte, sizeof byte, "\\x%02X", static_cast<const unsigned char*>(field)[bad_at]);
    const std::string what = record_name + ": " + field_name + " is not valid " +
                             DataEncoding().name() + " (byte " + byte + " at offset " +
                             std::to_string(bad_at) + ")";
    // When the data set records its encoding, the message points to the check command; otherwise
    // it suggests choosing another encoding.
    if (DataEncodingRecorded()) {
      throw CommandFailure{kExitRefused, what +
                                             ", the encoding the data set records; 'pelmarin "
                                             "check' lists such text"};
    }
    throw CommandFailure{kExitRefused, what + "; --encoding " + TextEncoding::Default().name() +
                                           " reads every byte, or name the data set's encoding"};
  }
  return text;
}

// May throw from JsonFieldText with the object half written, so callers should send the writer's
// text out only after this has returned.
void WriteFieldsJson(JsonWriter* w, const char* kind, const FieldList& fields, const void* record) {
  for (const FieldDesc& f : fields) {
    w->Key(f.key);
    if (f.kind == FieldDesc::kText) {
      const char* p = static_cast<const char*>(record) + f.offset;
      w->String(JsonFieldText(p, f.width, RecordName(kind, fields, record), f.key));
    } else {
      w->Number(NumberAt(f, record));
    }
  }
}

std::vector<std::string> FieldCells(const FieldList& fields, const void* record) {
  std::vector<std::string> cells;
  for (const FieldDesc& f : fields) {
    if (f.kind == FieldDesc::kText) {
      cells.push_back(ShownField(static_cast<const char*>(record) + f.offset, f.width));
    } else {
      cells.push_back(std::to_string(NumberAt(f, record)));
    }
  }
  return cells;
}

// Follows the table's order as FieldCells does, so headings and cells line up.
std::vector<std::string> FieldHeader(const FieldList& fields) {
  std::vector<std::string> header;
  for (const FieldDesc& f : fields) header.push_back(f.key);
  return header;
}

// Changes only the fields whose option was given, so the record may already hold values that are
// to be kept. Fields are stored one by one in table order: when a later value is refused by an
// exception, the earlier ones are already in the record.
void ApplyFieldOptions(const FieldList& fields, const Args& args, void* record) {
  for (const FieldDesc& f : fields) {
    std::string option = OptionName(f);
    const std::string* value = args.Value(option);
    if (value == nullptr) continue;
    char* p = static_cast<char*>(record) + f.offset;
    switch (f.kind) {
      case FieldDesc::kText:
        StoreFieldOrThrow(f.key, *value, p, f.width);
        break;
      case FieldDesc::kFlags:
      case FieldDesc::kValue:
        SetNumber(f, record, FlagsValue("--" + option, *value));
        break;
      case FieldDesc::kInt32:
        SetNumber(f, record, AreaNumberValue("--" + option, *value));
        break;
    }
  }
}

namespace {

// What is wrong with v as the value of a number field, or "".
std::string NumberValueProblem(const FieldDesc& field, const Json& v) {
  const bool wide = field.kind == FieldDesc::kInt32;
  int64_t n = 0;
  const bool integer = JsonInteger(v, &n);
  // A 32-bit field takes the whole int32 range, the other number kinds only 0 to 65535. For flags,
  // 70000 is an integer but too large, and gives "flags must be an integer from 0 to 65535, not
  // 70000".
  if (integer && (wide ? n >= INT32_MIN && n <= INT32_MAX : n >= 0 && n <= 0xFFFF)) return "";
  std::string shown = v.is_number() || v.is_boolean() || v.is_null() ? v.dump()
                      : v.is_string()                                ? "a string"
                      : v.is_array()                                 ? "an array"
                                                                     : "an object";
  return std::string(field.key) + " must be an integer from " +
         (wide ? "-2147483648 to 2147483647" : "0 to 65535") + ", not " + DisplayText(shown);
}

}  // namespace

// Looks at the number fields alone and stores nothing, returning the first problem found. Text
// fields and unknown members are passed over, and a value that is not an object gives "" here;
// ApplyFieldsJson is what reports those.
std::string NumberProblem(const FieldList& fields, const Json& object) {
  if (!object.is_object()) return std::string();
  for (const auto& member : object.items()) {
    for (const FieldDesc& f : fields) {
      if (f.kind == FieldDesc::kText || member.key() != f.key) continue;
      std::string why = NumberValueProblem(f, member.value());
      if (!why.empty()) return why;
    }
  }
  return std::string();
}

// Stores the members of object in record and returns "" or the first problem. Members that are
// absent leave their fields as they were. Storing goes member by member, so after a problem the
// record may hold some of the new values and should not be used as if complete.
std::string ApplyFieldsJson(const FieldList& fields, const Json& object, void* record,
                            const std::vector<std::string>& extra, bool* not_storable) {
  if (!object.is_object()) return "not an object";
  for (const auto& member : object.items()) {
    const FieldDesc* field = nullptr;
    for (const FieldDesc& f : fields) {
      if (member.key() == f.key) field = &f;
    }
    if (field == nullptr) {
      bool known = false;
      // Names in extra are accepted without being stored; their values are left to the caller.
      for (const std::string& e : extra) known = known || member.key() == e;
      if (!known) return "unknown member \"" + DisplayText(member.key()) + "\"";
      continue;
    }
    const Json& v = member.value();
    char* p = static_cast<char*>(record) + field->offset;
    if (field->kind == FieldDesc::kText) {
      if (!v.is_string()) return std::string(field->key) + " must be a string";
      std::string why = StoreField(field->key, v.get<std::string>(), p, field->width, not_storable);
      if (!why.empty()) return why;
      continue;
    }
    // The range check has to come before SetNumber, which would cut an oversized value down
    // silently.
    std::string why = NumberValueProblem(*field, v);
    if (!why.empty()) return why;
    int64_t n = 0;
    JsonInteger(v, &n);
    SetNumber(*field, record, n);
  }
  return std::string();
}

std::string RecordJson(const char* kind, const FieldList& fields, const void* record) {
  JsonWriter w;
  w.BeginObject();
  WriteFieldsJson(&w, kind, fields, record);
  w.EndObject();
  return w.str();
}

void PrintRecord(const char* kind, const FieldList& fields, const void* record, bool json) {
  if (json) {
    // The whole text is built before anything is printed, so a field that cannot be decoded throws
    // with standard output still untouched.
    std::fputs(RecordJson(kind, fields, record).c_str(), stdout);
    return;
  }
  std::vector<std::string> cells = FieldCells(fields, record);
  std::size_t width = 0;
  for (const FieldDesc& f : fields) width = std::max(width, std::strlen(f.key));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string line = std::string(fields[i].key);
    // Values start two columns after the longest key. For an area that key is "unique" with 6
    // characters, so "name" gets 6 - 4 + 2 = 4 spaces and its value starts after 8.
    line.append(width - line.size() + 2, ' ');
    line += cells[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
}

// Prints one JSON array or one table for all records. No records still give an empty array, and as
// with a single record, the JSON is complete before it is written out.
void PrintRecords(const char* kind, const FieldList& fields,
                  const std::vector<const void*>& records, bool json) {
  if (json) {
    JsonWriter w;
    w.BeginArray();
    for (const void* record : records) {
      w.BeginObject(true);
      WriteFieldsJson(&w, kind, fields, record);
      w.EndObject();
    }
    w.EndArray();
    std::fputs(w.str().c_str(), stdout);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const void* record : records) rows.push_back(FieldCells(fields, record));
  PrintTable(FieldHeader(fields), rows);
}

}  // namespace pelmarin_cli
