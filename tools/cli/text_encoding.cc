// The single-byte code pages and UTF-8 of the pelmarin command.
#include "text_encoding.h"

#include <cctype>
#include <cstdio>

namespace pelmarin_cli {

namespace {

// Bytes 0x80..0xFF of each code page; 0x00..0x7F are ASCII in all of them.
// Windows-1252 leaves five bytes unassigned; they map to the C1 controls of
// the same value (U+0081, U+008D, U+008F, U+0090, U+009D), so that every
// byte string reads and writes back unchanged.
const uint16_t kWindows1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
    0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
    0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB,
    0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
    0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// Indexed by the byte minus 0x80. It differs from ISO-8859-1 at eight bytes: 0xA4, 0xA6, 0xA8,
// 0xB4, 0xB8 and 0xBC to 0xBE. Byte 0xA4, for example, is entry 36 and gives U+20AC, the euro
// sign.
const uint16_t kIso8859_15[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087, 0x0088, 0x0089, 0x008A, 0x008B,
    0x008C, 0x008D, 0x008E, 0x008F, 0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
    0x20AC, 0x00A5, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x017D, 0x00B5, 0x00B6, 0x00B7, 0x017E, 0x00B9, 0x00BA, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
    0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// Letters sit at other bytes here than in the other tables: U+00E9 is 0x82 in this one and 0xE9 in
// Windows-1252. No entry is a C1 control, so Encode refuses U+0080 to U+009F for this code page.
const uint16_t kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// ISO-8859-1 maps each byte to the code point of its value.
const uint16_t kIso8859_1[128] = {
#define PELMARIN_ROW(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
    PELMARIN_ROW(0x80), PELMARIN_ROW(0x88), PELMARIN_ROW(0x90), PELMARIN_ROW(0x98),
    PELMARIN_ROW(0xA0), PELMARIN_ROW(0xA8), PELMARIN_ROW(0xB0), PELMARIN_ROW(0xB8),
    PELMARIN_ROW(0xC0), PELMARIN_ROW(0xC8), PELMARIN_ROW(0xD0), PELMARIN_ROW(0xD8),
    PELMARIN_ROW(0xE0), PELMARIN_ROW(0xE8), PELMARIN_ROW(0xF0), PELMARIN_ROW(0xF8),
#undef PELMARIN_ROW
};

// One row of the lookup table. The names must be in folded form, lower case with '-', because Find
// folds only the name it is given.
struct Known {
  const char* names;  // the name first, then aliases, separated by '|'
  const TextEncoding* encoding;
};

// Lower case, '_' as '-'.
std::string Folded(const std::string& name) {
  std::string out;
  for (char c : name) {
    // The cast to unsigned char matters where char is signed: tolower is undefined for negative
    // values other than EOF, and bytes from 0x80 up would arrive as such.
    out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The result is four characters, a backslash, an x and two upper-case digits, so the buffer has
// room for them and the terminator.
std::string HexByte(unsigned char b) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", b);
  return hex;
}

}  // namespace

// A friend of TextEncoding, whose constructor from a name and a table is private; the encodings
// are built in List.
class TextEncodingTable {
 public:
  static const Known* List(std::size_t* count);
};

// The encodings are function-local statics, built on the first call, so the table is ready even
// for a caller that runs during static initialization. Their addresses stay the same from then on,
// which is what lets Find hand out plain pointers and SetDataEncoding keep one.
const Known* TextEncodingTable::List(std::size_t* count) {
  static const TextEncoding utf8("utf-8", nullptr);
  static const TextEncoding cp1252("windows-1252", kWindows1252);
  static const TextEncoding latin1("iso-8859-1", kIso8859_1);
  static const TextEncoding latin9("iso-8859-15", kIso8859_15);
  static const TextEncoding cp850("cp850", kCp850);
  static const Known known[] = {
      {"utf-8|utf8", &utf8},
      {"windows-1252|cp1252", &cp1252},
      {"iso-8859-1|latin1|latin-1|iso8859-1", &latin1},
      {"iso-8859-15|latin9|latin-9|iso8859-15", &latin9},
      {"cp850|ibm850", &cp850},
  };
  *count = sizeof known / sizeof known[0];
  return known;
}

// Compares the folded name with each '|'-separated part of each row and returns the encoding of
// the first equal part. Whole parts are compared, so "latin" does not find "latin1", and an empty
// name finds nothing because no row has an empty part.
const TextEncoding* TextEncoding::Find(const std::string& name) {
  std::size_t count;
  const Known* known = TextEncodingTable::List(&count);
  const std::string wanted = Folded(name);
  for (std::size_t i = 0; i < count; ++i) {
    std::string names = known[i].names;
    std::size_t start = 0;
    for (;;) {
      // With "latin1" wanted, the row for iso-8859-1 has its first bar at 10, and the ten
      // characters before it differ. The search resumes at 11, finds the next bar at 17, and the
      // six characters between them match. After the last bar, find gives npos and the rest of the
      // string is the part.
      std::size_t bar = names.find('|', start);
      if (names.compare(start, bar == std::string::npos ? std::string::npos : bar - start,
                        wanted) == 0) {
        return known[i].encoding;
      }
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  return nullptr;
}

// Dereferences the result of Find unchecked, so this name has to stay in the table.
const TextEncoding& TextEncoding::Default() { return *Find("windows-1252"); }

std::string TextEncoding::KnownNames() {
  std::size_t count;
  const Known* known = TextEncodingTable::List(&count);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += known[i].encoding->name();
  }
  return out;
}

// The output is cleared before stored is read, so the two must be different strings. On failure
// text is left empty; on success *bad_at is not touched.
bool TextEncoding::Decode(const std::string& stored, std::string* text, std::size_t* bad_at) const {
  text->clear();
  if (high_ != nullptr) {
    // The table is consulted for the upper half alone. Byte 0x80 in Windows-1252 is entry 0,
    // U+20AC, and comes out as the three bytes E2 82 AC.
    for (unsigned char b : stored) AppendUtf8(text, b < 0x80 ? b : high_[b - 0x80]);
    return true;
  }
  // UTF-8 needs no conversion, just a check of every sequence before the bytes are copied as they
  // are.
  for (std::size_t i = 0; i < stored.size();) {
    std::size_t n = Utf8SequenceAt(stored, i);
    if (n == 0) {
      if (bad_at != nullptr) *bad_at = i;
      return false;
    }
    i += n;
  }
  *text = stored;
  return true;
}

// Works one UTF-8 sequence at a time. On failure stored keeps the characters converted before the
// bad one, so it is usable only when the result is true. The caller must pass a why, since the
// failure paths write to it unchecked.
bool TextEncoding::Encode(const std::string& text, std::string* stored, std::string* why) const {
  stored->clear();
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp;
    std::size_t n = Utf8SequenceAt(text, i, &cp);
    if (n == 0) {
      *why = "is not valid UTF-8 (byte " + HexByte(static_cast<unsigned char>(text[i])) +
             " at offset " + std::to_string(i) + ")";
      return false;
    }
    // ASCII has the same bytes in every code page here, and for UTF-8 the valid sequence is
    // already the stored form.
    if (high_ == nullptr || cp < 0x80) {
      stored->append(text, i, n);
    } else {
      int byte = -1;
      // Searches the table backwards, from code point to byte. U+20AC is entry 0 of Windows-1252
      // and gives 0x80, but entry 36 of ISO-8859-15 and gives 0xA4.
      for (int k = 0; k < 128 && byte < 0; ++k) {
        if (high_[k] == cp) byte = 0x80 + k;
      }
      if (byte < 0) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
        // A control character is named by its code alone, so that the message does not send it raw
        // to a terminal.
        std::string shown = IsControl(cp) ? std::string() : "'" + text.substr(i, n) + "' ";
        *why = "holds " + shown + "(" + code + "), which " + name_ + " cannot store";
        return false;
      }
      stored->push_back(static_cast<char>(byte));
    }
    i += n;
  }
  return true;
}

// Unlike Decode this cannot fail: a byte that starts no valid sequence is escaped and the scan
// goes on with the next one. A backslash in the data is not escaped, so the result is for reading
// and cannot be turned back into the stored bytes.
std::string TextEncoding::Display(const std::string& stored) const {
  std::string out;
  for (std::size_t i = 0; i < stored.size();) {
    unsigned char b = static_cast<unsigned char>(stored[i]);
    uint32_t cp;
    std::size_t n;
    if (high_ != nullptr) {
      cp = b < 0x80 ? b : high_[b - 0x80];
      n = 1;
    } else {
      n = Utf8SequenceAt(stored, i, &cp);
    }
    // The test of n has to come first, because Utf8SequenceAt leaves cp unset when it returns 0.
    if (n == 0 || IsControl(cp)) {
      // A control character in UTF-8 shows each of its bytes.
      std::size_t bytes = n == 0 ? 1 : n;
      // U+0085 stored as UTF-8 shows as \xC2\x85, while byte 0x85 in ISO-8859-1 shows as \x85.
      for (std::size_t k = 0; k < bytes; ++k)
        out += HexByte(static_cast<unsigned char>(stored[i + k]));
      i += bytes;
      continue;
    }
    if (high_ != nullptr) {
      AppendUtf8(&out, cp);
    } else {
      out.append(stored, i, n);
    }
    i += n;
  }
  return out;
}

namespace {
// State shared by the whole process and changed without a lock. A null pointer means that no
// encoding was set, and DataEncoding then falls back to the default.
const TextEncoding* data_encoding = nullptr;
bool data_encoding_recorded = false;
}  // namespace

const TextEncoding& DataEncoding() {
  return data_encoding != nullptr ? *data_encoding : TextEncoding::Default();
}

// Keeps the address, not a copy, so the encoding must live as long as it is in use. Those from
// Find and Default do.
void SetDataEncoding(const TextEncoding& encoding, bool recorded) {
  data_encoding = &encoding;
  data_encoding_recorded = recorded;
}

bool DataEncodingRecorded() { return data_encoding_recorded; }

// The index must be inside the string. *cp_out is written only when a sequence is accepted.
std::size_t Utf8SequenceAt(const std::string& s, std::size_t i, uint32_t* cp_out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) {
    if (cp_out != nullptr) *cp_out = c;
    return 1;
  }
  // The lead byte gives the length and the top bits. 0x80 to 0xBF are continuation bytes, 0xC0 and
  // 0xC1 could start only overlong forms, and above 0xF4 every value would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong and too large values show only once the bits are joined: E0 80 80 gives 0 and F4 90
  // 80 80 gives 0x110000. Two-byte sequences need no test, as the lead 0xC2 already starts at
  // 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp_out != nullptr) *cp_out = cp;
  return n;
}

// Does not check cp, so surrogates and values above U+10FFFF are the caller's to keep out. U+00E9
// becomes C3 A9: 0xC0 with the upper bits 3, then 0x80 with the lower bits 0x29.
void AppendUtf8(std::string* out, uint32_t cp) {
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

namespace {

// Both ends belong to the range. Tables of these must be in ascending order without overlaps, or
// the binary search in InRanges misses entries.
struct Range {
  uint32_t first, last;
};

// Characters a terminal shows in no column of their own: combining marks
// (on the character before them), zero-width spaces and joiners, variation
// selectors and the vowels and finals of decomposed Hangul.
const Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1160, 0x11FF},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2060, 0x2064},   {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters, which take two columns.
const Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Binary search over the half-open span from lo to hi; N comes from the array, so adding a range
// needs no other change.
template <std::size_t N>
bool InRanges(uint32_t cp, const Range (&ranges)[N]) {
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (cp > ranges[mid].last) {
      lo = mid + 1;
    } else if (cp < ranges[mid].first) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

// The two tables share no code point. U+0301 gives 0, U+4E00 gives 2 and U+00E9 gives 1. Control
// characters are in neither table and count as 1.
int TerminalColumns(uint32_t cp) {
  if (InRanges(cp, kZeroWidth)) return 0;
  return InRanges(cp, kWide) ? 2 : 1;
}

}  // namespace pelmarin_cli
