// Runs the pelmarin command as a child process and collects its exit status,
// standard output and standard error.
#ifndef PELMARIN_TESTS_CLI_CLI_RUNNER_H_
#define PELMARIN_TESTS_CLI_CLI_RUNNER_H_

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace pelmarin_test {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  return os << "exit " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Runs the command with args; env entries are set (an empty value unsets).
inline RunResult RunCli(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& cwd = std::string()) {
  int out_pipe[2], err_pipe[2];
  RunResult result;
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    unsetenv("PELMARIN_DATA_DIR");
    unsetenv("PELMARIN_NOTICE_LOG");
    for (const auto& e : env) {
      if (e.second.empty()) {
        unsetenv(e.first.c_str());
      } else {
        setenv(e.first.c_str(), e.second.c_str(), 1);
      }
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string path = PELMARIN_CLI_PATH;
    argv.push_back(&path[0]);
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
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
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_CLI_CLI_RUNNER_H_
