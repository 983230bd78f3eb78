// Host facilities the tests change or look at, the same on POSIX and
// Windows: environment variables, FIFOs, the program's name, the identity of
// a file.
#ifndef PELMARIN_TESTS_COMMON_TEST_PLATFORM_H_
#define PELMARIN_TESTS_COMMON_TEST_PLATFORM_H_

#include <string>

namespace pelmarin_test {

// Sets an environment variable of this process. On Windows an empty value
// removes the variable: Windows has no empty environment variables.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Whether the system has FIFOs (Windows has none), and makes one at path.
bool FifosExist();
bool MakeFifo(const std::string& path);

// This program's name as the support library gives it for the sender
// identity: its file name without the directory (and without ".exe").
std::string ProgramName();

// An identity of the file at path that all its names share and no other
// file has while it exists (device and inode; volume and file index): a
// file linked under a second name, or renamed, is found again by it. False
// when path names no file.
bool FileIdentityOf(const std::string& path, std::string* identity);

// A FUSE file system (bindfs, which forwards no locks) showing the
// directory source at the directory `at`, as a share on a network file
// system would show it: for as long as the object lives. It needs root (or
// the fuse group) and the bindfs program; without them, and on Windows, it
// mounts nothing and why() says what was missing.
class FuseMount {
 public:
  FuseMount(const std::string& source, const std::string& at);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_TEST_PLATFORM_H_
