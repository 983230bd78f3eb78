// What the two platform sides of common/process.h give its shared part.
#ifndef PELMARIN_TESTS_COMMON_PROCESS_INTERNAL_H_
#define PELMARIN_TESTS_COMMON_PROCESS_INTERNAL_H_

#include <cstddef>
#include <string>
#include <vector>

namespace pelmarin_test {
namespace internal {

// The path of this test program, to start it again.
std::string SelfPath();

// This process's arguments as UTF-8, argv[0] first.
std::vector<std::string> Arguments(int argc, char** argv);

// Reads what is there of this process's standard input, up to n bytes,
// waiting for at least one; 0 at its end.
std::size_t ReadInput(void* data, std::size_t n);

// Flushes the standard streams and ends the process without exit handlers.
[[noreturn]] void ExitNow(int status);

}  // namespace internal
}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_PROCESS_INTERNAL_H_
