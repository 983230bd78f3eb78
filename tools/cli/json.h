// A small JSON reader and writer for the pelmarin command.
//
// Strings are byte strings. On output, valid UTF-8 is written as it stands,
// control characters and quotes are escaped, and every byte that is not part
// of a valid UTF-8 sequence is written as \u00XX with XX its value. On input,
// the escapes \u0080 to \u00FF stand for that single byte (so that a document
// this command wrote reads back byte for byte), other \u escapes become UTF-8.
#ifndef PELMARIN_TOOLS_CLI_JSON_H_
#define PELMARIN_TOOLS_CLI_JSON_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelmarin_cli {

class JsonValue {
 public:
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;

  Type type() const { return type_; }
  bool is_null() const { return type_ == kNull; }
  bool is_string() const { return type_ == kString; }
  bool is_number() const { return type_ == kNumber; }
  bool is_array() const { return type_ == kArray; }
  bool is_object() const { return type_ == kObject; }

  const std::string& string() const { return text_; }
  // For a number: true when it is an integer that fits 64 bits.
  bool integer(int64_t* out) const;
  const std::vector<JsonValue>& array() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }
  // The member with this key, or nullptr.
  const JsonValue* Find(const std::string& key) const;

  // Where the value started in the document (line, 1-based).
  int line() const { return line_; }

 private:
  friend class JsonParser;
  Type type_ = kNull;
  bool bool_ = false;
  std::string text_;  // string content, or the number's source text
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
  int line_ = 0;
};

// Parses one JSON document. Returns false and sets *error (with the line) on
// a syntax error, trailing content or nesting deeper than 64 levels.
bool ParseJson(const std::string& text, JsonValue* out, std::string* error);

// Appends s as a JSON string literal, quotes included.
void AppendJsonString(std::string* out, const std::string& s);

// Builds a JSON document with two-space indentation.
class JsonWriter {
 public:
  // A compact object is written on one line (for objects of plain values).
  void BeginObject(bool compact = false);
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(const std::string& key);
  void String(const std::string& s);
  void Number(int64_t v);
  const std::string& str() const { return out_; }

 private:
  void BeforeValue();
  void Newline();
  std::string out_;
  // Per open container: whether it has an element yet, and whether it is
  // written on one line.
  std::vector<bool> has_items_;
  std::vector<bool> compact_;
  bool after_key_ = false;
};

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_JSON_H_
