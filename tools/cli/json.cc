// JSON reading and writing for the pelmarin command.
#include "json.h"

namespace pelmarin_cli {

bool ParseJson(const std::string& text, Json* out, std::string* error) {
  try {
    *out = Json::parse(text);
    return true;
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    std::string what = e.what();
    std::size_t at = what.find("at line ");
    *error = at == std::string::npos ? what : what.substr(at + 3);
    return false;
  }
}

bool JsonInteger(const Json& v, int64_t* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}

void AppendJsonString(std::string* out, const std::string& s) {
  // Text fields are checked when they are decoded; anything else that is not
  // valid UTF-8 (a path in a message) shows U+FFFD rather than failing.
  *out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void JsonWriter::Newline() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += compact_.back() ? ", " : ",";
    has_items_.back() = true;
    if (!compact_.back()) Newline();
  }
}

void JsonWriter::AfterValue() {
  if (has_items_.empty()) out_.push_back('\n');
}

void JsonWriter::BeginObject(bool compact) {
  BeforeValue();
  out_.push_back('{');
  has_items_.push_back(false);
  compact_.push_back(compact || (!compact_.empty() && compact_.back()));
}

void JsonWriter::EndObject() {
  bool had = has_items_.back();
  bool compact = compact_.back();
  has_items_.pop_back();
  compact_.pop_back();
  if (had && !compact) Newline();
  out_.push_back('}');
  AfterValue();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
  compact_.push_back(!compact_.empty() && compact_.back());
}

void JsonWriter::EndArray() {
  bool had = has_items_.back();
  bool compact = compact_.back();
  has_items_.pop_back();
  compact_.pop_back();
  if (had && !compact) Newline();
  out_.push_back(']');
  AfterValue();
}

void JsonWriter::Key(const std::string& key) {
  BeforeValue();
  AppendJsonString(&out_, key);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::String(const std::string& s) {
  BeforeValue();
  AppendJsonString(&out_, s);
  AfterValue();
}

void JsonWriter::Number(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  AfterValue();
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  AfterValue();
}

}  // namespace pelmarin_cli
