/*
 * Implements the host facilities with POSIX calls, and mounts through shell commands whose exit
 * status decides between mounted_ and why_.
 */
#if !defined(_WIN32)

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // stat follows symbolic links, so a link gives its target's identity.
  if (stat(path.c_str(), &st) != 0) return false;
  *identity = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
              std::to_string(static_cast<unsigned long long>(st.st_ino));
  return true;
}

FuseMount::FuseMount(const std::string& source, const std::string& at) : at_(at) {
  // Each check runs only if the one before passed, so why_ names the first obstacle.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no usable /dev/fuse";
  } else if (system("command -v bindfs >/dev/null 2>&1") != 0) {
    why_ = "bindfs is not installed (Debian package bindfs)";
  } else if (system(("bindfs '" + source + "' '" + at + "' 2>/dev/null").c_str()) != 0) {
    why_ = "bindfs could not mount (FUSE needs root or the fuse group)";
  } else {
    mounted_ = true;
  }
}

FuseMount::~FuseMount() {
  if (mounted_) {
    // The lazy unmount detaches the directory even while something still has files open in it.
    const std::string cmd = "fusermount -u '" + at_ + "' 2>/dev/null || umount -l '" + at_ + "'";
    if (system(cmd.c_str()) != 0) umount2(at_.c_str(), MNT_DETACH);
  }
}

}  // namespace pelmarin_test

#endif
