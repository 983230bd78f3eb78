// Child processes on POSIX: fork, then only async-signal-safe calls before
// execve (the environment is built in the parent), so that tests may start
// children from several threads. Every pipe is made close-on-exec, so that a
// child holds only its own ends.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/process.h"
#include "common/process_internal.h"

extern char** environ;

namespace pelmarin_test {
namespace {

// Storing -1 makes a second call harmless, so CloseInput, Wait and the Impl destructor can each
// close the same descriptor.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Starts program with stdin, stdout and stderr on these descriptors (-1:
// the parent's own); -1 when it cannot fork. A child that cannot run the
// program exits with 127.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& cwd, int in_fd,
            int out_fd, int err_fd) {
  // An inherited variable is kept only when env does not name it, then env's non-empty entries are
  // added. With A=1 inherited, env {A: "2"} gives A=2 once, and {A: ""} leaves A out.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    std::string name =
        eq != nullptr ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    if (env.count(name) == 0) environment.push_back(*e);
  }
  for (const auto& e : env) {
    if (!e.second.empty()) environment.push_back(e.first + "=" + e.second);
  }
  // These pointers refer into the strings above, so neither vector of strings may change from here
  // until execve.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy;
  argv_copy.push_back(program);
  argv_copy.insert(argv_copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // A parent that ignores SIGPIPE (for writes to a child gone) must not
    // hand that on.
    signal(SIGPIPE, SIG_DFL);
    // The descriptor dup2 makes is not close-on-exec, so the copies at 0, 1 and 2 survive execve
    // while the original pipe ends close.
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // The directory changes before execve, so a relative program path is resolved against cwd.
    // execve does no PATH search and returns only on failure.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137, which equals kKilledStatus.
int StatusOf(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = Spawn(program, args, env, cwd, null_fd, out_pipe[1], err_pipe[1]);
  close(null_fd);
  // The parent must drop its copies of the write ends, or the reads below would never see the end
  // of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Both pipes are polled together, because a child blocked on a full stderr pipe would never
  // finish if only stdout were being read.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // A minute in which neither pipe has data or ends stops the reading; what was collected so far
    // is kept.
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll skips. Any other event, a hang-up included, leads to
      // a read, so remaining data is drained before read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = StatusOf(wstatus);
  return result;
}

struct Child::Impl {
  // A child still running is killed and reaped.
  ~Impl() {
    // Wait sets pid to -1 once it has reaped the child, so this never signals a process number the
    // system may have reused.
    if (pid > 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    CloseFd(&to_child);
    CloseFd(&from_child);
  }
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;

bool Child::started() const { return impl_ != nullptr && impl_->pid > 0; }

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& cwd) {
  if (started()) {
    ADD_FAILURE() << "child already started";
    return false;
  }
  // A write to a child that died fails with EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  if (pipe2(up, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    close(down[0]);
    close(down[1]);
    return false;
  }
  const pid_t pid = Spawn(program, args, env, cwd, down[0], up[1], -1);
  // With the child's ends closed here, its exit shows up as end of output in ReadSome and as a
  // failed write in Write.
  close(down[0]);
  close(up[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(down[1]);
    close(up[0]);
    return false;
  }
  // Replaces the Impl of an earlier child that Wait has reaped, closing its output pipe; output
  // not read by then is lost.
  impl_.reset(new Impl);
  impl_->pid = pid;
  impl_->to_child = down[1];
  impl_->from_child = up[0];
  return true;
}

bool Child::Write(const void* data, std::size_t n) {
  if (!started() || impl_->to_child < 0) return false;
  const char* at = static_cast<const char*>(data);
  // A pipe may take only part of the data, so the loop goes on from where the last write stopped.
  while (n > 0) {
    const ssize_t put = write(impl_->to_child, at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::size_t Child::ReadSome(void* data, std::size_t n) {
  // Tests the descriptor rather than started(), so output left in the pipe stays readable after
  // Wait. A read error is reported like the end, as 0.
  if (impl_ == nullptr || impl_->from_child < 0) return 0;
  for (;;) {
    const ssize_t got = read(impl_->from_child, data, n);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

void Child::CloseInput() {
  if (impl_ != nullptr) CloseFd(&impl_->to_child);
}

// Only sends the signal. The pid stays set, so started() remains true and Start refuses until Wait
// has reaped the child.
bool Child::Kill() {
  if (!started()) return false;
  return kill(impl_->pid, SIGKILL) == 0;
}

int Child::Wait() {
  if (!started()) return -1;
  // A child that reads its input to the end can only finish once this end is closed. Output is not
  // read here, so a child with more to write than the pipe holds needs it read first.
  CloseFd(&impl_->to_child);
  int wstatus = 0;
  pid_t got;
  while ((got = waitpid(impl_->pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped: a second Wait returns -1, and this object can start another child.
  impl_->pid = -1;
  return got < 0 ? -1 : StatusOf(wstatus);
}

namespace internal {

std::string SelfPath() {
  char path[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length. A failure
  // gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::size_t ReadInput(void* data, std::size_t n) {
  for (;;) {
    const ssize_t got = read(0, data, n);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

void ExitNow(int status) {
  // _exit does not flush stdio buffers, so text still held in them would be lost without this.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace internal

namespace parent {

// Writes straight to descriptor 1, past stdio: text a role has printed but not flushed reaches the
// parent after these bytes.
bool Send(const void* data, std::size_t n) {
  const char* at = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = write(1, at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool InputClosed() {
  struct pollfd in = {0, POLLIN, 0};
  // The zero timeout keeps this from blocking. Pending bytes are read away until nothing is
  // waiting (false) or read returns 0 at the closed end (true).
  while (poll(&in, 1, 0) > 0) {
    char buf[256];
    const ssize_t got = read(0, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return true;
  }
  return false;
}

void WaitToBeKilled() {
  // pause returns after a signal handler has run, hence the loop.
  for (;;) pause();
}

}  // namespace parent

bool ModeBitsBindThisProcess() { return geteuid() != 0; }

// On POSIX a rename or unlink changes only the directory entry; an open descriptor keeps referring
// to the old file.
bool OpenFilesCanBeReplaced() { return true; }

bool PosixShellRunsCommands() { return true; }

bool ArgumentsCarryAnyBytes() { return true; }

}  // namespace pelmarin_test

#endif
