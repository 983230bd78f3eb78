// pelmarin: the command-line host of the Pelmarin library.
//
//   pelmarin [--data DIR] [--encoding NAME] [--json] COMMAND ...
//
// The data directory comes from --data, else PELMARIN_DATA_DIR, else the
// current directory; it is handed to the support library before the first
// call of the library. The text encoding of the data set comes from
// --encoding, else PELMARIN_ENCODING, else windows-1252.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "data_encoding.h"
#include "json.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "platform.h"
#include "platform/platform.h"
#include "standard_files.h"
#include "text_encoding.h"
#include "transfer.h"

namespace pelmarin_cli {

namespace {

// Runs the pelmarin command from its arguments to its exit status. RunCommand wraps Main, which
// reads the options before the command word, settles encoding and data directory, and passes the
// remaining words to one Run function; the doctor, location and area commands go on through
// RunFamily. Failures travel as UsageError or CommandFailure and become a message and a status
// only in RunCommand. The encoding and the directory must be set before a command touches the data
// set. The command specs also feed the manual page through AllCommandSpecs.
const char kMainHelp[] =
    "Usage: pelmarin [--data DIR] [--encoding NAME] [--json] [-q] COMMAND ...\n"
    "\n"
    "Reads and changes the doctors, locations and areas of a Pelmarin data set.\n"
    "\n"
    "Commands:\n"
    "  init DIR             create a data set: the five record files and its encoding\n"
    "  doctor VERB ...      doctors: get, put, delete, list\n"
    "  location VERB ...    locations: get, put, delete, list\n"
    "  area VERB ...        areas: get, put, delete, list, links, set-links, has\n"
    "  export [--out FILE]  write every record as one JSON document, one snapshot\n"
    "  import FILE          load such a document in one transaction ('-': standard\n"
    "                       input)\n"
    "  check                check the files, their records and the links between them\n"
    "  set-encoding NAME    record the text encoding of a data set that records none\n"
    "  backup FILE          write a consistent copy of the data set while hosts use it\n"
    "  restore FILE DIR     make the data set DIR from a backup or an export document\n"
    "\n"
    "Options:\n"
    "  --data DIR       the data set: a directory, or pg:SERVICE/ on a database server\n"
    "                   (default: $PELMARIN_DATA_DIR, else the current directory)\n"
    "  --encoding NAME  the text encoding of a data set that records none (default:\n"
    "                   $PELMARIN_ENCODING, else windows-1252): utf-8, windows-1252,\n"
    "                   iso-8859-1, iso-8859-15 or cp850; a data set that records\n"
    "                   another refuses it. Values typed and shown are UTF-8\n"
    "  --json           print JSON instead of tables\n"
    "  -q, --quiet      show no progress\n"
    "  --help           this help; 'pelmarin COMMAND --help' for a command\n"
    "  --version        the version of pelmarin\n"
    "\n"
    "Environment: PELMARIN_DATA_DIR and PELMARIN_ENCODING as above; the support\n"
    "library also reads PELMARIN_SENDER, PELMARIN_SYNC and PELMARIN_BUSY_TIMEOUT_MS.\n"
    "\n"
    "Exit status: 0 success, 1 the record asked for does not exist (check: problems\n"
    "found), 2 usage error (also an --encoding the data set refuses, and a document\n"
    "that import refuses whole), 3 the record files are unavailable or damaged, or a\n"
    "write failed, 4 refused: the code or name is used already (init and restore: a\n"
    "data set exists; set-encoding: stored text; export and --json: text the\n"
    "encoding cannot read).\n";

// The --encoding listed here is read after the word init and is separate from the one before the
// command; RunInit makes sure the two agree.
const CommandSpec kInitSpec = {
    "init",
    "init [--encoding NAME] DIR",
    "Creates DIR if needed and in it a data set: the five record files and the\n"
    "text encoding of the data set, recorded with them. Refuses, changing\n"
    "nothing, when any of the files exists already (exit status 4, naming it).",
    {{"encoding", "NAME",
      "the data set's text encoding (default: the one named before the command, else\n"
      "windows-1252)"}},
    "Every later command reads and writes text in the recorded encoding, and\n"
    "refuses an --encoding or PELMARIN_ENCODING that names another one. DIR may\n"
    "also name a data set on a database server (pg:SERVICE/)."};

// The version this command was built with and, when the support library
// loaded at run time is another one, that one's too.
void PrintVersion(bool json) {
  const char* support = pelmarin_support_version();
  // A null version from the support library counts as no difference, so the plain one-version form
  // is printed.
  const bool differs = support != nullptr && std::strcmp(support, PELMARIN_VERSION_STRING) != 0;
  if (json) {
    JsonWriter w;
    w.BeginObject(true);
    w.Key("version");
    w.String(PELMARIN_VERSION_STRING);
    if (differs) {
      w.Key("support_version");
      w.String(support);
    }
    w.EndObject();
    std::fputs(w.str().c_str(), stdout);
  } else if (differs) {
    std::printf("pelmarin %s (support library %s)\n", PELMARIN_VERSION_STRING,
                DisplayText(support).c_str());
  } else {
    std::printf("pelmarin %s\n", PELMARIN_VERSION_STRING);
  }
}

// Options are handled from left to right and some return at once, so their order matters: '--json
// --version' prints JSON, while '--version --json' prints the plain line.
int Main(int argc, char** argv) {
  // Skips the program name, so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  Context ctx;
  std::string data_dir;
  // Kept apart from data_dir so that '--data=' with nothing after it is refused below instead of
  // falling back to the environment.
  bool data_given = false;
  // These two are references into ctx, so setting them here also fills the context that the
  // commands receive.
  std::string& encoding = ctx.encoding;
  std::string& encoding_from = ctx.encoding_from;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      if (ctx.json) throw UsageError{"--json does not apply to --help"};
      std::fputs(kMainHelp, stdout);
      return kExitOk;
    } else if (a == "--version") {
      PrintVersion(ctx.json);
      return kExitOk;
    } else if (a == "--manual-sections") {
      // Not in --help: the build makes the manual page's section per command
      // of it (help2man --include).
      PrintManualSections();
      return kExitOk;
    } else if (a == "--json") {
      ctx.json = true;
    } else if (a == "-q" || a == "--quiet") {
      SetQuiet(true);
    } else if (a == "--encoding" || a.compare(0, 11, "--encoding=") == 0) {
      // Both spellings are accepted: '--encoding utf-8' consumes the next argument, and
      // '--encoding=utf-8' is cut after its 11-character prefix.
      if (a == "--encoding" && i + 1 >= args.size()) {
        throw UsageError{"option --encoding needs a value"};
      }
      encoding = a == "--encoding" ? args[++i] : a.substr(11);
      encoding_from = "--encoding";
    } else if (a == "--data") {
      // The bounds test comes first because the value is fetched by stepping i past the option.
      if (i + 1 >= args.size()) throw UsageError{"option --data needs a value"};
      data_dir = args[++i];
      data_given = true;
    } else if (a.compare(0, 7, "--data=") == 0) {
      data_dir = a.substr(7);
      // Only words with two dashes are refused here. An unknown '-x' ends the loop and is later
      // reported as an unknown command.
      data_given = true;
    } else if (a.compare(0, 2, "--") == 0) {
      throw UsageError{"unknown option " + a};
    } else {
      break;
    }
  }
  // Help that was not asked for goes to stderr with the usage status, so a script does not take it
  // for output.
  if (i >= args.size()) {
    std::fputs(kMainHelp, stderr);
    return kExitUsage;
  }
  // The environment is consulted only when no option named an encoding, and an empty variable
  // counts as unset. encoding_from records the source for later messages.
  if (encoding_from.empty()) {
    std::string env;
    if (GetEnv("PELMARIN_ENCODING", &env) && !env.empty()) {
      encoding = env;
      encoding_from = "PELMARIN_ENCODING";
    }
  }
  // When nobody named an encoding, ctx.encoding stays empty, which RunInit reads as "use the
  // default".
  if (!encoding_from.empty()) {
    const TextEncoding* known = TextEncoding::Find(encoding);
    if (known == nullptr) {
      throw UsageError{encoding_from + ": unknown encoding '" + DisplayText(encoding) +
                       "'; known: " + TextEncoding::KnownNames()};
    }
    SetDataEncoding(*known);
    // Stores the encoding's own name, so later code can look it up again and find it.
    encoding = known->name();
  }
  std::string command = args[i];
  // Everything after the command word is passed on unread; an option placed there belongs to the
  // command.
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  // These two name their directory as an argument, so they run before the data directory is looked
  // up and do not depend on it.
  if (command == "init") return RunInit(rest, ctx);
  if (command == "restore") return RunRestore(rest, ctx);

  if (!data_given) {
    std::string env;
    if (GetEnv("PELMARIN_DATA_DIR", &env) && !env.empty()) {
      data_dir = env;
    } else {
      // An empty result means the current directory could not be determined.
      data_dir = CurrentDirectory();
      if (data_dir.empty()) {
        throw CommandFailure{kExitUnavailable, "cannot tell the current directory"};
      }
    }
  }
  if (data_dir.empty()) throw UsageError{"the data directory is empty"};
  if (pelmarin_support_set_data_directory(data_dir.c_str()) != 0) {
    throw UsageError{"the data directory name is too long"};
  }
  // Both calls come before the commands, because Unavailable builds its messages from this name
  // and from the last notice.
  SetDataDirectoryShown(data_dir);
  InstallNoticeHandler();

  if (command == "doctor") return RunDoctor(rest, ctx);
  if (command == "location") return RunLocation(rest, ctx);
  if (command == "area") return RunArea(rest, ctx);
  if (command == "export") return RunExport(rest, ctx);
  if (command == "import") return RunImport(rest, ctx);
  if (command == "check") return RunCheck(rest, ctx);
  if (command == "set-encoding") return RunSetEncoding(rest, ctx);
  if (command == "backup") return RunBackup(rest, ctx);
  throw UsageError{"unknown command '" + DisplayText(command) + "'"};
}

}  // namespace

// Chooses the encoding, refuses a plain file as target, creates the data set and turns the status
// into a message. A false result of ParseArgs ends the command with success.
int RunInit(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  if (!ParseArgs(kInitSpec, argv, &args)) return kExitOk;
  if (args.positional.size() != 1) throw UsageError{"init needs exactly one directory"};
  const std::string& dir = args.positional[0];
  if (dir.empty()) throw UsageError{"the directory name is empty"};
  const TextEncoding* encoding = &TextEncoding::Default();
  // Main has already replaced this name by that of a known encoding, so the lookup finds one. A
  // caller passing an unchecked name could leave a null pointer here.
  if (!ctx.encoding.empty()) encoding = TextEncoding::Find(ctx.encoding);
  if (const std::string* named = args.Value("encoding")) {
    const TextEncoding* given = TextEncoding::Find(*named);
    if (given == nullptr) {
      throw UsageError{"init --encoding: unknown encoding '" + DisplayText(*named) +
                       "'; known: " + TextEncoding::KnownNames()};
    }
    // The default never conflicts, since only a name given outside init is compared: 'init
    // --encoding utf-8 DIR' is accepted, but with PELMARIN_ENCODING=cp850 it is refused. The
    // comparison is by address, so Find must return the same object for the same encoding.
    if (!ctx.encoding.empty() && given != encoding) {
      throw UsageError{"init --encoding " + std::string(given->name()) + " and " +
                       ctx.encoding_from + " " + encoding->name() + " disagree"};
    }
    encoding = given;
  }
  // A data set on a server is not a path, so there is nothing to examine. A path that does not
  // exist passes too, because the directory is made when missing.
  if (!pelmarin_tools::IsServerDataSet(dir)) {
    pelmarin_support::platform::FileInfo info;
    if (pelmarin_support::platform::StatPath(dir, &info) == 0 && !info.directory) {
      throw CommandFailure{kExitRefused, dir +
                                             " is a file, not a folder; name a folder (it is "
                                             "made when missing); nothing was created"};
    }
  }
  std::string failed;
  int32_t status = pelmarin_tools::CreateStandardDataSet(dir, encoding->name(), &failed);
  // failed receives the name of the file at fault, and the prefix turns it into a full path for
  // the messages.
  std::string path = pelmarin_support::platform::DirectoryPrefix(dir) + failed;
  if (status == 59) {
    throw CommandFailure{kExitRefused, path + " exists already; nothing was created"};
  }
  if (status == PELMARIN_STATUS_NOT_A_RECORD_FILE) {
    // dir.back() needs a non-empty name, which the test at the top of the function ensures.
    const std::string db =
        dir + (dir.back() == '/' ? "" : "/") + std::string(PELMARIN_SQLITE_DATABASE);
    throw CommandFailure{kExitUnavailable, "cannot create the record files in " + dir + ": " + db +
                                               " is not a Pelmarin data set; nothing was created"};
  }
  if (status != 0) {
    throw CommandFailure{kExitUnavailable, "cannot create " + path + ": " + StatusWords(status) +
                                               " (status " + std::to_string(status) +
                                               "); nothing was created" + ServerFailureDetail()};
  }
  if (WantJson(args, ctx)) {
    JsonWriter w;
    w.BeginObject(true);
    w.Key("created");
    w.String(dir);
    w.Key("encoding");
    w.String(encoding->name());
    w.EndObject();
    std::fputs(w.str().c_str(), stdout);
    return kExitOk;
  }
  std::printf("created the record files in %s (text encoding %s)\n", dir.c_str(), encoding->name());
  return kExitOk;
}

// The order here is the order of the manual page. A new verb in a family appears by itself, but a
// new single command has to be added both here and to the dispatch in Main. The pointers refer to
// specs that live as long as the program.
std::vector<const CommandSpec*> AllCommandSpecs() {
  std::vector<const CommandSpec*> specs = {&InitSpec()};
  for (const auto* family : {&DoctorCommands(), &LocationCommands(), &AreaCommands()}) {
    for (const Subcommand& s : *family) specs.push_back(s.spec);
  }
  for (const CommandSpec* s : {&ExportSpec(), &ImportSpec(), &CheckSpec(), &SetEncodingSpec(),
                               &BackupSpec(), &RestoreSpec()}) {
    specs.push_back(s);
  }
  return specs;
}

namespace {

// Text as roff: backslashes and hyphens escaped, no line taken for a request.
std::string Roff(const std::string& text) {
  std::string out;
  // Starts as true so that the first character of the text is guarded like that of any later line.
  bool line_start = true;
  for (char c : text) {
    // roff reads a line starting with a dot or an apostrophe as a request. The zero-width \& in
    // front prevents that: '.x' becomes '\&.x'.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    // Set from the character just copied, so the guard applies right after a newline.
    line_start = c == '\n';
  }
  return out;
}

}  // namespace

// Writes one subsection per command in the form help2man includes. An option such as --limit with
// the value N becomes a .TP entry with the line '\fB\-\-limit\fR \fIN\fR', followed by its help.
void PrintManualSections() {
  std::string out = "[COMMANDS]\n";
  for (const CommandSpec* spec : AllCommandSpecs()) {
    // The usage stands between double quotes, which Roff does not escape, so a usage text must not
    // contain them.
    out += ".SS \"" + Roff(std::string("pelmarin ") + spec->usage) + "\"\n";
    out += Roff(spec->summary) + "\n";
    for (const OptionSpec& o : HelpOptions(*spec)) {
      out += ".TP\n\\fB" + Roff(std::string("--") + o.name) + "\\fR";
      if (o.value != nullptr) out += " \\fI" + Roff(o.value) + "\\fR";
      out += "\n" + Roff(o.help) + "\n";
    }
    if (spec->details != nullptr) out += ".PP\n" + Roff(spec->details) + "\n";
  }
  std::fputs(out.c_str(), stdout);
}

// Finds the verb in the family's table, parses the words after it and runs the handler. Its
// callers pass argv without the family word, so argv[0] is the verb.
int RunFamily(const char* family, const char* summary, const std::vector<Subcommand>& subs,
              const std::vector<std::string>& argv, const Context& ctx) {
  // The stream is a parameter because the same text is an error on stderr when the verb is missing
  // and normal output when asked for.
  auto family_help = [&](FILE* out) {
    std::fprintf(out, "Usage: pelmarin [--data DIR] %s COMMAND ...\n\n%s\n\nCommands:\n", family,
                 summary);
    for (const Subcommand& s : subs) {
      std::fprintf(out, "  %s\n", s.spec->usage);
    }
    std::fprintf(out, "\n'pelmarin %s COMMAND --help' tells more.\n", family);
  };
  if (argv.empty()) {
    family_help(stderr);
    return kExitUsage;
  }
  if (argv[0] == "--help" || argv[0] == "-h") {
    family_help(stdout);
    return kExitOk;
  }
  for (const Subcommand& s : subs) {
    std::string name = s.spec->name;
    // Spec names include the family, so 'get' is matched as 'location get'. A spec whose name
    // lacks that prefix would never be found.
    if (name == std::string(family) + " " + argv[0]) {
      Args args;
      if (!ParseArgs(*s.spec, std::vector<std::string>(argv.begin() + 1, argv.end()), &args)) {
        return kExitOk;
      }
      // Comes after parsing, so help and wrong options are dealt with before the data set's
      // encoding is looked at, and before the handler, which converts text with it.
      ResolveDataEncoding(ctx);
      return s.run(args, ctx);
    }
  }
  throw UsageError{"unknown command '" + std::string(family) + " " + DisplayText(argv[0]) + "'"};
}

int RunCommand(int argc, char** argv) {
  try {
    int status = Main(argc, argv);
    // Output is buffered, so a full disk or closed pipe may show only at this flush. A failure
    // status that Main already returned is kept.
    if (std::fflush(stdout) != 0 && status == kExitOk) {
      std::fprintf(stderr, "pelmarin: cannot write the output\n");
      return kExitUnavailable;
    }
    return status;
  } catch (const UsageError& e) {
    // Flushes first so that output already produced appears before the message when both streams
    // go to the same place.
    std::fflush(stdout);
    // Messages can repeat typed words, so they pass through WithoutPasswords before being shown.
    std::fprintf(stderr, "pelmarin: %s (see --help)\n", WithoutPasswords(e.message).c_str());
    return kExitUsage;
  } catch (const CommandFailure& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelmarin: %s\n", WithoutPasswords(e.message).c_str());
    return e.status;
  } catch (const std::exception& e) {
    // Catches what the library or the runtime throws, such as a failed allocation, so that it too
    // ends with a message and a status.
    std::fflush(stdout);
    std::fprintf(stderr, "pelmarin: internal error: %s\n", e.what());
    return kExitUnavailable;
  }
}

const CommandSpec& InitSpec() { return kInitSpec; }

}  // namespace pelmarin_cli
