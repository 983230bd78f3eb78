#if !defined(_WIN32)

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/test_platform.h"

namespace pelmarin_test {

void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

bool FifosExist() { return true; }

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

std::string ProgramName() { return program_invocation_short_name; }

bool FileIdentityOf(const std::string& path, std::string* identity) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *identity = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
              std::to_string(static_cast<unsigned long long>(st.st_ino));
  return true;
}

}  // namespace pelmarin_test

#endif
