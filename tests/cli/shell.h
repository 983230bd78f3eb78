// Runs shell commands of other tools (jq, python3, cmake, dpkg) from the
// command's tests; the pelmarin command itself runs through cli_runner.h.
#ifndef PELMARIN_TESTS_CLI_SHELL_H_
#define PELMARIN_TESTS_CLI_SHELL_H_

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdio>
#include <string>

namespace pelmarin_test {

struct ShellResult {
  int status;
  std::string output;  // stdout and stderr together
};

// Runs command with sh; status -1 where there is no POSIX shell (Windows),
// so that tests that need one skip.
inline ShellResult Sh(const std::string& command) {
  ShellResult r{-1, ""};
#if defined(_WIN32)
  (void)command;
  return r;
#else
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
#endif
}

// s quoted for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_CLI_SHELL_H_
