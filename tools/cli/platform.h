// What the pelmarin command does differently per platform: its entry point
// (platform_posix.cc, platform_win.cc) and the current directory.
#ifndef PELMARIN_TOOLS_CLI_PLATFORM_H_
#define PELMARIN_TOOLS_CLI_PLATFORM_H_

#include <string>

namespace pelmarin_cli {

// The command proper. The platform's main calls it with the arguments in
// UTF-8 and the standard streams set up (binary on Windows: no "\r\n").
int RunCommand(int argc, char** argv);

// The current directory in UTF-8, or "" when it cannot be told.
std::string CurrentDirectory();

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_PLATFORM_H_
