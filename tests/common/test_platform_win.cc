#if defined(_WIN32)

#include <stdlib.h>

#include "common/process_internal.h"
#include "common/test_platform.h"

namespace pelmarin_test {

// _putenv_s changes the C runtime's copy, which getenv reads, and the
// process's own.
void SetEnv(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

bool FifosExist() { return false; }

bool MakeFifo(const std::string&) { return false; }

std::string ProgramName() {
  std::string path = internal::SelfPath();
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) path.erase(0, slash + 1);
  if (path.size() > 4) {
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = static_cast<char>(c | 0x20);
    if (ext == ".exe") path.resize(path.size() - 4);
  }
  return path;
}

}  // namespace pelmarin_test

#endif
