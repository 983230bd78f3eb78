// What the pelmarin command does differently per platform: its entry point
// (platform_posix.cc, platform_win.cc), the current directory, files opened
// and renamed by name, and the environment. Names and values are UTF-8; on
// Windows they go through the UTF-16 API, since the ANSI one turns every
// character outside the code page into another.
#ifndef PELMARIN_TOOLS_CLI_PLATFORM_H_
#define PELMARIN_TOOLS_CLI_PLATFORM_H_

#include <cstdio>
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
// Opens the file at path as std::fopen does (mode "rb", "wb", ...); nullptr
// with errno set when it cannot.
std::FILE* OpenPath(const std::string& path, const char* mode);

// Gives the file at from the name to, replacing a file of that name. False
// with errno set when it cannot.
bool RenameReplacing(const std::string& from, const std::string& to);

// Removes the file at path; a missing one is no error.
void RemovePath(const std::string& path);

// The value of the environment variable name; false when it is not set.
bool GetEnv(const char* name, std::string* value);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_PLATFORM_H_
