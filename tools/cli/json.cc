// JSON reading and writing for the pelmarin command.
#include "json.h"

#include <cstdio>
#include <cstdlib>

#include "cli.h"

namespace pelmarin_cli {

bool JsonValue::integer(int64_t* out) const {
  if (type_ != kNumber) return false;
  const std::string& t = text_;
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && t[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == t.size()) return false;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;  // fraction or exponent
    uint64_t next = v * 10 + static_cast<uint64_t>(t[i] - '0');
    if (next / 10 != v || next > 9223372036854775808ULL) return false;
    v = next;
  }
  if (!negative && v > 9223372036854775807ULL) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

const JsonValue* JsonValue::Find(const std::string& key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}

  bool Parse(JsonValue* out, std::string* error) {
    SkipSpace();
    if (!ParseValue(out, 0)) {
      *error = Where() + error_;
      return false;
    }
    SkipSpace();
    if (pos_ != s_.size()) {
      *error = Where() + "unexpected text after the document";
      return false;
    }
    return true;
  }

 private:
  std::string Where() const { return "line " + std::to_string(line_) + ": "; }

  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++pos_;
    }
  }

  bool Literal(const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (s_.compare(pos_, n, word) != 0) return Fail("invalid value");
    pos_ += n;
    return true;
  }

  bool ParseValue(JsonValue* v, int depth) {
    if (depth > 64) return Fail("nesting too deep");
    if (pos_ >= s_.size()) return Fail("unexpected end of the document");
    v->line_ = line_;
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(v, depth);
      case '[':
        return ParseArray(v, depth);
      case '"':
        v->type_ = JsonValue::kString;
        return ParseString(&v->text_);
      case 't':
        v->type_ = JsonValue::kBool;
        v->bool_ = true;
        return Literal("true");
      case 'f':
        v->type_ = JsonValue::kBool;
        return Literal("false");
      case 'n':
        v->type_ = JsonValue::kNull;
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
        return Fail(std::string("unexpected character '") + DisplayText(std::string(1, c)) + "'");
    }
  }

  bool ParseObject(JsonValue* v, int depth) {
    v->type_ = JsonValue::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a member name");
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      SkipSpace();
      JsonValue member;
      if (!ParseValue(&member, depth + 1)) return false;
      v->members_.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool ParseArray(JsonValue* v, int depth) {
    v->type_ = JsonValue::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      JsonValue item;
      if (!ParseValue(&item, depth + 1)) return false;
      v->items_.push_back(std::move(item));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool ParseNumber(JsonValue* v) {
    v->type_ = JsonValue::kNumber;
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&]() {
      std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Fail("invalid number");
    }
    v->text_ = s_.substr(start, pos_ - start);
    return true;
  }

  bool Hex4(uint32_t* out) {
    if (pos_ + 4 > s_.size()) return Fail("invalid \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("invalid \\u escape");
      }
    }
    *out = v;
    return true;
  }

  static void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (s_.compare(pos_, 2, "\\u") != 0) return Fail("unpaired surrogate escape");
            pos_ += 2;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("unpaired surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("unpaired surrogate escape");
          }
          if (cp >= 0x80 && cp <= 0xFF) {
            out->push_back(static_cast<char>(cp));  // a raw byte
          } else {
            AppendUtf8(out, cp);
          }
          break;
        }
        default:
          return Fail("invalid escape in a string");
      }
    }
  }

  const std::string& s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::string error_;
};

bool ParseJson(const std::string& text, JsonValue* out, std::string* error) {
  JsonParser parser(text);
  *out = JsonValue();
  return parser.Parse(out, error);
}

void AppendJsonString(std::string* out, const std::string& s) {
  out->push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        *out += "\\\"";
        ++i;
        continue;
      case '\\':
        *out += "\\\\";
        ++i;
        continue;
      case '\n':
        *out += "\\n";
        ++i;
        continue;
      case '\t':
        *out += "\\t";
        ++i;
        continue;
      case '\r':
        *out += "\\r";
        ++i;
        continue;
      default:
        break;
    }
    std::size_t n = ValidUtf8Length(s, i);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      *out += esc;
      ++i;
    } else {
      out->append(s, i, n);
      i += n;
    }
  }
  out->push_back('"');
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
  if (has_items_.empty()) out_.push_back('\n');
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
  if (has_items_.empty()) out_.push_back('\n');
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
  if (has_items_.empty()) out_.push_back('\n');
}

void JsonWriter::Number(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  if (has_items_.empty()) out_.push_back('\n');
}

}  // namespace pelmarin_cli
