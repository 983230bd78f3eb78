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

// Writes data to a new file in the folder of path, under a name that did not
// exist ("NAME.XXXXXXXX.tmp"), created exclusively and never through a link
// that stands under that name, and makes its content durable. Returns true
// with its name in *temp, or false with *error (nothing is left behind).
bool WriteNewFileBeside(const std::string& path, const std::string& data, std::string* temp,
                        std::string* error);

// Makes the content of the file at path durable. False with *error.
bool SyncFile(const std::string& path, std::string* error);

// Gives the file from the name to, replacing what has that name (a link is
// replaced, not followed), and makes the change of names durable. False
// with *error (from is left as it was).
bool RenameDurably(const std::string& from, const std::string& to, std::string* error);

// Removes a file; a missing one is no error.
void RemoveFile(const std::string& path);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_PLATFORM_H_
