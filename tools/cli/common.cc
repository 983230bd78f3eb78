// Argument parsing, value conversion and table output for the pelmarin command.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "platform.h"
#include "text_encoding.h"

namespace pelmarin_cli {

namespace {

std::string Normalized(std::string name) {
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

const OptionSpec* FindOption(const CommandSpec& spec, const std::string& name) {
  for (const OptionSpec& o : spec.options) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

}  // namespace

bool ParseArgs(const CommandSpec& spec, const std::vector<std::string>& argv, Args* args) {
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && (a == "--help" || a == "-h")) {
      for (const std::string& other : argv) {
        if (other == "--json") throw UsageError{"--json does not apply to --help"};
      }
      PrintHelp(spec);
      return false;
    }
    if (!options_done && a == "-q" && FindOption(spec, "quiet") != nullptr) {
      args->switches["quiet"] = true;
      continue;
    }
    if (options_done || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      args->positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::string value;
    bool has_inline_value = false;
    std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_inline_value = true;
    }
    name = Normalized(name);
    const OptionSpec* option = FindOption(spec, name);
    if (option == nullptr && name == "json" && !has_inline_value) {
      args->switches[name] = true;  // every command takes --json
      continue;
    }
    if (option == nullptr) {
      throw UsageError{"unknown option --" + name + " for '" + spec.name + "'"};
    }
    if (option->value == nullptr) {
      if (has_inline_value) throw UsageError{"option --" + name + " takes no value"};
      args->switches[name] = true;
      continue;
    }
    if (!has_inline_value) {
      if (i + 1 >= argv.size()) throw UsageError{"option --" + name + " needs a value"};
      value = argv[++i];
    }
    args->values[name] = value;
  }
  return true;
}

std::vector<OptionSpec> HelpOptions(const CommandSpec& spec) {
  std::vector<OptionSpec> options = spec.options;
  if (FindOption(spec, "json") == nullptr) options.push_back({"json", nullptr, "print JSON"});
  return options;
}

void PrintHelp(const CommandSpec& spec) {
  std::printf("Usage: pelmarin [--data DIR] %s\n\n%s\n", spec.usage, spec.summary);
  const std::vector<OptionSpec> options = HelpOptions(spec);
  {
    std::printf("\nOptions:\n");
    std::size_t width = 0;
    std::vector<std::string> left;
    for (const OptionSpec& o : options) {
      std::string l = std::string("--") + o.name;
      if (o.value != nullptr) l += std::string(" ") + o.value;
      if (l.size() > width) width = l.size();
      left.push_back(l);
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
      std::printf("  %-*s  %s\n", static_cast<int>(width), left[i].c_str(), options[i].help);
    }
  }
  if (spec.details != nullptr) std::printf("\n%s\n", spec.details);
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  int base = 10;
  std::size_t start = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t v = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * base + d;
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool ParseInt32(const std::string& text, int32_t* out) {
  bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude;
  if (!ParseUnsigned(negative ? text.substr(1) : text, negative ? 2147483648ULL : 2147483647ULL,
                     &magnitude)) {
    return false;
  }
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
  return true;
}

uint16_t FlagsValue(const std::string& option, const std::string& text) {
  uint64_t v;
  if (!ParseUnsigned(text, 0xFFFF, &v)) {
    throw UsageError{option + " must be a number from 0 to 65535 (or 0x0 to 0xFFFF), not '" +
                     DisplayText(text) + "'"};
  }
  return static_cast<uint16_t>(v);
}

int32_t AreaNumberValue(const std::string& option, const std::string& text) {
  int32_t v;
  if (!ParseInt32(text, &v) || v == 0) {
    throw UsageError{option + " must be a non-zero area number, not '" + DisplayText(text) + "'"};
  }
  return v;
}

int32_t CountValue(const std::string& option, const std::string& text) {
  uint64_t v;
  if (!ParseUnsigned(text, 1000000000, &v) || v == 0) {
    throw UsageError{option + " must be a positive number, not '" + DisplayText(text) + "'"};
  }
  return static_cast<int32_t>(v);
}

std::string StoreField(const std::string& name, const std::string& text, void* field,
                       std::size_t width, bool* not_storable) {
  std::string stored, why;
  if (!DataEncoding().Encode(text, &stored, &why)) {
    if (not_storable != nullptr) *not_storable = true;
    return name + " " + why;
  }
  if (stored.size() > width) {
    return name + " is " + std::to_string(stored.size()) + " bytes long; the field holds " +
           std::to_string(width);
  }
  if (stored.find('\0') != std::string::npos) return name + " contains a zero byte";
  std::memset(field, ' ', width);
  std::memcpy(field, stored.data(), stored.size());
  return std::string();
}

void StoreFieldOrThrow(const std::string& name, const std::string& text, void* field,
                       std::size_t width) {
  std::string why = StoreField(name, text, field, width);
  if (!why.empty()) throw UsageError{why};
}

std::string FieldArg(const std::string& name, const std::string& text, std::size_t width) {
  std::string field(width, ' ');
  StoreFieldOrThrow(name, text, &field[0], width);
  return field;
}

std::string FieldText(const void* field, std::size_t width) {
  const char* p = static_cast<const char*>(field);
  std::size_t end = 0;
  while (end < width && p[end] != '\0') ++end;
  while (end > 0 && p[end - 1] == ' ') --end;
  return std::string(p, end);
}

bool FieldBlank(const void* field, std::size_t width) { return FieldText(field, width).empty(); }

std::string ShownField(const void* field, std::size_t width) {
  return DataEncoding().Display(FieldText(field, width));
}

std::string DisplayText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    std::size_t n = Utf8SequenceAt(text, i, &cp);
    if (n == 0 || IsControl(cp)) {
      std::size_t bytes = n == 0 ? 1 : n;
      for (std::size_t k = 0; k < bytes; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i + k]));
        out += hex;
      }
      i += bytes;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

std::size_t DisplayWidth(const std::string& shown) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < shown.size();) {
    uint32_t cp = 0;
    const std::size_t n = Utf8SequenceAt(shown, i, &cp);
    w += n == 0 ? 1 : static_cast<std::size_t>(TerminalColumns(cp));
    i += n == 0 ? 1 : n;
  }
  return w;
}

void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size(), 0);
  for (std::size_t c = 0; c < header.size(); ++c) widths[c] = DisplayWidth(header[c]);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      std::size_t w = DisplayWidth(row[c]);
      if (w > widths[c]) widths[c] = w;
    }
  }
  auto print_row = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - DisplayWidth(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  };
  print_row(header);
  for (const auto& row : rows) print_row(row);
}

bool ReplaceFileDurably(const std::string& path, const std::string& data, std::string* error) {
  std::string temp;
  if (!WriteNewFileBeside(path, data, &temp, error)) return false;
  if (!RenameDurably(temp, path, error)) {
    RemovePath(temp);
    return false;
  }
  return true;
}

std::string WithoutPasswords(const std::string& text) {
  std::string s = text;
  // "scheme://user:password@host": the password up to the last '@' before
  // the end of the authority.
  for (std::size_t at = s.find("://"); at != std::string::npos; at = s.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = s.find_first_of("/?# \t\n'\"", start);
    const std::size_t stop = end == std::string::npos ? s.size() : end;
    const std::size_t last_at = s.rfind('@', stop == 0 ? 0 : stop - 1);
    if (last_at == std::string::npos || last_at < start) continue;
    const std::size_t colon = s.find(':', start);
    if (colon < last_at) s.replace(colon + 1, last_at - colon - 1, "***");
  }
  // "password=VALUE" (a URI parameter or a connection setting).
  for (std::size_t at = s.find("password="); at != std::string::npos;
       at = s.find("password=", at + 1)) {
    const std::size_t start = at + 9;
    const std::size_t end = s.find_first_of("&/ \t\n'\"", start);
    s.replace(start, (end == std::string::npos ? s.size() : end) - start, "***");
  }
  return s;
}

}  // namespace pelmarin_cli
