// The text encoding of a data set: how the bytes of its text fields map to
// Unicode. The command converts between it and UTF-8 (the terminal's and
// JSON's) for every value it takes or shows.
#ifndef PELMARIN_TOOLS_CLI_TEXT_ENCODING_H_
#define PELMARIN_TOOLS_CLI_TEXT_ENCODING_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmarin_cli {

class TextEncodingTable;

class TextEncoding {
 public:
  // The encoding known by this name or one of its aliases (letter case and
  // '-'/'_' do not matter), or nullptr.
  static const TextEncoding* Find(const std::string& name);
  // windows-1252: it reads every byte string, so nothing stored is ever
  // refused or lost, and it is what Windows hosts commonly write.
  static const TextEncoding& Default();
  // The names Find knows, for messages and help ("utf-8, windows-1252, ...").
  static std::string KnownNames();

  const char* name() const { return name_; }
  // True for the single-byte code pages, which map every byte to a character.
  bool reads_every_byte() const { return high_ != nullptr; }

  // Stored bytes as UTF-8 text. Fails only for utf-8, when the bytes are not
  // valid UTF-8; *bad_at then gets the offset of the first byte that is not.
  bool Decode(const std::string& stored, std::string* text, std::size_t* bad_at = nullptr) const;

  // UTF-8 text as stored bytes. Fails when text is not valid UTF-8 or holds a
  // character this encoding has no byte for; *why then says which ("'Ω'
  // (U+03A9) cannot be stored in windows-1252").
  bool Encode(const std::string& text, std::string* stored, std::string* why) const;

  // Stored bytes as shown on a terminal: the text, with control characters
  // and bytes that are no text of the encoding as \xNN (the stored byte).
  std::string Display(const std::string& stored) const;

 private:
  friend class TextEncodingTable;
  TextEncoding(const char* name, const uint16_t* high) : name_(name), high_(high) {}
  const char* name_;
  const uint16_t* high_;  // the code points of bytes 0x80..0xFF; nullptr for utf-8
};

// The data set's encoding for this run: the one it records, else
// --encoding, PELMARIN_ENCODING, else the default.
const TextEncoding& DataEncoding();
void SetDataEncoding(const TextEncoding& encoding, bool recorded = false);
// True when the data set records DataEncoding() (rather than it being named
// on the command line, or the default).
bool DataEncodingRecorded();

// ---- UTF-8 ---------------------------------------------------------------

// Length of the valid UTF-8 sequence that starts at s[i] (its code point in
// *cp), or 0 when the bytes there are not one (invalid, overlong, surrogate,
// cut short).
std::size_t Utf8SequenceAt(const std::string& s, std::size_t i, uint32_t* cp = nullptr);
void AppendUtf8(std::string* out, uint32_t cp);
// The columns a terminal gives the character: 0 for combining marks and
// zero-width characters, 2 for East Asian wide and fullwidth ones, else 1.
int TerminalColumns(uint32_t cp);
// True when cp is shown as an escape on a terminal: C0 and C1 controls, DEL.
inline bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_TEXT_ENCODING_H_
