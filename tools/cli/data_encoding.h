// The data set's text encoding as the data set records it (the property
// "encoding"), set-encoding, and the check of stored text against an
// encoding.
#ifndef PELMARIN_TOOLS_CLI_DATA_ENCODING_H_
#define PELMARIN_TOOLS_CLI_DATA_ENCODING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

namespace pelmarin_cli {

class TextEncoding;

struct RecordedEncoding {
  int32_t status = 0;  // of pelmarin_support_get_property: 0, 4 none recorded, ...
  bool recorded = false;
  std::string name;  // as recorded
};

// What the data set records (the data directory's).
RecordedEncoding ReadRecordedEncoding();

// The records of one record file with text that is not valid in an
// encoding: each text field as the library shows it (up to its first zero
// byte, without trailing spaces; a tagged field cut to its width).
struct TextFinding {
  std::string file;
  std::size_t count = 0;
  std::vector<int64_t> positions;  // the first few
  std::vector<std::string> first;  // "doctor 'D1': text_a has byte \xE9 at offset 3"
};

// Walks every record of the five files through the record manager (inside
// the caller's transaction, when there is one) and returns the files that
// hold text that is not valid in encoding. *walk_failure is set (and the
// walks stop) when a file cannot be read to its end.
std::vector<TextFinding> FindInvalidText(const TextEncoding& encoding, std::string* walk_failure);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_DATA_ENCODING_H_
