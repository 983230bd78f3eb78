// Loaded with LD_PRELOAD into a program that uses the system's SQLite (the
// pelmarin command): installs the power-cut layer of common/crash_vfs.h as
// SQLite's default VFS before main() runs, with the options its environment
// names (CrashVfsEnvironment). Without them it does nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crash_vfs.h"

namespace {

__attribute__((constructor)) void InstallFromEnvironment() {
  pelmarin_test::CrashVfsOptions options;
  if (!pelmarin_test::CrashVfsOptionsFromEnvironment(&options)) return;
  std::string why;
  if (!pelmarin_test::InstallCrashVfs(options, true, &why)) {
    std::fprintf(stderr, "power-cut layer: %s\n", why.c_str());
    std::_Exit(70);
  }
}

}  // namespace
