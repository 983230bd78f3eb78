// JSON reading and writing for the pelmarin command.
#include "json.h"

namespace pelmarin_cli {

namespace {

// "line 3, column 2" of the byte offset at in text.
std::string LineAndColumn(const std::string& text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Reads a document as events, without building it: tells a syntax error,
// a number too large for a double, and nesting deeper than max_depth, before
// the document is built (whose building and removal would recurse as deep
// as it nests).
class Prescan : public nlohmann::json_sax<Json> {
 public:
  // Keeps a reference to text, not a copy, so the text must outlive the scan.
  Prescan(const std::string& text, int max_depth) : text_(text), max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    std::string what = e.what();
    // Skipping three characters drops "at " and the library's prefix, so the message opens with
    // "line".
    std::size_t at = what.find("at line ");
    if (at != std::string::npos) {
      error_ = what.substr(at + 3);
    } else if (what.find("number overflow") != std::string::npos) {
      error_ = LineAndColumn(text_, position > token.size() ? position - token.size() : 0) +
               ": the number " + token + " is too large for any field";
    } else {
      error_ = what;
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    // Counts the containers open at once, not their total. With max_depth 2, [[1],[2]] passes,
    // while a third bracket inside the second makes depth_ 3; the false returned then ends the
    // parse.
    if (++depth_ <= max_depth_) return true;
    error_ = "nested deeper (more than " + std::to_string(max_depth_) +
             " levels of objects and arrays) than any document this reads";
    return false;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  const std::string& text_;
  int max_depth_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

bool ParseJson(const std::string& text, Json* out, std::string* error, int max_depth) {
  Prescan prescan(text, max_depth);
  // The scan must come first: it stops at the depth limit while nothing has been built yet.
  if (!Json::sax_parse(text, &prescan)) {
    *error = prescan.error().empty() ? "not a JSON document" : prescan.error();
    return false;
  }
  // If the parse throws, the assignment never happens, so *out keeps its old value.
  try {
    *out = Json::parse(text);
    return true;
  } catch (const Json::exception& e) {
    *error = e.what();
    return false;
  }
}

bool JsonInteger(const Json& v, int64_t* out) {
  // Must be tested before is_number_integer, which is true for unsigned values too.
  // 9223372036854775808 is one above INT64_MAX and is refused here; the signed branch would turn
  // it negative. Where false is returned, *out is left alone.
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

// Indents by the containers open at the time of the call: two open give four spaces. The End
// methods pop theirs first, so a closing bracket lines up with the line that opened it.
void JsonWriter::Newline() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  // Key has already written the comma and the indentation for this member, so its value follows on
  // the same line.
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
  // With no container open the value was the whole document, which ends with a newline.
  if (has_items_.empty()) out_.push_back('\n');
}

void JsonWriter::BeginObject(bool compact) {
  BeforeValue();
  out_.push_back('{');
  has_items_.push_back(false);
  // Compactness is inherited: an object begun inside a compact one stays on its line even when
  // compact is false.
  compact_.push_back(compact || (!compact_.empty() && compact_.back()));
}

void JsonWriter::EndObject() {
  // Needs an open container, since back() on an empty vector is undefined. An object without
  // members skips the newline and comes out as {}.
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

// Must be followed by exactly one value, a container included, which clears after_key_.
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
