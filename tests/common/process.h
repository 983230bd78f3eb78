// Child processes for the tests, the same on POSIX (fork and exec) and
// Windows (CreateProcess): run a program with arguments, changes to the
// environment and a working directory, its standard input empty, and collect
// its exit status, standard output and standard error.
#ifndef PELMARIN_TESTS_COMMON_PROCESS_H_
#define PELMARIN_TESTS_COMMON_PROCESS_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace pelmarin_test {

struct RunResult {
  int status = -1;  // the exit status; 128 + the signal for a killed POSIX child
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  return os << "exit " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Runs program with args (program itself is argv[0]). env entries are set in
// the child's environment, an empty value unsets the variable; cwd, when not
// empty, is its working directory. Each argument reaches the child as one
// argument, whatever it holds (no shell is involved).
RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& cwd = std::string());

// True when a file or directory's read-only mode keeps this process from
// writing it: not for root, and not on Windows, where a directory's
// read-only attribute does not stop writes in it.
bool ModeBitsBindThisProcess();

// True when system() and popen() run a POSIX shell (with its quoting and
// its tools, such as the sqlite3 shell); Windows runs cmd.exe.
bool PosixShellRunsCommands();

// True when a child's arguments carry any bytes. A Windows command line is
// UTF-16 text: bytes that are not UTF-8 cannot reach the child as they are.
bool ArgumentsCarryAnyBytes();

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_PROCESS_H_
