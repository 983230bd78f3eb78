// The pelmarin command's entry point on POSIX systems: arguments and
// standard streams as the system gives them; its file writing.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform.h"

namespace pelmarin_cli {

namespace {

// Backs the command's file handling with plain POSIX calls, names passed through as bytes. A
// durable replacement takes two steps: WriteNewFileBeside puts the data in a fresh, synced file in
// the target's folder, then RenameDurably moves it over the target and syncs that folder, which
// FolderOf finds. For example "a/b" gives "a", "/b" gives "/" and "b" gives ".". Failures come
// back as the system's words in *error, or in errno for OpenPath and RenameReplacing.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped: if 4096 of
// 10000 bytes are taken, the next call offers the 5904 left. An interrupted call is repeated;
// empty data succeeds without a write.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string CurrentDirectory() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
  return cwd;
}

bool WriteNewFileBeside(const std::string& path, const std::string& data, std::string* temp,
                        std::string* error) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    const std::string name = path + suffix;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a taken name is worth another random suffix; any other error, such as a missing folder,
    // would come back on each attempt.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *error = std::strerror(errno);
      return false;
    }
    bool ok = WriteAll(fd, data) && fsync(fd) == 0;
    const int err = errno;
    // close() stands first so that the descriptor is released even when writing or syncing failed.
    ok = close(fd) == 0 && ok;
    if (!ok) {
      *error = std::strerror(err != 0 ? err : errno);
      unlink(name.c_str());
      return false;
    }
    *temp = name;
    return true;
  }
  *error = "no free temporary name beside it";
  return false;
}

bool SyncFile(const std::string& path, std::string* error) {
  // With O_NOFOLLOW a symbolic link at path makes the open fail instead of syncing its target.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  const bool ok = fsync(fd) == 0;
  if (!ok) *error = std::strerror(errno);
  close(fd);
  return ok;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* error) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The new name is durable once its folder is.
  const int dir = open(FolderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

std::FILE* OpenPath(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void RemovePath(const std::string& path) { std::remove(path.c_str()); }

// A variable set to nothing gives true and an empty value; an unset one leaves *value untouched.
bool GetEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  *value = v;
  return true;
}

}  // namespace pelmarin_cli

int main(int argc, char** argv) { return pelmarin_cli::RunCommand(argc, argv); }

#endif
