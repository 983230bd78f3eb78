// The pelmarin command's entry point on POSIX systems: arguments and
// standard streams as the system gives them.
#if !defined(_WIN32)

#include <unistd.h>

#include <cstdlib>

#include "platform.h"

namespace pelmarin_cli {

std::string CurrentDirectory() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
  return cwd;
}

std::FILE* OpenPath(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void RemovePath(const std::string& path) { std::remove(path.c_str()); }

bool GetEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  *value = v;
  return true;
}

}  // namespace pelmarin_cli

int main(int argc, char** argv) { return pelmarin_cli::RunCommand(argc, argv); }

#endif
