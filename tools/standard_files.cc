// Placeholder until the record manager's Create lands.
#include "standard_files.h"

namespace pelmarin_tools {

const char* const kStandardFileNames[5] = {"DOCTORS2.DBF", "DOCANCIL.DBF", "LOCATS2.DBF",
                                           "AREA.DBF", "AREALOC.DBF"};

int32_t CreateStandardFiles(const std::string&, std::string* failed_file) {
  if (failed_file != nullptr) *failed_file = kStandardFileNames[0];
  return 1;
}

}  // namespace pelmarin_tools
