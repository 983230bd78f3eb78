// Child processes for the tests, the same on POSIX (fork and exec) and
// Windows (CreateProcess).
//
// RunProcess runs a program to completion and collects its exit status and
// output. Child starts one that runs beside the test, talks to it over its
// standard input and output, and can kill it in the middle of its work.
// Instead of fork(), a test program starts itself again in a child role: a
// function registered with PELMARIN_CHILD_ROLE, run by the tests' main()
// before any test, in a process of its own (nothing shared with the parent
// but the files and the environment).
#ifndef PELMARIN_TESTS_COMMON_PROCESS_H_
#define PELMARIN_TESTS_COMMON_PROCESS_H_

#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace pelmarin_test {

// The exit status of a child ended by Child::Kill, on POSIX and Windows
// alike (128 + SIGKILL).
constexpr int kKilledStatus = 128 + 9;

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

// A process running beside the test. Its standard input is a pipe from this
// process, its standard output a pipe to it; its standard error is the
// test's own, so that what a child says on failing shows in the test's log.
// A child still running when its Child goes away is killed and reaped.
class Child {
 public:
  Child();
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts program with args, env and cwd as RunProcess takes them. False
  // (and a test failure) when it cannot start.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             const std::string& cwd = std::string());
  // Starts this test program again in the child role `role` with args.
  bool StartRole(const std::string& role, const std::vector<std::string>& args = {},
                 const std::map<std::string, std::string>& env = {});
  bool started() const;

  // Writes n bytes to the child's standard input; false when it is gone.
  bool Write(const void* data, std::size_t n);
  bool WriteByte(unsigned char b) { return Write(&b, 1); }
  // Reads exactly n bytes of the child's standard output; false at its end
  // (the child exited or was killed) before n bytes.
  bool ReadExactly(void* data, std::size_t n);
  // The next byte of its output, -1 at the end.
  int ReadByte();
  // Its output up to the end.
  std::string ReadToEnd();
  // Closes the child's standard input: its reads see the end.
  void CloseInput();

  // Ends the child at once (SIGKILL; TerminateProcess): it runs no more
  // code, not even its exit handlers.
  bool Kill();
  // Closes the child's input and waits for it to end. Its exit status;
  // kKilledStatus when Kill ended it (on POSIX, 128 + the signal for any
  // other signal); -1 when none was started. What it wrote and this process
  // has not read yet can still be read.
  int Wait();

  struct Impl;

 private:
  // Reads what is there of the child's output, up to n bytes, waiting for
  // at least one; 0 at its end.
  std::size_t ReadSome(void* data, std::size_t n);

  std::unique_ptr<Impl> impl_;
};

// A child role: gets the arguments StartRole gave, returns the exit status.
using ChildRoleFunction = int (*)(const std::vector<std::string>& args);

// Registers a child role under a name (at static initialisation).
struct ChildRoleRegistration {
  ChildRoleRegistration(const char* name, ChildRoleFunction function);
};

// Defines a child role:
//   PELMARIN_CHILD_ROLE(Writer) { ...args...; return 0; }
#define PELMARIN_CHILD_ROLE(name)                                                    \
  int name(const std::vector<std::string>& args);                                    \
  const ::pelmarin_test::ChildRoleRegistration name##_registration_(#name, &(name)); \
  int name(const std::vector<std::string>& args)

// Called first by the tests' main(): in a process started by StartRole,
// runs the role and ends the process with its status (flushing the standard
// streams, running no exit handlers, as a forked child's _exit does).
// Returns at once in any other process.
void RunChildRoleIfAsked(int argc, char** argv);

// The child's side of its pipes, for the code of a child role.
namespace parent {

// Writes n bytes to the parent; false when it is gone.
bool Send(const void* data, std::size_t n);
inline bool SendByte(unsigned char b) { return Send(&b, 1); }
// Reads exactly n bytes from the parent; false at the end before n bytes.
bool Receive(void* data, std::size_t n);
// Whether the parent closed the child's input, without waiting (bytes it
// sent meanwhile are dropped).
bool InputClosed();
// Waits until the parent kills this process.
[[noreturn]] void WaitToBeKilled();
// Ends this process now with status, as a role's return does.
[[noreturn]] void Exit(int status);

}  // namespace parent

// True when a file or directory's read-only mode keeps this process from
// writing it: not for root, and not on Windows, where a directory's
// read-only attribute does not stop writes in it.
bool ModeBitsBindThisProcess();

// True when a file another handle holds open can be renamed, replaced or
// deleted: not on Windows, where SQLite opens its files without sharing
// their deletion.
bool OpenFilesCanBeReplaced();

// True when system() and popen() run a POSIX shell (with its quoting and
// its tools, such as the sqlite3 shell); Windows runs cmd.exe.
bool PosixShellRunsCommands();

// True when a child's arguments carry any bytes. A Windows command line is
// UTF-16 text: bytes that are not UTF-8 cannot reach the child as they are.
bool ArgumentsCarryAnyBytes();

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_PROCESS_H_
