// JSON for the pelmarin command: documents are read with nlohmann::json, and
// written by a small writer that keeps a layout people can read and diff
// (one record of a list per line). Every string is Unicode text (UTF-8);
// text fields are converted to and from the data set's encoding by the
// callers.
#ifndef PELMARIN_TOOLS_CLI_JSON_H_
#define PELMARIN_TOOLS_CLI_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pelmarin_cli {

// Members keep their document order.
using Json = nlohmann::ordered_json;

// Parses one JSON document. Returns false and sets *error ("line 3, column
// 2: syntax error ...") when it is not valid JSON (including strings that
// are not valid UTF-8 and unpaired surrogate escapes), holds a number too
// large for a double, or nests objects and arrays deeper than max_depth
// (checked before the document is built).
bool ParseJson(const std::string& text, Json* out, std::string* error, int max_depth);

// For an integer value: true, with its value. Floats (1.0 included) are not
// integers.
bool JsonInteger(const Json& v, int64_t* out);

// Appends s (valid UTF-8) as a JSON string literal, quotes included:
// quotes, backslashes and control characters escaped, the rest as it stands.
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
  void Bool(bool v);
  const std::string& str() const { return out_; }

 private:
  void BeforeValue();
  void AfterValue();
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
