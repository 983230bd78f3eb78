// The pelmarin command end to end: each subcommand run as a process over a
// temporary data directory, its output, messages and exit status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "cli/cli_runner.h"
#include "cli/shell.h"
#include "common/dataset_faults.h"
#include "common/test_util.h"
#include "pelmarin.h"
#include "standard_files.h"

namespace {

// Runs the command as a child process over temporary data directories and compares its exit
// status, standard output and standard error with exact text or fragments. Tables of cases drive
// most tests: a loop runs one row after another, often on one data set, so the order of rows can
// matter. By the asserted statuses, 0 is success, 1 a missing record or problems found by check, 2
// bad arguments or an unusable document, 3 files or a database that failed, and 4 data that stands
// in the way. Tests of refused or read-only commands compare the directory or its lists before and
// after, and damage is planted through direct SQLite access, raw bytes or a shell.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;  // text stdout must contain ("" for any)
  const char* err;  // text stderr must contain ("" for any)
};

TEST_F(SeededCliTest, SubcommandsGiveTheirOutputMessagesAndExitStatus) {
  // The text field of a location holds 30 bytes, so 31 is the shortest text that must be refused.
  // A longer string would still be refused but would no longer test the edge.
  const std::string long31(31, 'x');
  // The rows run in order on the same seeded data set, and the rows with status 0 just read, so no
  // row depends on an earlier one. Limits are tested one past the edge: 9 bytes for an 8-byte
  // code, 21 for a 20-byte name, 65536 for a maximum of 65535, and 2147483648, one more than a
  // signed 32-bit number holds. A row that wrote successfully would upset the three lists compared
  // after the loop.
  const Case cases[] = {
      {"location get", {"location", "get", "l1"}, 0, "First place", ""},
      {"location get json",
       {"location", "get", "L2", "--json"},
       0,
       "\"text\": \"Second place\"",
       ""},
      {"location get missing", {"location", "get", "ZZ"}, 1, "", "no location with code 'ZZ'"},
      {"location get blank", {"location", "get", "  "}, 2, "", "location code is blank"},
      {"location get too long",
       {"location", "get", "123456789"},
       2,
       "",
       "code is 9 bytes long; the field holds 8"},
      {"location put duplicate",
       {"location", "put", "--code", "l1"},
       4,
       "",
       "code 'l1' is already used by another location"},
      {"location rename onto another",
       {"location", "put", "--old", "L2", "--code", "L1"},
       4,
       "",
       "code 'L1' is already used by another location"},
      {"location put old missing",
       {"location", "put", "--old", "ZZ", "--text", "x"},
       1,
       "",
       "no location with code 'ZZ'"},
      {"location put text too long",
       {"location", "put", "--code", "L9", "--text", long31},
       2,
       "",
       "text is 31 bytes long; the field holds 30"},
      {"location put flags too big",
       {"location", "put", "--code", "L9", "--flags", "65536"},
       2,
       "",
       "--flags must be a number from 0 to 65535"},
      {"location put without code", {"location", "put", "--text", "x"}, 2, "", "needs --code"},
      {"location delete missing",
       {"location", "delete", "ZZ"},
       1,
       "",
       "no location with code 'ZZ'"},
      {"doctor get", {"doctor", "get", "d1"}, 0, "Room 12", ""},
      {"doctor get by id", {"doctor", "get", "--id", "ID-2"}, 0, "Two", ""},
      {"doctor get id missing",
       {"doctor", "get", "--id", "nope"},
       1,
       "",
       "no doctor with id 'nope'"},
      {"doctor get missing", {"doctor", "get", "D9"}, 1, "", "no doctor with code 'D9'"},
      {"doctor put duplicate",
       {"doctor", "put", "--code", "D1"},
       4,
       "",
       "code 'D1' is already used by another doctor"},
      {"doctor put old missing",
       {"doctor", "put", "--old", "D9", "--text-a", "x"},
       1,
       "",
       "no doctor with code 'D9'"},
      {"doctor put tag too long",
       {"doctor", "put", "--code", "D9", "--tag4-text", "abc"},
       2,
       "",
       "tag4_text is 3 bytes long; the field holds 2"},
      {"doctor put id too long",
       {"doctor", "put", "--code", "D9", "--id", std::string(21, 'i')},
       2,
       "",
       "id is 21 bytes long; the field holds 20"},
      {"doctor delete missing", {"doctor", "delete", "D9"}, 1, "", "no doctor with code 'D9'"},
      {"area get by number", {"area", "get", "--unique", "1"}, 0, "Northern part", ""},
      {"area get by name", {"area", "get", "--name", "NORTH", "--json"}, 0, "\"unique\": 1", ""},
      {"area get name missing",
       {"area", "get", "--name", "Nowhere"},
       1,
       "",
       "no area with name 'Nowhere'"},
      {"area get number missing",
       {"area", "get", "--unique", "42"},
       1,
       "",
       "no area with number 42"},
      {"area get number 0", {"area", "get", "--unique", "0"}, 2, "", "non-zero area number"},
      {"area get both keys",
       {"area", "get", "--unique", "1", "--name", "North"},
       2,
       "",
       "either --unique N or --name NAME"},
      {"area put name taken",
       {"area", "put", "--name", "north"},
       4,
       "",
       "name 'north' is already used by area 1"},
      {"area put number missing",
       {"area", "put", "--unique", "42", "--name", "X"},
       1,
       "",
       "no area with number 42"},
      {"area put name too long",
       {"area", "put", "--name", std::string(21, 'n')},
       2,
       "",
       "name is 21 bytes long; the field holds 20"},
      {"area has", {"area", "has", "1", "l1"}, 0, "area 1 links l1", ""},
      {"area has not", {"area", "has", "1", "L2"}, 1, "", "area 1 does not link 'L2'"},
      {"area links", {"area", "links", "1", "--json"}, 0, "{\"code\": \"L1\", \"value\": 3}", ""},
      {"area links missing area", {"area", "links", "42"}, 1, "", "no area with number 42"},
      {"area set-links bad value",
       {"area", "set-links", "1", "L1=70000"},
       2,
       "",
       "must be a number from 0 to 65535"},
      {"area set-links twice",
       {"area", "set-links", "1", "L1", "l1"},
       2,
       "",
       "code 'l1' is given twice"},
      // The last '=' starts the value: a code with '=' needs one after it.
      {"area set-links code with = and no value",
       {"area", "set-links", "1", "A=B"},
       2,
       "",
       "the value of link 'A' must be a number from 0 to 65535"},
      {"area set-links empty value",
       {"area", "set-links", "1", "L1="},
       2,
       "",
       "the value of link 'L1' must be a number"},
      {"area set-links blank code",
       {"area", "set-links", "1", "=3"},
       2,
       "",
       "a link code is blank"},
      {"area has number 0",
       {"area", "has", "0", "L1"},
       2,
       "",
       "N must be a non-zero area number, not '0'"},
      {"area delete not a number",
       {"area", "delete", "x1"},
       2,
       "",
       "N must be a non-zero area number, not 'x1'"},
      {"area get number too big",
       {"area", "get", "--unique", "2147483648"},
       2,
       "",
       "--unique must be a non-zero area number"},
      {"area delete missing", {"area", "delete", "42"}, 1, "", "no area with number 42"},
      {"list from a missing key",
       {"location", "list", "--after", "ZZ"},
       1,
       "",
       "no location with code 'ZZ' to start from"},
      {"list after and before",
       {"doctor", "list", "--after", "D1", "--before", "D2"},
       2,
       "",
       "--after and --before cannot be given together"},
      {"list bad limit", {"area", "list", "--limit", "0"}, 2, "", "--limit must be a positive"},
      {"list from a blank key",
       {"doctor", "list", "--after", " "},
       2,
       "",
       "--after needs a key that is not blank"},
      {"list from a too long key",
       {"area", "list", "--before", std::string(21, 'n')},
       2,
       "",
       "--before is 21 bytes long; the field holds 20"},
      {"list bad mask",
       {"doctor", "list", "--set", "-1"},
       2,
       "",
       "--set must be a number from 0 to 65535"},
      {"unknown command", {"frob"}, 2, "", "unknown command 'frob'"},
      {"unknown subcommand", {"doctor", "frob"}, 2, "", "unknown command 'doctor frob'"},
      {"unknown option", {"location", "list", "--frob"}, 2, "", "unknown option --frob"},
      {"missing value", {"location", "put", "--code"}, 2, "", "option --code needs a value"},
      {"help", {"--help"}, 0, "Usage: pelmarin [--data DIR]", ""},
      {"family help", {"area", "--help"}, 0, "area set-links N [CODE[=VALUE]]...", ""},
      {"subcommand help", {"doctor", "put", "--help"}, 0, "--tag7-text TEXT", ""},
      {"check", {"check"}, 0, "no problems found", ""},
  };
  // The checks are EXPECT, not ASSERT, so one failing row does not hide the rows after it. The
  // trace adds the row's name to a failure, which would otherwise show just the shared lines of
  // the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Cli(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    // Searching for an empty string gives position 0, which differs from npos, so a row with ""
    // accepts any output here and on standard error. It does not demand that the stream is empty.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
    // Counting newlines catches two faults that a fragment search would miss: a usage text printed
    // after the message, and a message without its final newline. Successful rows are left out
    // since their standard error is not limited here.
    if (c.status != 0) {
      // One line says what happened.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    }
  }
  // None of the refused commands changed anything.
  EXPECT_EQ(Ok({"location", "list"}),
            "code  flags  text\nL1    1      First place\nL2    3      Second place\n");
  // The link L1=3 is still alone, so neither the refused set-links rows nor the has and links rows
  // altered it. The area rows that tried the name 'north' or number 42 left no second area either.
  EXPECT_EQ(Ok({"area", "list", "--links"}),
            "unique  name   text           links\n1       North  Northern part  L1=3\n");
  // A row ends after its last filled column: D1 stops at "One" with no blanks for text_b to
  // text_e, although the heading names them. The comparison is exact, so padding added at the end
  // of rows would fail here.
  EXPECT_EQ(Ok({"doctor", "list"}),
            "code  flags  text_a  text_b  text_c  text_d  text_e\n"
            "D1    0      One\n"
            "D2    2      Two\n");
}

TEST_F(SeededCliTest, EveryCommandThatPrintsHonoursJson) {
  // A directory of its own for the init row. The seeded data set holds the record files already,
  // and init refuses such a directory with status 4.
  TempDir other;
  // These rows change the data set, so their order counts. The row asking whether area 1 links L2
  // must come before set-links adds that link, and the export must follow the deletions. What
  // remains at the end is location L1 and doctor D1, with no area, and the import below counts on
  // exactly that.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"--json", "area", "has", "1", "l1"},
       0,
       "{\"area\": 1, \"code\": \"l1\", \"linked\": true}\n"},
      {{"area", "has", "1", "L2", "--json"},
       1,
       "{\"area\": 1, \"code\": \"L2\", \"linked\": false}\n"},
      {{"area", "set-links", "1", "L1=3", "L2", "--json"},
       0,
       "[\n  {\"code\": \"L1\", \"value\": 3},\n  {\"code\": \"L2\", \"value\": 0}\n]\n"},
      {{"--json", "location", "delete", "L2"},
       0,
       "{\n  \"code\": \"L2\",\n  \"flags\": 3,\n  \"text\": \"Second place\"\n}\n"},
      {{"doctor", "delete", "D2", "--json"}, 0, "\"text_a\": \"Two\""},
      {{"area", "delete", "1", "--json"}, 0, "\"name\": \"North\""},
      {{"--json", "--version"}, 0, "{\"version\": \"" PELMARIN_VERSION_STRING "\"}\n"},
      {{"--json", "init", other.File("new")}, 0, "{\"created\": "},
      {{"export", "--out", "-", "--json"}, 0, "\"format\": \"pelmarin-export\""},
  };
  for (const auto& c : cases) {
    // init takes its directory as an argument of its own, so it runs without the data directory
    // that Cli supplies. The second argument is looked at only when the first is --json, and the
    // rows that begin so have at least two.
    RunResult r = c.args[0] == "--json" && c.args[1] == "init" ? RunCli(c.args) : Cli(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r;
  }
  // Import prints its summary on standard output as well.
  WriteFile(dir_.File("doc.json"), Ok({"export"}));
  // The document was exported from the directory it now goes back into, so its records meet
  // themselves and the import ends with status 4. The summary must still reach standard output in
  // JSON although the command did not succeed.
  RunResult r = Cli({"import", "--json", dir_.File("doc.json")});
  EXPECT_EQ(r.status, 4) << r;
  // After the deletions above, D1 is the one doctor left: one in the document, none imported
  // because the code is in use.
  EXPECT_NE(r.out.find("\"doctors\": {\"imported\": 0, \"in_document\": 1}"), std::string::npos)
      << r;
  // The opening bracket is part of the fragment, so this must be the first problem listed.
  // Locations are therefore reported before doctors, though both fail.
  EXPECT_NE(r.out.find("\"problems\": [\n    \"location #1 'L1' not imported: the code is "
                       "already used by another location\""),
            std::string::npos)
      << r;
  // Where it cannot apply, --json is a usage error.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "--help"}, {"doctor", "get", "--json", "--help"}}) {
    // The option is placed before --help in one case and after a subcommand in the other. Both
    // must end as a usage error instead of printing the help and ignoring --json.
    RunResult usage = Cli(args);
    EXPECT_EQ(usage.status, 2) << usage;
    EXPECT_NE(usage.err.find("--json does not apply to --help"), std::string::npos) << usage;
  }
}

TEST_F(CliTest, ImportAndExportShowProgressOnATerminalOnly) {
  // script(1) runs a command under a pseudo-terminal and copies what appears there to its own
  // output, which the test can capture. Without it the command would see a pipe and the terminal
  // half of the test could not be made.
  if (pelmarin_test::Sh("script --version").status != 0) {
    GTEST_SKIP() << "script(1) is needed to give the command a terminal";
  }
  const std::string practice = std::string(PELMARIN_SOURCE_DIR) + "/examples/practice.json";
  // The paths are quoted here for the shell that script starts. The whole command is then quoted
  // again as the one argument of -c for the shell that Sh uses, so both levels are needed when a
  // path holds a blank or a quote.
  const std::string cli =
      pelmarin_test::Quote(PELMARIN_CLI_PATH) + " --data " + pelmarin_test::Quote(data_);
  // Standard error a terminal: the progress line, rewritten in place.
  pelmarin_test::ShellResult tty = pelmarin_test::Sh(
      "script -qec " + pelmarin_test::Quote(cli + " import " + pelmarin_test::Quote(practice)) +
      " /dev/null < /dev/null");
  // The carriage return before the text shows that the line starts over the previous one instead
  // of adding a new line. "10 of 10" is the last state of the count, so the progress must run to
  // the end of the practice document's locations.
  EXPECT_NE(tty.output.find("\rpelmarin: importing 10 of 10 locations"), std::string::npos)
      << tty.output;
  // Writing the document to a file keeps it out of the captured terminal output. The file is
  // compared at the end with the one made without a terminal.
  tty = pelmarin_test::Sh(
      "script -qec " +
      pelmarin_test::Quote(cli + " export --out " + pelmarin_test::Quote(dir_.File("x.json"))) +
      " /dev/null < /dev/null");
  EXPECT_NE(tty.output.find("\rpelmarin: exporting 8 of 8 doctors"), std::string::npos)
      << tty.output;
  // -q, before the command or after it: none.
  for (const std::string& quiet : {cli + " -q export", cli + " export --quiet"}) {
    tty = pelmarin_test::Sh(
        "script -qec " +
        pelmarin_test::Quote(quiet + " --out " + pelmarin_test::Quote(dir_.File("q.json"))) +
        " /dev/null < /dev/null");
    // An export that failed to start would show no progress either. The comparison of q.json with
    // y.json below is what shows that the quiet runs wrote a document.
    EXPECT_EQ(tty.output.find("exporting"), std::string::npos) << tty.output;
  }
  // Not a terminal: none.
  RunResult r = Cli({"export", "--out", dir_.File("y.json")});
  // Standard error is a pipe here and must be completely empty, not merely free of progress lines.
  // Scripts that treat any text there as trouble depend on this.
  EXPECT_EQ(r.err, "");
  // Progress and quiet mode may change what is shown but not what is written: the three documents
  // must be equal byte for byte.
  EXPECT_EQ(ReadFile(dir_.File("x.json")), ReadFile(dir_.File("y.json")));
  EXPECT_EQ(ReadFile(dir_.File("q.json")), ReadFile(dir_.File("y.json")));
}

// The manual page's sections come from the table that drives --help: one
// for every command --help lists, each with that command's usage line.
TEST(CliHelpTest, TheManualHasASectionForEveryCommandOfHelp) {
  RunResult sections = RunCli({"--manual-sections"});
  ASSERT_EQ(sections.status, 0) << sections;
  std::vector<std::string> usages;  // as --help shows them
  std::istringstream lines(sections.out);
  for (std::string line; std::getline(lines, line);) {
    // The prefix, from the dot up to the blank after pelmarin, is 14 characters long, which is
    // also where the loop below begins. Other lines of the manual text are passed over.
    if (line.compare(0, 14, ".SS \"pelmarin ") != 0) continue;
    std::string usage;
    // Stopping one character before the end drops the closing quote of the heading, which is not
    // part of the usage line.
    for (std::size_t i = 14; i + 1 < line.size(); ++i) {
      // The manual writes a hyphen as a backslash and a hyphen. Skipping just the backslash lets
      // the next turn add the hyphen, so "\-\-json" becomes "--json" and can be compared with the
      // text of --help.
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') continue;
      usage += line[i];
    }
    usages.push_back(usage);
  }
  // The commands of the top-level help, and of each family's.
  std::vector<std::string> commands;
  // The first `words` words of each line of the help's list of commands.
  auto listed = [](const std::string& help, std::vector<std::string>* out, int words) {
    // "Commands:" and its newline are 10 characters, so reading starts at the first entry. The
    // list ends at the first empty line, which keeps later paragraphs of the help from being taken
    // for commands.
    std::istringstream text(help.substr(help.find("Commands:\n") + 10));
    for (std::string line; std::getline(text, line) && !line.empty();) {
      // An entry is indented by two blanks, so its name begins at index 2. A blank there means a
      // line that continues the description above, and a line of fewer than three characters has
      // no room for a name.
      if (line.size() < 3 || line[2] == ' ') continue;
      std::istringstream in(line);
      std::string name, word;
      // One word is enough at the top level, as in "export". Within a family two are taken, as in
      // "area set-links", so the subcommand keeps its family name and can be run as it stands.
      // Fewer words on the line end the loop early.
      for (int i = 0; i < words && in >> word; ++i) name += (i > 0 ? " " : "") + word;
      out->push_back(name);
    }
  };
  listed(RunCli({"--help"}).out, &commands, 1);
  std::vector<std::string> all;
  for (const std::string& c : commands) {
    // A family is replaced by its subcommands and is not counted itself. The manual is thus
    // expected to have sections for "doctor get" and its like but none for plain "doctor". A new
    // family must be added to this condition, or its name would be looked up as a command.
    if (c == "doctor" || c == "location" || c == "area") {
      listed(RunCli({c, "--help"}).out, &all, 2);
    } else {
      all.push_back(c);
    }
  }
  for (const std::string& c : all) {
    SCOPED_TRACE(c);
    // The blank after the name keeps a command from matching a longer one that merely starts with
    // the same letters. Plain equality is the second chance for a command whose usage line has no
    // arguments and therefore no blank after it.
    auto section = std::find_if(usages.begin(), usages.end(), [&](const std::string& u) {
      return u.compare(0, c.size() + 1, c + " ") == 0 || u == c;
    });
    // This has to be ASSERT: the iterator is dereferenced below, which is not allowed at the end
    // of the vector.
    ASSERT_NE(section, usages.end()) << sections.out;
    // The name is split at blanks because the process needs separate arguments: "area set-links"
    // becomes "area", "set-links", followed by "--help". Passed as one argument it would be an
    // unknown command.
    std::vector<std::string> args;
    std::istringstream words(c);
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("--help");
    RunResult help = RunCli(args);
    EXPECT_EQ(help.status, 0) << help;
    // The fixed text before the usage takes 29 characters and the newline one more, hence 30 plus
    // the length of the usage. Including the newline makes the usage line end where the manual's
    // ends, so extra arguments in the help alone are noticed.
    EXPECT_EQ(help.out.compare(0, 30 + section->size(),
                               "Usage: pelmarin [--data DIR] " + *section + "\n"),
              0)
        << help;
  }
  // The loop finds commands that have no section. Equal counts also rule out the reverse, a
  // section left over from a command that the help no longer lists.
  EXPECT_EQ(usages.size(), all.size()) << sections.out;
}

// Table columns are as wide as a terminal shows their text: wide characters
// take two columns, combining ones none.
TEST_F(CliTest, TablesLineUpTextAsATerminalShowsIt) {
  // The names need characters that windows-1252, the default encoding, lacks, so this test makes a
  // second data set in UTF-8 next to the usual one.
  const std::string data = dir_.File("utf8");
  ASSERT_EQ(RunCli({"init", "--encoding", "utf-8", data}).status, 0);
  // The three names differ in bytes, characters and columns: two wide characters are 6 bytes but 4
  // columns, "Cafe" with a combining accent is 6 bytes but 4 columns, and "plain" is 5 of each.
  // Padding by bytes or by characters would put the next column out of line.
  for (const char* name : {"\xE6\x9D\xB1\xE4\xBA\xAC", "Cafe\xCC\x81", "plain"}) {
    ASSERT_EQ(RunCli({"--data", data, "--encoding", "utf-8", "area", "put", "--name", name,
                      "--text", "x"})
                  .status,
              0);
  }
  // The widest name takes 5 columns, so the two names of 4 columns get three blanks before "x" and
  // "plain" gets two. The numbers 2, 3, 1 show that areas are listed by name while the numbers
  // follow the order of creation.
  EXPECT_EQ(RunCli({"--data", data, "--encoding", "utf-8", "area", "list"}).out,
            "unique  name   text\n"
            "2       Cafe\xCC\x81   x\n"
            "3       plain  x\n"
            "1       \xE6\x9D\xB1\xE4\xBA\xAC   x\n");
}

TEST_F(CliTest, BashCompletionOffersCommandsSubcommandsAndOptions) {
  if (pelmarin_test::Sh("bash --version").status != 0) GTEST_SKIP() << "bash is needed";
  const std::string script =
      std::string(PELMARIN_SOURCE_DIR) + "/tools/cli/pelmarin.bash-completion";
  const struct {
    std::vector<std::string> words;  // the last one is being completed
    const char* offered;
  } cases[] = {
      {{"lo"}, "location"},
      {{"area", "set"}, "set-links"},
      {{"--data", "x", "doctor", "put", "--tag7"}, "--tag7-text"},
      {{"--encoding", "win"}, "windows-1252"},
      {{"export", "--o"}, "--out"},
      {{"res"}, "restore"},
      {{"set-encoding", "utf"}, "utf-8"},
      {{"init", "--enc"}, "--encoding"},
  };
  // COMP_WORDS holds the command itself at index 0, so the number of words after it is also the
  // index of the last one. For "area" and "set" the array has three entries and COMP_CWORD is 2,
  // which points at "set".
  for (const auto& c : cases) {
    std::string words = pelmarin_test::Quote(PELMARIN_CLI_PATH);
    for (const std::string& w : c.words) words += " " + pelmarin_test::Quote(w);
    // The completion works on bash arrays, so bash is started by name instead of relying on the
    // shell that Sh uses. The script is sourced first because it defines the function called at
    // the end.
    pelmarin_test::ShellResult r = pelmarin_test::Sh(
        "bash -c " +
        pelmarin_test::Quote("source " + pelmarin_test::Quote(script) + "; COMP_WORDS=(" + words +
                             "); COMP_CWORD=" + std::to_string(c.words.size()) +
                             "; _pelmarin; echo \"${COMPREPLY[*]}\""));
    // Joining the replies with blanks and comparing the whole line makes the expected word the one
    // candidate. A second offer would appear after a blank and fail, where a search for the word
    // would let it pass.
    EXPECT_EQ(r.output, std::string(c.offered) + "\n") << words;
  }
}

TEST_F(SeededCliTest, WritesChangeOnlyTheFieldsGiven) {
  // --old finds the record and --code gives it a new code, so this is a rename and an edit in one
  // command. The record is addressed as d1 though it is stored as D1, because codes are compared
  // without regard to letter case.
  Ok({"doctor", "put", "--old", "d1", "--code", "D7", "--text-b", "Second text"});
  EXPECT_EQ(Cli({"doctor", "get", "D1"}).status, 1);
  // Fields that the command did not name must come through the rename as they were, including the
  // id, the mark and the tag text. A put that built the record from its arguments alone would
  // blank them.
  std::string json = Ok({"doctor", "get", "d7", "--json"});
  EXPECT_NE(json.find("\"code\": \"D7\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"id\": \"ID-1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"text_a\": \"One\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"text_b\": \"Second text\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"tag1_text\": \"Room 12\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"mark\": \"X\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"flags\": 0"), std::string::npos) << json;

  // Without --code the location keeps its code. The flags are read as hexadecimal after 0x, so
  // 0x10 is shown as 16 in the next line, and the text is untouched.
  Ok({"location", "put", "--old", "L2", "--flags", "0x10"});
  EXPECT_EQ(Ok({"location", "get", "L2"}), "code   L2\nflags  16\ntext   Second place\n");
  // The confirmation repeats the code as it was typed, in small letters, although the record was
  // stored as L2. The deletion itself still finds it, as the failing get shows.
  EXPECT_EQ(Ok({"location", "delete", "l2"}), "deleted location l2\n");
  EXPECT_EQ(Cli({"location", "get", "L2"}).status, 1);

  // The number is chosen by the data set: area 1 is in the seed, so the new one is 2. The next
  // commands rely on that number.
  EXPECT_EQ(Ok({"area", "put", "--name", "South"}), "created area 2 South\n");
  // --unique picks the area to change, and no name is given. The lookup by "south" after it shows
  // that the name stayed and that names, like codes, ignore letter case.
  Ok({"area", "put", "--unique", "2", "--text", "Southern part"});
  EXPECT_NE(Ok({"area", "get", "--name", "south"}).find("Southern part"), std::string::npos);
  // A code without a value gets 0, so this stores L1 with 0 and L2 with 7.
  Ok({"area", "set-links", "2", "L1", "L2=7"});
  EXPECT_EQ(Ok({"area", "links", "2"}), "code  value\nL1    0\nL2    7\n");
  // The new list takes the place of the old one as a whole, so L1 and L2 disappear. The last
  // equals sign separates the value: "A=B=4" is code "A=B" with value 4. "-5=1" must be taken as a
  // link and not as an option, despite its leading hyphen.
  Ok({"area", "set-links", "2", "A=B=4", "C=D=0", "-5=1"});
  EXPECT_EQ(Ok({"area", "links", "2"}), "code  value\n-5    1\nA=B   4\nC=D   0\n");
  // Giving no codes is valid and removes all links of the area. The table is then a heading alone.
  Ok({"area", "set-links", "2"});
  EXPECT_EQ(Ok({"area", "links", "2"}), "code  value\n");
  // Links are set and shown only for an area that exists.
  for (const char* command : {"set-links", "links"}) {
    // set-links takes codes after the number and links does not, so the second command is run
    // again without L1. Its result replaces the first one, and both commands are then held to the
    // same status and message. The number -7 must be accepted as a number, not read as an option.
    RunResult missing = Cli({"area", command, "-7", "L1"});
    if (std::string(command) == "links") missing = Cli({"area", command, "-7"});
    EXPECT_EQ(missing.status, 1) << missing;
    EXPECT_EQ(missing.err, "pelmarin: no area with number -7\n") << missing;
  }
  EXPECT_EQ(Cli({"area", "has", "-7", "L1"}).status, 1);
  Ok({"area", "delete", "1"});
  EXPECT_EQ(Cli({"area", "get", "--unique", "1"}).status, 1);
  EXPECT_EQ(Cli({"area", "has", "1", "L1"}).status, 1);
  // Deleting by code must also end the lookup by id: the next line asks for ID-2, which belonged
  // to this doctor, and expects that it is not found.
  EXPECT_EQ(Ok({"doctor", "delete", "D2"}), "deleted doctor D2\n");
  EXPECT_EQ(Cli({"doctor", "get", "--id", "ID-2"}).status, 1);
}

// A data set that records no encoding (made by an earlier build) is read in
// the one named on the command line.
TEST_F(CliTest, TextIsConvertedBetweenTheDataSetsEncodingAndUtf8) {
  // Pointing data_ elsewhere sends the later Cli and Ok calls to this directory. It has to differ
  // from the one made by init, since the test needs a data set in which no encoding is recorded.
  data_ = dir_.File("without-encoding");
  pelmarin_test::CreateStandardFilesOrFail(data_);
  // Typed as UTF-8, stored in windows-1252 (the default): one byte each for
  // 'Ü', 'é' and '€'. Read in other encodings, the same bytes show what they
  // mean there; bytes that are no text, and control characters, as \xNN.
  Ok({"location", "put", "--code",
      "\xC3\x9C"
      "1",
      "--text", "Caf\xC3\xA9 \xE2\x82\xAC \x01\"q\""});
  // One way of reading the same stored bytes. The heading has a default because the code takes at
  // most four columns in the single-byte encodings, and just the utf-8 row needs a wider one.
  struct Shown {
    const char* encoding;
    const char* table_row;  // the row of `location list`
    const char* header = "code  flags  text";
  };
  // The stored bytes are DC for the capital letter of the code, E9 and 80 in the text. In cp850
  // they mean a half block, a capital U with accent and a C with cedilla. In the two ISO encodings
  // 80 is a control character and appears as an escape. In utf-8 none of the three forms a valid
  // character here, so "\xDC1" is five columns wide and the heading moves by one.
  const Shown shown[] = {
      {"windows-1252",
       "\xC3\x9C"
       "1    0      Caf\xC3\xA9 \xE2\x82\xAC \\x01\"q\""},
      {"iso-8859-1",
       "\xC3\x9C"
       "1    0      Caf\xC3\xA9 \\x80 \\x01\"q\""},
      {"iso-8859-15",
       "\xC3\x9C"
       "1    0      Caf\xC3\xA9 \\x80 \\x01\"q\""},
      {"cp850",
       "\xE2\x96\x84"
       "1    0      Caf\xC3\x9A \xC3\x87 \\x01\"q\""},
      {"utf-8", "\\xDC1  0      Caf\\xE9 \\x80 \\x01\"q\"", "code   flags  text"},
  };
  for (const Shown& c : shown) {
    SCOPED_TRACE(c.encoding);
    EXPECT_EQ(Ok({"--encoding", c.encoding, "location", "list"}),
              std::string(c.header) + "\n" + c.table_row + "\n");
  }
  EXPECT_EQ(Ok({"location", "get",
                "\xC3\x9C"
                "1",
                "--json"}),
            "{\n  \"code\": \"\xC3\x9C"
            "1\",\n  \"flags\": 0,\n"
            "  \"text\": \"Caf\xC3\xA9 \xE2\x82\xAC \\u0001\\\"q\\\"\"\n}\n");
  // JSON refuses bytes that are not valid UTF-8 in a utf-8 data set, naming
  // the record, the field and the encoding that reads them.
  RunResult r = Cli({"--encoding", "utf-8", "location", "list", "--json"});
  EXPECT_EQ(r.status, 4) << r;
  // Standard output stays empty because the failure is found before any part of the list is
  // printed. A program reading it therefore gets no half document.
  EXPECT_EQ(r.out, "") << r;
  EXPECT_EQ(r.err,
            "pelmarin: location '\\xDC1': code is not valid utf-8 (byte \\xDC at offset 0); "
            "--encoding windows-1252 reads every byte, or name the data set's encoding\n");
  // export meets the same bytes through the environment variable instead of the option and must
  // refuse them too, again without printing a partial document.
  RunResult exported = Cli({"export"}, {{"PELMARIN_ENCODING", "utf-8"}});
  EXPECT_EQ(exported.status, 4) << exported;
  EXPECT_EQ(exported.out, "");

  // Text the encoding cannot hold, and arguments that are not UTF-8, are
  // refused; nothing is stored.
  const Case refused[] = {
      {"no such character",
       {"location", "put", "--code", "L2", "--text", "\xCE\xA9mega"},
       2,
       "",
       "text holds '\xCE\xA9' (U+03A9), which windows-1252 cannot store"},
      {"not in cp850",
       {"--encoding", "cp850", "location", "put", "--code", "L2", "--text", "\xE2\x82\xAC"},
       2,
       "",
       "text holds '\xE2\x82\xAC' (U+20AC), which cp850 cannot store"},
      {"argument not UTF-8",
       {"location", "put", "--code", "L2", "--text", "Caf\xE9"},
       2,
       "",
       "text is not valid UTF-8 (byte \\xE9 at offset 3)"},
      {"key not storable", {"location", "get", "\xCE\xA9"}, 2, "", "code holds '\xCE\xA9'"},
      {"unknown encoding",
       {"--encoding", "ebcdic", "location", "list"},
       2,
       "",
       "--encoding: unknown encoding 'ebcdic'; known: utf-8, windows-1252, iso-8859-1, "
       "iso-8859-15, cp850"},
  };
  // The table reuses Case, but this loop looks at the status and standard error alone, so the
  // expected output in these rows has no effect. The failed conversions count as bad arguments and
  // give 2, unlike the stored bytes above, which gave 4.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A Windows command line is UTF-16 text: a lone 0xE9 cannot be passed.
    if (std::string(c.name) == "argument not UTF-8" && !pelmarin_test::ArgumentsCarryAnyBytes()) {
      continue;
    }
    RunResult rr = Cli(c.args);
    EXPECT_EQ(rr.status, c.status) << rr;
    EXPECT_NE(rr.err.find(c.err), std::string::npos) << rr;
  }
  // L2 is the code that every refused put in the table tried to write, so one lookup covers them
  // all. It would also find a record stored with its text cut or replaced.
  EXPECT_EQ(Cli({"location", "get", "L2"}).status, 1);
  // The environment names the encoding; --encoding wins over it.
  Ok({"location", "put", "--code", "L3", "--text", "\xC3\xA9"});
  // The name is given in capitals and must be understood. Reading the stored byte E9 as utf-8
  // shows it as an escape, which proves that the variable took effect.
  EXPECT_EQ(Cli({"location", "get", "L3"}, {{"PELMARIN_ENCODING", "UTF-8"}}).out,
            "code   L3\nflags  0\ntext   \\xE9\n");
  // Both settings are present and disagree. The accented letter can only appear when the option
  // decides, since utf-8 would show an escape as above. "cp1252" and "utf8" are also other
  // spellings that must be accepted.
  EXPECT_EQ(
      Cli({"--encoding", "cp1252", "location", "get", "L3"}, {{"PELMARIN_ENCODING", "utf8"}}).out,
      "code   L3\nflags  0\ntext   \xC3\xA9\n");
  // An unknown name in the environment must stop the command instead of falling back to the
  // default, which could show or store wrong characters unnoticed. The message names the variable
  // so that the user knows where to look.
  RunResult bad_env = Cli({"location", "list"}, {{"PELMARIN_ENCODING", "klingon"}});
  EXPECT_EQ(bad_env.status, 2) << bad_env;
  EXPECT_NE(bad_env.err.find("PELMARIN_ENCODING: unknown encoding 'klingon'"), std::string::npos);
}

TEST_F(CliTest, ValuesLongerThanTheirFieldAreRefusedNotCut) {
  data_ = dir_.File("without-encoding");  // read in the encoding named
  pelmarin_test::CreateStandardFilesOrFail(data_);
  struct Long {
    std::vector<std::string> args;
    const char* message;
  };
  // Most rows are one byte over the limit. The limit counts stored bytes and not letters: five
  // accented letters take 10 bytes in utf-8 and are refused for a field of 8. The data set has no
  // areas, yet the set-links row expects a length error with status 2, so the length is checked
  // before area 1 is looked up.
  const Long cases[] = {
      {{"doctor", "put", "--code", "D1", "--text-a", std::string(31, 'a')},
       "text_a is 31 bytes long; the field holds 30"},
      {{"doctor", "put", "--code", "D1", "--tag1-text", std::string(61, 'a')},
       "tag1_text is 61 bytes long; the field holds 60"},
      {{"doctor", "put", "--code", "D1", "--mark", "ab"},
       "mark is 2 bytes long; the field holds 1"},
      // Two bytes of UTF-8 per letter: 16 bytes do not fit an 8-byte code.
      {{"--encoding", "utf-8", "location", "put", "--code",
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
       "code is 10 bytes long; the field holds 8"},
      {{"area", "put", "--name", "A", "--text", std::string(61, 't')},
       "text is 61 bytes long; the field holds 60"},
      {{"area", "set-links", "1", "LONGCODE9"}, "code is 9 bytes long; the field holds 8"},
  };
  for (const Long& c : cases) {
    RunResult r = Cli(c.args);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
  }
  // Exactly full fields are taken.
  Ok({"doctor", "put", "--code", "12345678", "--text-a", std::string(30, 'a'), "--tag7-text",
      std::string(20, 'z')});
  // The last tag text is read back at its full 20 bytes, so the limit does not reject or shorten a
  // value that fits exactly.
  std::string json = Ok({"doctor", "get", "12345678", "--json"});
  EXPECT_NE(json.find("\"tag7_text\": \"" + std::string(20, 'z') + "\""), std::string::npos);
  // Nothing of the refused writes was stored.
  EXPECT_EQ(Ok({"location", "list"}), "code  flags  text\n");
  EXPECT_EQ(Ok({"area", "list"}), "unique  name  text\n");
}

TEST_F(CliTest, DataDirectoryComesFromOptionEnvironmentOrCurrentDirectory) {
  Ok({"location", "put", "--code", "L1", "--text", "here"});
  // These runs call RunCli directly so that no --data option hides the source under test. RunCli
  // clears PELMARIN_DATA_DIR unless the caller sets it, so the tester's own environment cannot
  // influence the result.
  RunResult by_env = RunCli({"location", "get", "L1"}, {{"PELMARIN_DATA_DIR", data_}});
  EXPECT_EQ(by_env.status, 0) << by_env;
  // With neither option nor variable, the working directory of the process is the one thing that
  // names the data set.
  RunResult by_cwd = RunCli({"location", "get", "L1"}, {}, data_);
  EXPECT_EQ(by_cwd.status, 0) << by_cwd;
  // --data wins over the environment.
  RunResult by_option =
      RunCli({"--data", data_, "location", "get", "L1"}, {{"PELMARIN_DATA_DIR", dir_.path()}});
  // The variable names the parent temporary directory and not the data set. Success therefore
  // means that the option was used, because the record is not to be found through the other path.
  EXPECT_EQ(by_option.status, 0) << by_option;
}

TEST_F(CliTest, MissingFilesGiveStatus3WithTheNoticeAndSayWhatIsMissing) {
  // A data set that holds two of the five files.
  const std::string partial = dir_.File("partial");
  // The data set is made complete and then loses three of its files, which leaves DOCTORS2.DBF and
  // AREA.DBF. This differs from an empty folder, and the message has to list exactly what is
  // absent.
  ASSERT_EQ(RunCli({"init", partial}).status, 0);
  for (const char* f : {"DOCANCIL.DBF", "LOCATS2.DBF", "AREALOC.DBF"}) {
    ASSERT_EQ(pelmarin_test::RemoveRecordFile(partial, f), "");
  }
  const std::string empty = dir_.File("empty");
  std::filesystem::create_directory(std::filesystem::u8path(empty));
  const std::string a_file = dir_.File("a-file");
  WriteFile(a_file, "not a data set");
  // One unusable directory with the message expected for it. The texts are strings because they
  // contain paths that are known only at run time.
  struct Missing {
    std::string dir;
    std::string message;
    const char* check_out;  // what check shows for the first file
  };
  const Missing cases[] = {
      {dir_.File("none"), "the data directory " + dir_.File("none") + " does not exist",
       "DOCTORS2.DBF  missing"},
      {empty, "there are no record files in " + empty + "; create them with 'pelmarin init",
       "DOCTORS2.DBF  missing"},
      {partial,
       "the record files in " + partial +
           " are incomplete: DOCANCIL.DBF, LOCATS2.DBF and AREALOC.DBF are missing",
       "DOCTORS2.DBF  ok"},
      // A file is not told to run init, which would fail on it.
      {a_file,
       "the data directory " + a_file +
           " is a file, not a folder: name the folder that holds PELMARIN.DB with --data or "
           "PELMARIN_DATA_DIR",
       "DOCTORS2.DBF  missing"},
      {pelmarin_test::DataSetDatabase(partial),
       "the data directory " + pelmarin_test::DataSetDatabase(partial) +
           " is a file, the data set's database: name its folder, --data " + partial,
       "DOCTORS2.DBF  missing"},
  };
  // The commands cover a lookup, a list, two writes and an export. They reach the files in
  // different ways, yet each must fail at opening with the same status and explanation.
  const std::vector<std::vector<std::string>> commands = {{"location", "get", "L1"},
                                                          {"doctor", "list"},
                                                          {"area", "put", "--name", "X"},
                                                          {"export"},
                                                          {"area", "set-links", "1", "L1"}};
  for (const Missing& c : cases) {
    SCOPED_TRACE(c.dir);
    // Taken before any command runs, so the comparison after check covers the five commands and
    // check together. It would show a database created by an attempt to open a missing one.
    const std::map<std::string, std::string> before = Snapshot(c.dir);
    for (const std::vector<std::string>& args : commands) {
      std::vector<std::string> full = {"--data", c.dir};
      full.insert(full.end(), args.begin(), args.end());
      RunResult r = RunCli(full);
      EXPECT_EQ(r.status, 3) << r;
      // Two things are expected on standard error: the notice that the library reports, and the
      // line of the command that explains what is missing. Losing either would leave the user with
      // half of the story.
      EXPECT_NE(r.err.find("failure notice from Pelmarin: Pelmarin files not opened"),
                std::string::npos)
          << r;
      EXPECT_NE(r.err.find("pelmarin: " + c.message), std::string::npos) << r;
    }
    // check has no early end for missing files: it still prints its table on standard output.
    // AREALOC.DBF is absent in all five cases, while the first row differs because the partial
    // data set keeps DOCTORS2.DBF.
    RunResult check = RunCli({"--data", c.dir, "check"});
    EXPECT_EQ(check.status, 3) << check;
    EXPECT_NE(check.out.find(c.check_out), std::string::npos) << check;
    EXPECT_NE(check.out.find("AREALOC.DBF   missing"), std::string::npos) << check;
    // Nothing was created or changed.
    EXPECT_TRUE(Snapshot(c.dir) == before);
  }
  // The missing directory has to stay missing after a writing command was tried on it, since only
  // init may make one.
  EXPECT_FALSE(Exists(dir_.File("none")));
  RunResult listed = RunCli({"--data", a_file, "doctor", "list"});
  EXPECT_EQ(listed.err.find("pelmarin init"), std::string::npos) << listed;
  // The hint to run init was absent above for good reason: init on a plain file is refused with
  // status 4. The file's content is compared afterwards to show that it was not overwritten.
  RunResult init = RunCli({"init", a_file});
  EXPECT_EQ(init.status, 4) << init;
  EXPECT_EQ(init.err, "pelmarin: " + a_file +
                          " is a file, not a folder; name a folder (it is made when missing); "
                          "nothing was created\n");
  EXPECT_EQ(ReadFile(a_file), "not a data set");
}

// A directory of the older format: one SQLite file per record file and no
// data-set database. Every command says how to move its data; check names
// the files as such; init creates nothing over them.
TEST(CliOlderFormatTest, SaysHowToMoveTheData) {
  TempDir dir;
  const std::string old = dir.File("old");
  std::filesystem::create_directory(std::filesystem::u8path(old));
  for (const char* f : pelmarin_tools::kStandardFileNames) {
    // The files carry the names of today's record files but stand alone in the folder. The
    // planting helper returns an empty string on success, and any other text would be shown by the
    // failed assertion.
    ASSERT_EQ(pelmarin_test::PlantOlderFormatFile(old + "/" + f), "");
  }
  const std::map<std::string, std::string> before = Snapshot(old);
  const std::string message = "pelmarin: the record files in " + old +
                              " have the older format of one file each; move the data with "
                              "'pelmarin export' of the earlier build and 'pelmarin import' of "
                              "this one into a directory made with 'pelmarin init'";
  // A lookup, a write and an export must give the same advice. The write matters most: it could
  // otherwise begin a new data set beside the old files.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"location", "get", "L1"}, {"doctor", "put", "--code", "D1"}, {"export"}}) {
    std::vector<std::string> full = {"--data", old};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = RunCli(full);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_NE(r.err.find(message), std::string::npos) << r;
  }
  RunResult check = RunCli({"--data", old, "check"});
  EXPECT_EQ(check.status, 3) << check;
  // The two names differ in length, so the blanks in these fragments also check that the state
  // column lines up.
  EXPECT_NE(check.out.find("DOCTORS2.DBF  older format"), std::string::npos) << check;
  EXPECT_NE(check.out.find("AREALOC.DBF   older format"), std::string::npos) << check;
  EXPECT_NE(check.err.find(message), std::string::npos) << check;
  RunResult init = RunCli({"init", old});
  // init reports the old files as existing, with status 4, and does not build a database next to
  // them. That leaves the old data as the one version in the folder for the export that the
  // message recommends.
  EXPECT_EQ(init.status, 4) << init;
  EXPECT_NE(init.err.find("DOCTORS2.DBF exists already; nothing was created"), std::string::npos)
      << init;
  EXPECT_TRUE(Snapshot(old) == before);
}

TEST_F(CliTest, AFailedWriteGivesStatus3AndShowsTheNotice) {
  // Another connection holds the data set's write lock: the write waits its
  // bound and fails.
  sqlite3* db = nullptr;
  // The test opens the database itself, outside the library, to play the part of another process.
  // The flag opens an existing file and does not create one, so a wrong path fails here instead of
  // locking an unrelated new database.
  ASSERT_EQ(sqlite3_open_v2(pelmarin_test::DataSetDatabase(data_).c_str(), &db,
                            SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without any change being made. A plain
  // BEGIN would wait for the first write and leave the command free to succeed.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The short bound of 50 milliseconds keeps the test quick, because the lock is held for the
  // whole run and waiting longer could not help.
  RunResult r = Cli({"location", "put", "--code", "L1"}, {{"PELMARIN_BUSY_TIMEOUT_MS", "50"}});
  // The lock is released before the results are checked, since the rest of the test writes to the
  // same database and would otherwise run into it.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("failure notice from Pelmarin: LOCATS2.DBF"), std::string::npos) << r;
  EXPECT_NE(r.err.find("writing location L1 failed: LOCATS2.DBF: busy"), std::string::npos) << r;
  EXPECT_NE(r.err.find("; another process held the write lock: try again"), std::string::npos) << r;
  // Status 1 means that the code is not found, while a damaged or locked database would give 3.
  // The failed write therefore left no record and the data set can be read again.
  EXPECT_EQ(Cli({"location", "get", "L1"}).status, 1);

  // The database refuses the ancillary record's insert: the notice names its
  // file, and the doctor's main record, written first, is undone with it.
  ASSERT_EQ(pelmarin_test::RefuseWrites(data_, "DOCANCIL.DBF", pelmarin_test::kRefuseInserts), "");
  // The tag text gives the doctor an ancillary record to insert, which is the part that is
  // refused.
  r = Cli({"doctor", "put", "--code", "D1", "--tag1-text", "Room 12"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("failure notice from Pelmarin: DOCANCIL.DBF"), std::string::npos) << r;
  EXPECT_NE(r.err.find("writing doctor D1 failed: DOCANCIL.DBF: I/O error (status 2)"),
            std::string::npos)
      << r;
  // Both the lookup and the list are asked, and neither may show D1. A main record left alone
  // would be a doctor that was reported as failed but exists.
  EXPECT_EQ(Cli({"doctor", "get", "D1"}).status, 1);
  EXPECT_EQ(Ok({"doctor", "list"}), "code  flags  text_a  text_b  text_c  text_d  text_e\n");
  // check would report a record without its counterpart, so status 0 confirms that the undone
  // write left no trace in either file.
  EXPECT_EQ(Cli({"check"}).status, 0);
}

TEST(CliInitTest, CreatesTheFilesOrRefusesChangingNothing) {
  TempDir dir;
  // Neither a nor b exists yet, so init must make the missing parent folder as well as the data
  // directory.
  std::string data = dir.File("a/b");
  RunResult r = RunCli({"init", data});
  ASSERT_EQ(r.status, 0) << r;
  // One database that holds the five files, each as the library opens it.
  EXPECT_TRUE(Exists(pelmarin_test::DataSetDatabase(data)));
  for (const char* f : pelmarin_tools::kStandardFileNames) {
    // The record files live as tables inside the one database, so no file with such a name may
    // appear on disk. A positive number from the catalogue shows that the file is there inside.
    EXPECT_FALSE(Exists(data + "/" + f)) << f;
    EXPECT_GT(pelmarin_test::RecordFileNumber(data, f), 0) << f;
  }
  EXPECT_EQ(RunCli({"--data", data, "check"}).status, 0);
  // The contents are kept for comparison with the state after the second init, which must fail
  // without resetting or rewriting anything.
  const std::string made = pelmarin_test::DataSetContents(data);
  r = RunCli({"init", data});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_NE(r.err.find("DOCTORS2.DBF exists already; nothing was created"), std::string::npos);
  EXPECT_EQ(pelmarin_test::DataSetContents(data), made);

  // A data set that holds one of the five already: none of the others is
  // added to it.
  std::string partial = dir.File("p");
  // Four of the five files are removed, which leaves AREA.DBF. init checks for all five before it
  // creates any, so one survivor is enough to refuse the whole request.
  ASSERT_EQ(RunCli({"init", partial}).status, 0);
  for (const char* f : {"DOCTORS2.DBF", "DOCANCIL.DBF", "LOCATS2.DBF", "AREALOC.DBF"}) {
    ASSERT_EQ(pelmarin_test::RemoveRecordFile(partial, f), "");
  }
  const std::string one = pelmarin_test::DataSetContents(partial);
  r = RunCli({"init", partial});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_NE(r.err.find("AREA.DBF exists already"), std::string::npos) << r;
  EXPECT_EQ(pelmarin_test::DataSetContents(partial), one);
  // Here -1 stands for a record file that the data set does not have. The refused init did not
  // bring DOCTORS2.DBF back.
  EXPECT_EQ(pelmarin_test::RecordFileNumber(partial, "DOCTORS2.DBF"), -1);

  // A file under the database's name that is not one: init leaves it alone.
  std::string foreign = dir.File("f");
  std::filesystem::create_directory(std::filesystem::u8path(foreign));
  WriteFile(pelmarin_test::DataSetDatabase(foreign), "not mine");
  r = RunCli({"init", foreign});
  // The status is 3 and not 4: the database cannot be used at all, whereas the refusals above came
  // from a proper data set that was already filled.
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find(pelmarin_test::DataSetDatabase(foreign) +
                       " is not a Pelmarin data set; nothing was created"),
            std::string::npos)
      << r;
  EXPECT_EQ(ReadFile(pelmarin_test::DataSetDatabase(foreign)), "not mine");
  // The folder still holds one file, so no journal or half-made database was left beside the
  // foreign one.
  EXPECT_EQ(Snapshot(foreign).size(), 1u);

  // No name, an empty name and two names are all usage errors. The working directory is the
  // partial data set, so a command that fell back to the current folder would act on it, and the
  // comparison below would notice a change.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"init"}, {"init", ""}, {"init", "a", "b"}}) {
    RunResult usage = RunCli(args, {}, partial);
    EXPECT_EQ(usage.status, 2) << usage;
  }
  EXPECT_EQ(pelmarin_test::DataSetContents(partial), one);
}

// 250 locations L0000-L0249 and 250 doctors D0000-D0249, more than two pages
// of the default size; flags i % 4. The text (the alternate key) repeats in
// groups of ten codes, the groups in the reverse order of the codes, so that
// the alternate order is: groups 24 down to 0, each group by code (the order
// in which its records were written).
class PagingCliTest : public CliTest {
 protected:
  // The base class prepares the data set first, since the import needs one. All 500 records then
  // go in through a single document, which takes one process instead of 500, and they are written
  // in the order of their codes.
  void SetUp() override {
    CliTest::SetUp();
    std::string locations, doctors;
    for (int i = 0; i < 250; ++i) {
      char entry[160];
      const char* sep = i == 0 ? "" : ",";
      // For i = 205 this gives code L0205, flags 1 and text T0980, because 205 / 10 is 20 in whole
      // numbers. The group 240 to 249 gets T0976, the lowest text. Four digits throughout make the
      // order of the text the same as the order of the numbers.
      std::snprintf(entry, sizeof entry,
                    "%s{\"code\": \"L%04d\", \"flags\": %d, \"text\": \"T%04d\"}", sep, i, i % 4,
                    1000 - i / 10);
      locations += entry;
      std::snprintf(entry, sizeof entry,
                    "%s{\"code\": \"D%04d\", \"flags\": %d, \"text_a\": \"T%04d\"}", sep, i, i % 4,
                    1000 - i / 10);
      doctors += entry;
    }
    WriteFile(dir_.File("many.json"),
              std::string("{\"format\": \"pelmarin-export\", \"version\": 2, ") +
                  "\"locations\": [" + locations + "], \"doctors\": [" + doctors + "]}");
    RunResult r = Cli({"import", dir_.File("many.json")});
    ASSERT_EQ(r.status, 0) << r;
  }

  // The code numbers of a list --json output, in order.
  static std::vector<int> Codes(const std::string& json) {
    std::vector<int> codes;
    const std::string tag = "\"code\": \"";
    // The search moves on by one character after a match, which is enough because the tag cannot
    // overlap itself. An output without codes gives an empty vector, as the rows that expect no
    // records need.
    for (std::size_t p = json.find(tag); p != std::string::npos; p = json.find(tag, p + 1)) {
      // One more than the length of the tag skips the family letter, and the four digits after it
      // are read in base ten: "L0205" gives 205. Both families can thus be compared with the same
      // numbers.
      codes.push_back(std::stoi(json.substr(p + tag.size() + 1, 4)));
    }
    return codes;
  }

  // The end is not included: Range(95, 100) is 95 to 99. A negative step counts down and stops
  // before to. The step must not be zero, as the loop would not end when from lies above to.
  static std::vector<int> Range(int from, int to, int step = 1) {
    std::vector<int> v;
    for (int i = from; step > 0 ? i < to : i > to; i += step) v.push_back(i);
    return v;
  }
};

TEST_F(PagingCliTest, ListsWalkTheWholeFileInPages) {
  std::vector<int> every = Range(0, 250);
  // The codes whose flags are exactly 1, namely 1, 5, 9 and so on up to 249. They answer --set 1
  // --clear 2, which wants the lowest bit set and the next one clear.
  std::vector<int> ones;
  for (int i = 1; i < 250; i += 4) ones.push_back(i);
  std::vector<int> threes;
  for (int i = 3; i < 250; i += 4) threes.push_back(i);
  // The list starts 240 to 249, goes on with 230 to 239 and ends with 0 to 9. Groups run downwards
  // while the codes inside a group run upwards, so a walk that confuses the two keys is caught.
  std::vector<int> alt;  // the alternate order
  for (int group = 24; group >= 0; --group) {
    for (int i = group * 10; i < group * 10 + 10; ++i) alt.push_back(i);
  }
  // Filters the alternate order without changing it, so the expected list keeps its groups. The
  // parameter is a plain function pointer, which a lambda without captures converts to.
  auto alt_where = [&](bool (*keep)(int)) {
    std::vector<int> v;
    for (int i : alt) {
      if (keep(i)) v.push_back(i);
    }
    return v;
  };
  // The start record itself is left out, as --after does. The code must be one of the 250, because
  // stepping past the end of the vector is not allowed.
  auto alt_after = [&](int code) {
    auto at = std::find(alt.begin(), alt.end(), code);
    return std::vector<int>(at + 1, alt.end());
  };
  // The part in front of the code, still in forward order. --before is expected to give its
  // records in the order of the list, although it looks backwards from the key.
  auto alt_before = [&](int code) {
    auto at = std::find(alt.begin(), alt.end(), code);
    return std::vector<int>(alt.begin(), at);
  };
  struct Paging {
    std::vector<std::string> options;  // KEY stands for the family's code of 'L0205'
    std::vector<int> expected;
  };
  // The expected lists do not depend on the page size, so sizes of 1, 7 and 250 must agree. --last
  // picks the end of the list but still prints forwards: with a limit of 10 it gives 240 to 249.
  // In the alternate order, the group in front of 200 is 210 to 219, so --before 0200 with a limit
  // of 3 gives 217, 218, 219.
  const Paging cases[] = {
      {{}, every},
      {{"--page-size", "7"}, every},
      {{"--page-size", "250"}, every},
      {{"--page-size", "1"}, every},
      {{"--last", "--page-size", "7"}, every},
      {{"--limit", "10", "--page-size", "3"}, Range(0, 10)},
      {{"--last", "--limit", "10", "--page-size", "3"}, Range(240, 250)},
      {{"--after", "0100", "--limit", "5", "--page-size", "2"}, Range(101, 106)},
      {{"--before", "0100", "--limit", "5", "--page-size", "2"}, Range(95, 100)},
      {{"--after", "0245"}, Range(246, 250)},
      {{"--before", "0000"}, {}},
      {{"--set", "1", "--clear", "2", "--page-size", "7"}, ones},
      {{"--set", "3", "--last", "--page-size", "5"}, threes},
      {{"--set", "4"}, {}},
      // The alternate order, through groups of equal text and across them.
      {{"--alt", "--page-size", "9"}, alt},
      {{"--alt", "--page-size", "1"}, alt},
      {{"--alt", "--last", "--page-size", "3"}, alt},
      {{"--alt", "--last", "--page-size", "10"}, alt},
      {{"--alt", "--after", "0205", "--page-size", "4"}, alt_after(205)},
      {{"--alt", "--before", "0205", "--page-size", "4"}, alt_before(205)},
      {{"--alt", "--before", "0200", "--page-size", "9", "--limit", "3"}, {217, 218, 219}},
      {{"--alt", "--set", "1", "--page-size", "3"}, alt_where([](int i) { return i % 2 == 1; })},
      {{"--alt", "--clear", "3", "--last", "--page-size", "2"},
       alt_where([](int i) { return i % 4 == 0; })},
  };
  for (const char* family : {"location", "doctor"}) {
    const std::string letter = family[0] == 'l' ? "L" : "D";
    for (const Paging& c : cases) {
      std::vector<std::string> args = {family, "list", "--json"};
      std::string shown = std::string(family) + " ";
      for (std::size_t i = 0; i < c.options.size(); ++i) {
        // Just the values after --after and --before are codes and need the family's letter in
        // front, so "0205" becomes L0205 or D0205. Numbers such as a page size must stay as they
        // are, and the first option has nothing before it to look at.
        bool key = i > 0 && (c.options[i - 1] == "--after" || c.options[i - 1] == "--before");
        args.push_back(key ? letter + c.options[i] : c.options[i]);
        shown += args.back() + " ";
      }
      SCOPED_TRACE(shown);
      // Comparing whole vectors shows records that are skipped, repeated or out of order at a page
      // boundary. A count of records would miss a skip that is balanced by a repeat.
      EXPECT_EQ(Codes(Ok(args)), c.expected);
    }
  }
}

// A practice with every kind of record, with a gap in the area numbers.
class TransferCliTest : public CliTest {
 protected:
  // The records use the ends of what the fields can hold: flags and link values up to 65535, a
  // letter outside ASCII, and doctor D1 with nearly every option filled. Doctor D2 has little more
  // than a code, so empty fields travel as well.
  void SetUp() override {
    CliTest::SetUp();
    Ok({"location", "put", "--code", "L1", "--flags", "1", "--text", "First place"});
    Ok({"location", "put", "--code", "L2", "--flags", "65535", "--text", "Gr\xC3\xBCn"});
    Ok({"doctor",      "put", "--code",      "D1", "--id",        "ID-1", "--text-a",    "One",
        "--text-b",    "b",   "--text-c",    "c",  "--text-d",    "d",    "--text-e",    "e",
        "--mark",      "M",   "--tag1-text", "t1", "--tag2-text", "t2",   "--tag3-text", "t3",
        "--tag4-text", "t4",  "--tag5-text", "t5", "--tag7-text", "t7",   "--tag8-text", "t8",
        "--flags",     "9"});
    Ok({"doctor", "put", "--code", "D2", "--text-a", "Two"});
    Ok({"area", "put", "--name", "North"});
    Ok({"area", "put", "--name", "Gone"});
    Ok({"area", "put", "--name", "South", "--text", "Southern part"});
    // The areas were numbered 1, 2 and 3, and removing the middle one leaves 1 and 3. An import
    // that simply numbered areas from 1 would turn South into 2 and be found out.
    Ok({"area", "delete", "2"});
    Ok({"area", "set-links", "1", "L1=3", "L2"});
    Ok({"area", "set-links", "3", "L2=65535"});
  }
};

TEST_F(TransferCliTest, ExportImportExportGivesTheSameDocument) {
  // With --out the document goes to the file and nothing to standard output. The export to
  // standard output a few lines on must then match that file byte for byte.
  std::string first = Ok({"export", "--out", dir_.File("first.json")});
  EXPECT_EQ(first, "");
  std::string doc = ReadFile(dir_.File("first.json"));
  EXPECT_NE(doc.find("\"tag8_text\": \"t8\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"unique\": 3"), std::string::npos) << doc;
  EXPECT_EQ(doc, Ok({"export"}));

  TempDir other;
  std::string data2 = other.File("d");
  ASSERT_EQ(RunCli({"init", data2}).status, 0);
  RunResult r = RunCli({"--data", data2, "import", dir_.File("first.json")});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.err.find("imported 2 of 2 doctors, 2 of 2 locations, 2 of 2 areas"),
            std::string::npos)
      << r;
  // The comparison is with the whole text and not with single fields, so it also covers the order
  // of records, the values of links and area number 3, which had no neighbour 2 in the new data
  // set.
  RunResult second = RunCli({"--data", data2, "export"});
  ASSERT_EQ(second.status, 0) << second;
  EXPECT_EQ(second.out, doc);
  EXPECT_EQ(RunCli({"--data", data2, "check"}).status, 0);
}

// export --out writes a new file beside the target and renames it into
// place: the target is the old file or the whole document, a link standing
// where a temporary file might go is never written through, and nothing is
// left beside it.
TEST_F(TransferCliTest, ExportOutReplacesTheFileWholeAndFollowsNoLink) {
  const std::string doc = Ok({"export"});
  const std::string out_dir = dir_.File("out");
  std::filesystem::create_directory(std::filesystem::u8path(out_dir));
  const std::string out = out_dir + "/practice.json";
  // The old content is far longer than the document. Writing over it in place without cutting the
  // file would leave a tail of x after the document, and the comparison below would show it.
  WriteFile(out, std::string(100000, 'x'));  // longer than the document
  EXPECT_EQ(Ok({"export", "--out", out}), "");
  EXPECT_EQ(ReadFile(out), doc);
  EXPECT_EQ(Snapshot(out_dir).size(), 1u) << "a temporary file was left behind";
#if defined(_WIN32)
  std::printf("links: skipped, making symbolic links needs a privilege on Windows\n");
#else
  // Links where earlier builds put their temporary file, and at the target.
  const std::string victim = dir_.File("victim");
  WriteFile(victim, "keep me");
  // The link stands at the target's name with .tmp added. Opening that name for writing would
  // follow the link and overwrite the victim file, whose content is checked after both exports.
  ASSERT_EQ(symlink(victim.c_str(), (out + ".tmp").c_str()), 0);
  const std::string linked = out_dir + "/linked.json";
  ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0);
  EXPECT_EQ(Ok({"export", "--out", out}), "");
  EXPECT_EQ(Ok({"export", "--out", linked}), "");
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ReadFile(linked), doc);
  struct stat st;
  // lstat describes the name itself and does not follow a link. With stat the test could not tell
  // a link to a regular file from the regular file that is expected here.
  ASSERT_EQ(lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced by the document";
  // The three entries are practice.json, the planted .tmp link and linked.json. A fourth would be
  // a temporary file left behind, and the planted link must still be there.
  EXPECT_EQ(Snapshot(out_dir).size(), 3u);
#endif
  // A folder that cannot be written: the old file stays as it was.
  if (pelmarin_test::ModeBitsBindThisProcess()) {
    WriteFile(out, "old");
    // Without write permission on the folder no new file can be made in it, even though
    // practice.json itself could still be written. The mode is set back right after the command,
    // before the checks, so that the temporary directory can be removed.
    chmod(out_dir.c_str(), 0555);
    RunResult r = Cli({"export", "--out", out});
    chmod(out_dir.c_str(), 0755);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_NE(r.err.find("cannot write " + out + ": Permission denied"), std::string::npos) << r;
    // The export must not fall back to writing over the old file directly, which its own
    // permissions would allow. Failure leaves the earlier document complete.
    EXPECT_EQ(ReadFile(out), "old");
  }
  // The system's words for a missing folder differ between platforms.
  RunResult r = Cli({"export", "--out", dir_.File("no/such/folder.json")});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("cannot write " + dir_.File("no/such/folder.json") + ": "),
            std::string::npos)
      << r;
}

TEST_F(TransferCliTest, ImportReportsEachRecordItCannotWriteAndGoesOn) {
  std::string doc = Ok({"export"});
  WriteFile(dir_.File("doc.json"), doc);
  // Into the same directory: every record is there already. One line tells
  // of them all, naming the first few and --replace.
  RunResult r = Cli({"import", dir_.File("doc.json")});
  EXPECT_EQ(r.status, 4) << r;
  // The document has two locations, two doctors and two areas, 6 records in all. Five are named in
  // the order in which they are handled, and the sixth is counted as "1 more". The line is
  // compared exactly, so neither a message for every record nor a missing summary would pass.
  EXPECT_EQ(r.err,
            "pelmarin: 6 records of the document exist already and were not imported: location "
            "#1 'L1', location #2 'L2', doctor #1 'D1', doctor #2 'D2', area #1 'North' and 1 "
            "more; --replace changes them\n"
            "pelmarin: imported 0 of 2 doctors, 0 of 2 locations, 0 of 2 areas\n");
  RunResult json = Cli({"import", "--json", dir_.File("doc.json")});
  // The JSON output lists each record by itself, including the one that the short line only
  // counted. South is the second area of the document and has number 3, so the two figures in the
  // message differ for good reason.
  EXPECT_NE(json.out.find("\"area #2 'South' not imported: the name is already used by area 3\""),
            std::string::npos)
      << json;
  // --replace changes them instead.
  r = Cli({"import", "--replace", dir_.File("doc.json")});
  EXPECT_EQ(r.status, 0) << r;
  // Replacing records with their own content must change nothing, links and area numbers included.
  // The exported text is therefore the same as before.
  EXPECT_EQ(Ok({"export"}), doc);

  // Bad records among good ones.
  WriteFile(
      dir_.File("mixed.json"),
      "{\"format\": \"pelmarin-export\", \"version\": 2, \"locations\": [\n"
      "  {\"code\": \"N1\", \"text\": \"" +
          std::string(31, 'x') +
          "\"},\n"
          "  {\"code\": \"N2\", \"text\": \"fine\"},\n"
          "  {\"code\": \"\", \"text\": \"no code\"},\n"
          "  {\"code\": \"N4\", \"colour\": \"red\"}\n"
          "], \"doctors\": [{\"code\": \"D3\", \"tag4_text\": \"abc\"}, {\"code\": \"D4\"}]}\n");
  r = Cli({"import", dir_.File("mixed.json")});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_NE(r.err.find("location #1 'N1' not imported: text is 31 bytes long"), std::string::npos)
      << r;
  EXPECT_NE(r.err.find("location #3 '' not imported: the code is blank"), std::string::npos) << r;
  EXPECT_NE(r.err.find("unknown member \"colour\""), std::string::npos) << r;
  EXPECT_NE(r.err.find("tag4_text is 3 bytes long"), std::string::npos) << r;
  // N2 and D4 are the records without a fault, hence 1 of 4 locations and 1 of 2 doctors. Records
  // after a refused one are still tried: N2 follows N1 in the document and D4 follows D3.
  EXPECT_NE(r.err.find("imported 1 of 2 doctors, 1 of 4 locations"), std::string::npos) << r;
  EXPECT_EQ(Cli({"location", "get", "N2"}).status, 0);
  EXPECT_EQ(Cli({"doctor", "get", "D4"}).status, 0);

  // Documents that are no export at all.
  const std::string header = "{\"format\": \"pelmarin-export\", \"version\": 2, ";
  const std::pair<std::string, const char*> bad[] = {
      {"{\"locations\": [", "line 1, column 16: syntax error"},
      {header + "\"locations\": [{\"code\": \"A\"}]}\n\n x", "line 3, column 2: syntax error"},
      {"[]", "not a JSON object"},
      {header + "\"people\": []}", "unknown member \"people\""},
      {header + "\"areas\": {}}", "must be arrays"},
  };
  for (const auto& b : bad) {
    WriteFile(dir_.File("bad.json"), b.first);
    r = Cli({"import", dir_.File("bad.json")});
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_NE(r.err.find(b.second), std::string::npos) << r;
  }
  r = Cli({"import", dir_.File("none.json")});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r;
}

// Areas keep the numbers of the document where no area holds them, without
// creating or removing other areas on the way: the numbers the data set
// gives next follow the highest one in use.
TEST_F(TransferCliTest, AreasKeepTheirNumbersWithoutUsingUpOthers) {
  // Links left under 4 by an area removed behind the library.
  EXPECT_EQ(Ok({"area", "put", "--name", "Four"}), "created area 4 Four\n");
  Ok({"area", "set-links", "4", "L1"});
  // The name stands at the start of the record, so its first four bytes identify the area. They
  // are compared with a blob because SQLite does not treat a blob and a text as equal even when
  // their bytes agree. Deleting the row directly leaves the link under number 4 in its own file.
  Sql(data_, "DELETE FROM " + TableOf(data_, "AREA.DBF") +
                 " WHERE substr(data, 1, 4) = CAST('Four' AS BLOB)");
  // The document mixes the possible situations: no number, a free number above those in use (7),
  // one held by another area (3), one free in the gap (2), one with links left under it (4) and a
  // negative one. Plain comes first, so handing out numbers in document order would show.
  WriteFile(dir_.File("areas.json"),
            "{\"format\": \"pelmarin-export\", \"version\": 2, \"areas\": [\n"
            "  {\"name\": \"Plain\"},\n"
            "  {\"unique\": 7, \"name\": \"Seven\", \"links\": [{\"code\": \"L2\"}]},\n"
            "  {\"unique\": 3, \"name\": \"Three\"},\n"
            "  {\"unique\": 2, \"name\": \"Two\", \"text\": \"kept\"},\n"
            "  {\"unique\": 4, \"name\": \"Lost\"},\n"
            "  {\"unique\": -4, \"name\": \"Negative\"}\n"
            "]}\n");
  RunResult r = Cli({"import", dir_.File("areas.json")});
  EXPECT_EQ(r.status, 0) << r;
  // Seven and Two keep their numbers and are not mentioned. Three and Lost get 5 and 6, the next
  // free numbers after 4, and Negative gets 9. Renumbering is told with its reason but is not a
  // failure, so the status is 0 and all six areas count as imported.
  EXPECT_EQ(r.err,
            "pelmarin: area #3 'Three' is number 5 now (3 in the document: area 'South' holds "
            "3)\n"
            "pelmarin: area #5 'Lost' is number 6 now (4 in the document: links of a removed area "
            "are left under 4; 'pelmarin area delete 4' removes them)\n"
            "pelmarin: area #6 'Negative' is number 9 now (-4 in the document: the data set "
            "numbers its areas from 1)\n"
            "pelmarin: imported 0 of 0 doctors, 0 of 0 locations, 6 of 6 areas\n");
  // Plain, which asked for no number, has 8 although it is first in the document, so it took
  // nothing that another area wanted. Lost has no links, which shows that it did not inherit those
  // left under 4.
  EXPECT_EQ(Ok({"area", "list", "--links"}),
            "unique  name      text           links\n"
            "6       Lost\n"
            "9       Negative\n"
            "1       North                    L1=3 L2\n"
            "8       Plain\n"
            "7       Seven                    L2\n"
            "3       South     Southern part  L2=65535\n"
            "5       Three\n"
            "2       Two       kept\n");
  // The links left under 4 are as they were; the next area follows on.
  EXPECT_EQ(Cli({"area", "links", "4"}).err,
            "pelmarin: no area with number 4 (1 link left under it; 'pelmarin area delete 4' "
            "removes them)\n");
  // 9 was the highest number in use, so the next is 10. A higher one would mean that the import
  // had used up numbers by creating and removing areas on the way.
  EXPECT_EQ(Ok({"area", "put", "--name", "Next"}), "created area 10 Next\n");
}

TEST_F(SeededCliTest, CheckFindsPlantedOrphansAndChangesNothing) {
  // Links of an area removed behind the library, and to a location that does
  // not exist.
  Ok({"area", "put", "--name", "Temp"});
  Ok({"area", "set-links", "2", "L1"});
  // Removing the area through the command would take its links along. Deleting the row directly
  // leaves the link to L1 without an area, which is the state that check has to find.
  Sql(data_, "DELETE FROM " + TableOf(data_, "AREA.DBF") +
                 " WHERE substr(data, 1, 4) = CAST('Temp' AS BLOB)");
  // set-links accepts a code that no location has, so this orphan can be made with the command
  // itself. The valid link L1=3 stays beside it as a control.
  Ok({"area", "set-links", "1", "L1=3", "GONE"});
  // An ancillary record whose main record is removed behind the library.
  Ok({"doctor", "put", "--code", "D9", "--id", "ID-9"});
  // The blob literal is the two bytes of the code D9, compared with the start of the main record.
  // The ancillary record of the same doctor is in another table and remains.
  Sql(data_, "DELETE FROM r" +
                 std::to_string(pelmarin_test::RecordFileNumber(data_, "DOCTORS2.DBF")) +
                 " WHERE substr(data, 1, 2) = x'4439'");
  const std::map<std::string, std::string> before = Snapshot(data_);
  // The directory must hold the database alone at this point. A journal left by the direct access
  // could vanish when check opens the data set, and the comparison below would blame check for it.
  ASSERT_EQ(before.size(), 1u);
  // A second run must report the same as the first. A check that quietly repaired what it found
  // would pass once and then find nothing.
  for (int run = 0; run < 2; ++run) {
    RunResult r = Cli({"check"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.out.find("DOCANCIL.DBF: ancillary record 'D9' has no doctor in DOCTORS2.DBF"),
              std::string::npos)
        << r;
    EXPECT_NE(r.out.find("AREALOC.DBF: link of area 2 to 'L1': no area with number 2"),
              std::string::npos)
        << r;
    EXPECT_NE(r.out.find("AREALOC.DBF: link of area 1 to 'GONE': no location with code 'GONE'"),
              std::string::npos)
        << r;
    // The file of the links is shown as ok although two of its records are orphans: the state
    // column speaks of the file's integrity, and the relations between files are reported as
    // separate problems.
    EXPECT_NE(r.out.find("AREALOC.DBF   ok"), std::string::npos) << r;
    // Location L1 exists, so the link of the removed area is reported for its area and not a
    // second time for its code.
    EXPECT_EQ(r.out.find("'L1': no location"), std::string::npos) << r;
  }
  RunResult json = Cli({"check", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(Snapshot(data_) == before) << "check changed the data directory";
  EXPECT_NE(json.out.find("{\"name\": \"AREA.DBF\", \"integrity\": \"ok\", \"records\": 1}"),
            std::string::npos)
      << json;
  // The links left under the number are told, and go with area delete.
  RunResult links = Cli({"area", "links", "2"});
  EXPECT_EQ(links.status, 1) << links;
  EXPECT_NE(links.err.find("no area with number 2 (1 link left under it; 'pelmarin area delete 2' "
                           "removes them)"),
            std::string::npos)
      << links;
  // Removing the orphans makes the directory clean again.
  EXPECT_EQ(Cli({"area", "delete", "2"}).status, 1);
  // Giving the list without GONE is what removes that orphan, since set-links replaces all links
  // of the area.
  Ok({"area", "set-links", "1", "L1=3"});
  EXPECT_EQ(Cli({"doctor", "delete", "D9"}).status, 1);  // no doctor, but its leftover goes
  RunResult clean = Cli({"check"});
  EXPECT_EQ(clean.status, 0) << clean;
}

TEST_F(SeededCliTest, CheckReadsADirectoryItCannotWrite) {
  if (!pelmarin_test::ModeBitsBindThisProcess()) {
    GTEST_SKIP() << "read-only modes do not stop this process from writing (root, or Windows)";
  }
  // Both the files and the folder lose their write permission. The folder matters because SQLite
  // may want to create a journal or lock file beside the database, and check has to manage without
  // one.
  for (const auto& f : Snapshot(data_)) chmod((data_ + "/" + f.first).c_str(), 0444);
  chmod(data_.c_str(), 0555);
  RunResult r = Cli({"check"});
  // The folder becomes writable again before any result is examined, so the temporary directory
  // can be removed whatever the checks say.
  chmod(data_.c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("AREALOC.DBF   ok"), std::string::npos) << r;
  EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r;
}

TEST_F(CliTest, CheckReportsADamagedFile) {
  // One stored value of the index of the locations' text changed in place:
  // index and records disagree.
  Ok({"location", "put", "--code", "L1", "--text", "First place"});
  Ok({"location", "put", "--code", "L2", "--text", "Second place"});
  const std::string index =
      "r" + std::to_string(pelmarin_test::RecordFileNumber(data_, "LOCATS2.DBF")) + "_key2";
  int page_size = 0;
  // The root page is where the index begins in the database file, and with two records the
  // searched entry is expected on that very page. The page size is returned as well because the
  // offset is computed from it.
  const int root = RootPage(data_, index, &page_size);
  ASSERT_GT(root, 0) << index;
  const std::string database = pelmarin_test::DataSetDatabase(data_);
  std::string bytes = ReadFile(database);
  // SQLite numbers its pages from 1, so the offset is the number less one times the size: page 5
  // of 4096 bytes begins at 16384. Starting the search there avoids the copy of the text in the
  // table, which would be another kind of damage.
  const std::size_t page = static_cast<std::size_t>(root - 1) * page_size;
  const std::size_t at = bytes.find("FIRST PLACE", page);  // the key folds letter case
  // A hit beyond the page would belong to something else, and npos is larger than any limit, so
  // this assertion covers both a stray match and none.
  ASSERT_LT(at, page + page_size);
  // One letter is exchanged for another, so lengths and page structure stay valid and SQLite can
  // still open the file. The damage is purely that the index entry no longer agrees with its
  // record.
  bytes[at] = 'Z';
  WriteFile(database, bytes);
  RunResult r = Cli({"check"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find("problem: LOCATS2.DBF: "), std::string::npos) << r;
  EXPECT_NE(r.out.find("missing from index " + index), std::string::npos) << r;
  EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << r;

  // One record file's definition that does not fit it: that file cannot be
  // opened, the others are ok.
  TempDir other;
  const std::string data2 = other.File("d");
  ASSERT_EQ(RunCli({"init", data2}).status, 0);
  // The definition of one record file is changed in the catalogue, and the other files are left
  // alone. That separates damage to a single file from damage to the whole database, which is
  // tried last.
  Sql(data2, "UPDATE record_file SET record_length = 0 WHERE name = 'AREA.DBF'");
  r = RunCli({"--data", data2, "check"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find("AREA.DBF      damaged"), std::string::npos) << r;
  EXPECT_NE(r.out.find("problem: AREA.DBF: a damaged definition: record length 0 is out of range"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("DOCTORS2.DBF  ok"), std::string::npos) << r;

  // Not a database at all.
  WriteFile(pelmarin_test::DataSetDatabase(data2), "this is not a database at all");
  // Now no record file can be read, so the problem is reported once for the database and the table
  // shows the files as damaged. The status is 1, as for other damage, and not the 3 given when
  // files are missing.
  r = RunCli({"--data", data2, "check"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find("DOCTORS2.DBF  damaged"), std::string::npos) << r;
  EXPECT_NE(r.out.find("problem: PELMARIN.DB: not a SQLite database"), std::string::npos) << r;
}

// Damage made behind the library, with the sqlite3 shell and by truncating
// the database: check names each damaged file, counts the damage and gives
// the first positions, and exits 1; the other files stay ok.
TEST_F(SeededCliTest, CheckFindsDamageMadeBehindTheLibrary) {
  if (pelmarin_test::Sh("sqlite3 -version").status != 0) {
    GTEST_SKIP() << "the sqlite3 shell is needed (scripts/test installs it)";
  }
  // Six bare locations join the two of the seed, which makes eight. More than five are needed
  // because check shows the first five positions and then three dots.
  std::string more = "{\"format\": \"pelmarin-export\", \"version\": 2, \"locations\": [";
  for (int i = 3; i <= 8; ++i) {
    more += std::string(i > 3 ? ", " : "") + "{\"code\": \"L" + std::to_string(i) + "\"}";
  }
  WriteFile(dir_.File("more.json"), more + "]}");
  ASSERT_EQ(Cli({"import", dir_.File("more.json")}).status, 0);
  // A copy of the undamaged directory. Every case starts from it again, so the damage of one row
  // cannot carry over to the next.
  const std::map<std::string, std::string> clean = Snapshot(data_);
  const std::string locations = TableOf(data_, "LOCATS2.DBF");
  const std::string doctors = TableOf(data_, "DOCTORS2.DBF");
  const std::string areas = TableOf(data_, "AREA.DBF");
  // Positions are read from the data set instead of being written into the expected messages, so
  // the test does not depend on how the records were numbered. The count is asserted first because
  // the rows use entries up to at[7].
  const std::vector<std::string> at = Positions(data_, locations);
  ASSERT_EQ(at.size(), 8u);
  const std::string first_doctor = Positions(data_, doctors).at(0);
  const std::string area = Positions(data_, areas).at(0);
  // The order of lines matters: the JSON check expects the first of them to open the list of
  // problems. An empty damaged_file means that the whole database is unusable and all files must
  // show it.
  struct Damaged {
    const char* name;
    std::string shell;  // run with {db} standing for the database
    std::vector<std::string> lines;
    const char* damaged_file;  // the file shown damaged, or "" for all
  };
  // In the edited text, bytes 1 to 18 and those from 49 on are kept and 30 new ones put between
  // them. The record stays 68 bytes long, so the stale key is the one fault. Setting the counter
  // back to at[5] leaves two positions above it, at[6] and at[7]. Table names are "r" and the
  // file's number, so substr(1) gives the number for the catalogue.
  const Damaged cases[] = {
      {"a record cut short",
       "sqlite3 {db} \"UPDATE " + locations +
           " SET data = substr(data, 1, 40) WHERE pos = " + at[1] + "\"",
       {"problem: LOCATS2.DBF: 1 record of the wrong length (68 bytes expected), at position " +
        at[1]},
       "LOCATS2.DBF"},
      {"every record cut short, more than the first few shown",
       "sqlite3 {db} \"UPDATE " + locations + " SET data = zeroblob(70)\"",
       {"problem: LOCATS2.DBF: 8 records of the wrong length (68 bytes expected), at positions " +
        at[0] + ", " + at[1] + ", " + at[2] + ", " + at[3] + ", " + at[4] + ", ..."},
       "LOCATS2.DBF"},
      {"a text edited, its key column left stale",
       "sqlite3 {db} \"UPDATE " + locations +
           " SET data = CAST(substr(data, 1, 18) || printf('%-30s', 'Edited in the shell') || "
           "substr(data, 49) AS BLOB) WHERE pos = " +
           at[0] + "\"",
       {"problem: LOCATS2.DBF: 1 record whose key 2 column does not match the record, at "
        "position " +
        at[0]},
       "LOCATS2.DBF"},
      {"a code edited",
       "sqlite3 {db} \"UPDATE " + doctors +
           " SET data = CAST('D7' || substr(data, 3) AS BLOB) WHERE pos = " + first_doctor + "\"",
       {"problem: DOCTORS2.DBF: 1 record whose key 0 column does not match the record, at "
        "position " +
        first_doctor},
       "DOCTORS2.DBF"},
      {"a definition changed",
       "sqlite3 {db} \"UPDATE record_file SET record_length = 90 WHERE name = 'AREA.DBF'\"",
       {"problem: AREA.DBF: a definition not the standard one: record length 90, the standard is "
        "84",
        "problem: AREA.DBF: 1 record of the wrong length (90 bytes expected), at position " + area},
       "AREA.DBF"},
      {"a definition broken",
       "sqlite3 {db} \"DELETE FROM key_segment WHERE key_no = 1 AND file_no = " + areas.substr(1) +
           "\"",
       {"problem: AREA.DBF: a damaged definition: key 1 has no segments"},
       "AREA.DBF"},
      {"an index dropped",
       "sqlite3 {db} \"DROP INDEX " + locations + "_key2\"",
       {"problem: LOCATS2.DBF: a missing index: " + locations + "_key2 of key 2"},
       "LOCATS2.DBF"},
      {"the index of a unique key made anew without its uniqueness",
       "sqlite3 {db} \"DROP INDEX " + areas + "_key0; CREATE INDEX " + areas + "_key0 ON " + areas +
           " (k0)\"",
       {"problem: AREA.DBF: an index not the standard one: " + areas + "_key0 of key 0"},
       "AREA.DBF"},
      {"a code stored twice once its unique index is gone",
       "sqlite3 {db} \"DROP INDEX " + locations + "_key0; INSERT INTO " + locations +
           " SELECT 9000, ver, data, k0, 9000, k1, 9000, k2, 9000 FROM " + locations +
           " WHERE pos = " + at[2] + "; UPDATE counter SET last = 9000 WHERE key_no = -1\"",
       {"problem: LOCATS2.DBF: 1 record whose key 0 value another record holds too, though the "
        "key is unique, at position 9000",
        "problem: LOCATS2.DBF: a missing index: " + locations + "_key0 of key 0"},
       "LOCATS2.DBF"},
      {"the counter of positions set back",
       "sqlite3 {db} \"UPDATE counter SET last = " + at[5] +
           " WHERE key_no = -1 AND file_no = " + locations.substr(1) + "\"",
       {"problem: LOCATS2.DBF: 2 records numbered above the file's counter (it stands at " + at[5] +
        "), at positions " + at[6] + ", " + at[7]},
       "LOCATS2.DBF"},
      {"the counter of area numbers set back",
       "sqlite3 {db} \"UPDATE counter SET last = 0 WHERE key_no = 1 AND file_no = " +
           areas.substr(1) + "\"",
       {"problem: AREA.DBF: 1 record whose key 1 number is above the key's counter (it stands at "
        "0), at position " +
        area},
       "AREA.DBF"},
      {"a counter removed",
       "sqlite3 {db} \"DELETE FROM counter WHERE key_no = -1 AND file_no = " + doctors.substr(1) +
           "\"",
       {"problem: DOCTORS2.DBF: no counter of its records"},
       "DOCTORS2.DBF"},
      {"a database of zero length",
       "truncate -s 0 {db}",
       {"problem: PELMARIN.DB: empty (0 bytes)"},
       ""},
      {"a text file",
       "echo 'this is not a database at all, not even close to one' > {db}",
       {"problem: PELMARIN.DB: not a SQLite database"},
       ""},
      {"another SQLite database",
       "rm {db} && sqlite3 {db} 'CREATE TABLE t (x)'",
       {"problem: PELMARIN.DB: a SQLite database, but not a Pelmarin data set"},
       ""},
      {"a database cut short",
       "truncate -s 8192 {db}",
       {"problem: PELMARIN.DB: cut short: 8192 bytes of the "},
       ""},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is deleted before the copy is written back, because a case or a command may have
    // left extra files, and a stale journal could be applied to the restored database.
    for (const auto& f : Snapshot(data_)) std::remove((data_ + "/" + f.first).c_str());
    for (const auto& f : clean) WriteFile(data_ + "/" + f.first, f.second);
    std::string shell;
    // Copies the command character by character and puts the quoted path of the database in place
    // of {db}. The 3 added here and the 1 of the loop skip the four characters of the mark. A
    // command may contain the mark more than once, as the row that removes and recreates the
    // database does.
    for (std::size_t at = 0; at < c.shell.size(); ++at) {
      bool db = c.shell.compare(at, 4, "{db}") == 0;
      shell +=
          db ? pelmarin_test::Quote(pelmarin_test::DataSetDatabase(data_)) : c.shell.substr(at, 1);
      at += db ? 3 : 0;
    }
    pelmarin_test::ShellResult made = pelmarin_test::Sh(shell);
    // A command that failed would leave the database sound, and the missing report would then be
    // blamed on check. The case stops the test here instead.
    ASSERT_EQ(made.status, 0) << made.output;
    // Taken after the damage, so the later comparison asks whether check altered the damaged
    // state, not whether it differs from the sound one.
    const std::map<std::string, std::string> damaged = Snapshot(data_);
    RunResult r = Cli({"check"});
    EXPECT_EQ(r.status, 1) << r;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << r;
    EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << r;
    for (const char* file : {"DOCTORS2.DBF", "DOCANCIL.DBF", "LOCATS2.DBF", "AREA.DBF"}) {
      bool is_damaged = *c.damaged_file == '\0' || std::string(file) == c.damaged_file;
      // File names are padded to 14 characters: the longest has 12, and two blanks separate it
      // from the state. "AREA.DBF" thus gets six blanks. An undamaged file must be shown as ok, so
      // damage may not spread to its neighbours in the report.
      const std::string row = std::string(file) + std::string(14 - std::strlen(file), ' ');
      EXPECT_NE(r.out.find(row + (is_damaged ? "damaged" : "ok")), std::string::npos)
          << file << "\n"
          << r;
    }
    RunResult json = Cli({"check", "--json"});
    EXPECT_EQ(json.status, 1) << json;
    // The first 9 characters, "problem: ", belong to the readable output and are dropped. The
    // remaining text must be the first entry of the JSON list, which ties the two forms of output
    // to the same wording.
    EXPECT_NE(json.out.find("\"problems\": [\n    \"" + c.lines[0].substr(9)), std::string::npos)
        << json;
    EXPECT_TRUE(Snapshot(data_) == damaged) << "check changed the data directory";
  }
  // The other commands name the damaged database.
  RunResult r = Cli({"location", "list"});
  // The database is still in the state of the last row, cut short at 8192 bytes, so this check
  // depends on which case comes last. Ordinary commands give 3 where check gives 1, and they point
  // the user to check for details.
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("pelmarin: " + pelmarin_test::DataSetDatabase(data_) +
                       " is damaged or not a Pelmarin data set (not a record file, status 30); "
                       "'pelmarin check' tells more"),
            std::string::npos)
      << r;
}

}  // namespace
