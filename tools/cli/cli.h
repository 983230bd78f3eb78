// Shared pieces of the pelmarin command: exit statuses, the argument parser,
// fixed-field conversion, output helpers and the notice channel.
#ifndef PELMARIN_TOOLS_CLI_CLI_H_
#define PELMARIN_TOOLS_CLI_CLI_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pelmarin_cli {

// Exit statuses of the command.
enum ExitStatus {
  kExitOk = 0,
  kExitNotFound = 1,     // the record asked for does not exist; check found problems
  kExitUsage = 2,        // bad command line or unreadable input document
  kExitUnavailable = 3,  // record files unavailable, or a write failed
  kExitRefused = 4,      // refused: the code or name is used already, a file exists
};

// ---- Command-line options ---------------------------------------------------

struct OptionSpec {
  const char* name;   // without the leading "--"
  const char* value;  // name of the value shown in help, or nullptr for a switch
  const char* help;
};

struct CommandSpec {
  const char* name;     // "doctor get"
  const char* usage;    // "doctor get CODE | --id ID"
  const char* summary;  // one line
  std::vector<OptionSpec> options;
  const char* details;  // further help text, or nullptr
};

// The parsed arguments of one subcommand.
struct Args {
  std::map<std::string, std::string> values;  // options with a value; last one wins
  std::map<std::string, bool> switches;
  std::vector<std::string> positional;

  bool Has(const std::string& name) const {
    return values.count(name) != 0 || switches.count(name) != 0;
  }
  const std::string* Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Thrown for a usage error; main prints the message, a hint at --help and
// exits with kExitUsage.
struct UsageError {
  std::string message;
};

// Thrown to end a command with a message on standard error and an exit status.
struct CommandFailure {
  int status;
  std::string message;
};

// Parses the arguments against the command's options. Options are --name VALUE or
// --name=VALUE; underscores in names count as hyphens; "--" ends the options.
// Returns false when --help (or -h) was given: the help is printed then.
bool ParseArgs(const CommandSpec& spec, const std::vector<std::string>& argv, Args* args);

void PrintHelp(const CommandSpec& spec);

// ---- Values -------------------------------------------------------------

// Parses an unsigned number (decimal or 0x hexadecimal) no greater than max.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out);
// Parses a signed 32-bit decimal number.
bool ParseInt32(const std::string& text, int32_t* out);

// Parses a number option or throws a UsageError naming it.
uint16_t FlagsValue(const std::string& option, const std::string& text);
int32_t AreaNumberValue(const std::string& option, const std::string& text);
int32_t CountValue(const std::string& option, const std::string& text);

// Stores text (UTF-8, as typed or read from JSON) into a fixed field of
// width bytes in the data set's encoding, filled with spaces. Returns an
// empty string on success, else why the value does not fit ("text_a is 31
// bytes long; the field holds 30"); *not_storable is set when the encoding
// cannot hold the text.
std::string StoreField(const std::string& name, const std::string& text, void* field,
                       std::size_t width, bool* not_storable = nullptr);
// As StoreField, but throws a UsageError on failure.
void StoreFieldOrThrow(const std::string& name, const std::string& text, void* field,
                       std::size_t width);
// A key argument as a fixed field of width bytes, filled with spaces; throws
// a UsageError when it does not fit.
std::string FieldArg(const std::string& name, const std::string& text, std::size_t width);

// The stored bytes of a fixed field: up to the first zero byte, without
// trailing spaces.
std::string FieldText(const void* field, std::size_t width);

// FieldText as shown on a terminal, decoded from the data set's encoding.
std::string ShownField(const void* field, std::size_t width);
inline std::string ShownField(const std::string& field) {
  return ShownField(field.data(), field.size());
}

// True when the field is blank (no byte other than a space before its end or
// its first zero byte).
bool FieldBlank(const void* field, std::size_t width);

// UTF-8 text (an argument, a name) as shown on a terminal: valid UTF-8 as
// given, other bytes and control characters as \xNN.
std::string DisplayText(const std::string& text);
// Number of terminal columns a shown text takes (TerminalColumns of each
// character: wide ones two, combining ones none).
std::size_t DisplayWidth(const std::string& shown);

// Prints rows as a table with a header line; columns are separated by two
// spaces and left-aligned; the last column is not padded.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

// Writes data to path as a whole: under a new name beside it, made durable,
// then renamed into place (platform.h), so that path is either its old file
// or all of data. False with *error.
bool ReplaceFileDurably(const std::string& path, const std::string& data, std::string* error);

// ---- Notices and results ------------------------------------------------

// Registers the notice handler that shows every notice on standard error and
// remembers the last one.
void InstallNoticeHandler();

// The data directory the command works on, as the user gave it.
const std::string& DataDirectoryShown();
void SetDataDirectoryShown(const std::string& dir);

// A CommandFailure for result 3 of a call that did `what` ("writing doctor
// AB12"): names the failed file and the record manager's status from the
// notice when one was posted.
// The message for a data directory of the older one-file-per-record-file
// format: how to move its data.
std::string OlderFormatMessage(const std::string& dir);

CommandFailure Unavailable(const std::string& what);

// What to do about a failure of this status ("; try again ..."), or "".
std::string StatusHint(int32_t status);

// What to say of a data directory that is a file, or "" when it is none.
std::string NotADirectory(const std::string& dir);

// Has the library open the record files (its first call does), throwing
// Unavailable when it cannot: a message that says what is missing.
void RequireFiles();

// "no doctor with code 'AB12'": exit status 1.
CommandFailure NoRecord(const std::string& kind, const std::string& key_name,
                        const std::string& shown);

// Turns the result of a doctor or location write into the command's exit:
// returns for 0, throws for the rest (4: blank code or no record under
// old_code; 7: the new code is taken; 3: unavailable or failed). kind is
// "doctor" or "location"; the codes are the 8-byte fields as passed.
void CheckCodeWrite(int32_t result, const std::string& kind, const std::string& old_code,
                    const std::string& new_code);

// Words for a record manager status ("access denied"), from the support
// library.
std::string StatusWords(int32_t status);

// ": " and the detail of this thread's last database-server failure
// ("authentication failed: ..."), or "" when there is none.
std::string ServerFailureDetail();

// text with the password of every URI ("postgresql://ann:***@db/") and
// every "password=" setting replaced by "***", for messages that repeat
// what the user gave.
std::string WithoutPasswords(const std::string& text);

// ---- Commands -----------------------------------------------------------

struct Context {
  bool json = false;  // --json given before the command
  // The text encoding --encoding or PELMARIN_ENCODING named ("" for none),
  // and which of the two did.
  std::string encoding;
  std::string encoding_from;
};

// Settles the data set's text encoding for the command: the one the data
// set records; where it records none, the one named, else the default.
// Refuses (exit status 2) one named that disagrees with the one recorded,
// and (3) a recorded one that cannot be read, unless must_read is false.
void ResolveDataEncoding(const Context& ctx, bool must_read = true);

int RunInit(const std::vector<std::string>& argv, const Context& ctx);
int RunDoctor(const std::vector<std::string>& argv, const Context& ctx);
int RunLocation(const std::vector<std::string>& argv, const Context& ctx);
int RunArea(const std::vector<std::string>& argv, const Context& ctx);
int RunExport(const std::vector<std::string>& argv, const Context& ctx);
int RunImport(const std::vector<std::string>& argv, const Context& ctx);
int RunCheck(const std::vector<std::string>& argv, const Context& ctx);
int RunSetEncoding(const std::vector<std::string>& argv, const Context& ctx);
int RunBackup(const std::vector<std::string>& argv, const Context& ctx);
int RunRestore(const std::vector<std::string>& argv, const Context& ctx);

// Dispatches "family verb ..." among the given subcommand names; prints the
// family's help for --help or no verb.
struct Subcommand {
  const CommandSpec* spec;
  int (*run)(const Args& args, const Context& ctx);
};
int RunFamily(const char* family, const char* summary, const std::vector<Subcommand>& subs,
              const std::vector<std::string>& argv, const Context& ctx);

// The table of every command: what --help shows of each, and the sections
// of the manual page.
const std::vector<Subcommand>& DoctorCommands();
const std::vector<Subcommand>& LocationCommands();
const std::vector<Subcommand>& AreaCommands();
const CommandSpec& InitSpec();
const CommandSpec& ExportSpec();
const CommandSpec& ImportSpec();
const CommandSpec& CheckSpec();
const CommandSpec& SetEncodingSpec();
const CommandSpec& BackupSpec();
const CommandSpec& RestoreSpec();
std::vector<const CommandSpec*> AllCommandSpecs();
// The manual page's section of every command, as help2man --include reads
// it.
void PrintManualSections();

// The options a command's help lists: its own, and --json where it prints
// something.
std::vector<OptionSpec> HelpOptions(const CommandSpec& spec);

// True when --json was given to the command or before it.
inline bool WantJson(const Args& args, const Context& ctx) { return ctx.json || args.Has("json"); }

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_CLI_H_
