// The pelmarin command's entry point on POSIX systems: arguments and
// standard streams as the system gives them.
#if !defined(_WIN32)

#include <unistd.h>

#include "platform.h"

namespace pelmarin_cli {

std::string CurrentDirectory() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
  return cwd;
}

}  // namespace pelmarin_cli

int main(int argc, char** argv) { return pelmarin_cli::RunCommand(argc, argv); }

#endif
