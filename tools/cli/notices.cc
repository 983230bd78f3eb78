// The notice handler of the pelmarin command and the messages for the
// library's results.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cli.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "platform/platform.h"
#include "standard_files.h"

namespace pelmarin_cli {

namespace {

// Turns failures of the library into messages and exceptions for the commands. ShowNotice, once
// installed, prints each notice as it arrives and keeps the latest one; when a call then returns a
// failure, Unavailable combines that notice with the data directory name into a CommandFailure.
// The handler and the name must therefore be in place before the first library call. While posted
// is false, a failure has come without a notice and the message names no status.
struct LastNotice {
  bool posted = false;
  int32_t status = 0;  // record manager status carried in the code
  std::string message;
};

// Guards last_notice, which ShowNotice writes and Unavailable reads.
std::mutex notice_mutex;
LastNotice last_notice;
// Not covered by the mutex: Main sets it once before a command runs, and afterwards it is only
// read.
std::string data_directory_shown;

// The report code is (status + 40000) with bit 31 set.
int32_t StatusOfCode(int32_t code) {
  // Worked through: 0x80009C7B loses bit 31 and becomes 40059, which gives status 59. The unsigned
  // cast keeps the mask away from the sign bit.
  uint32_t plain = static_cast<uint32_t>(code) & 0x7FFFFFFFu;
  return static_cast<int32_t>(plain) - 40000;
}

void ShowNotice(const pelmarin_notice* notice, void*) {
  int32_t status = StatusOfCode(notice->code);
  std::fprintf(stderr, "pelmarin: failure notice from %s: %s (record manager status %d: %s)%s%s\n",
               notice->source, notice->message, static_cast<int>(status),
               StatusWords(status).c_str(), notice->detail != nullptr ? ": " : "",
               notice->detail != nullptr ? notice->detail : "");
  // Taken only after printing, so the lock is not held during output. A later notice replaces an
  // earlier one.
  std::lock_guard<std::mutex> lock(notice_mutex);
  last_notice.posted = true;
  last_notice.status = status;
  // Copied into a string, so the saved text does not depend on the notice after the handler
  // returns.
  last_notice.message = notice->message;
}

}  // namespace

void InstallNoticeHandler() { pelmarin_support_set_notice_handler(&ShowNotice, nullptr); }

// The result begins with a colon so that it can be appended to a message as it is, and is empty
// when the server reported nothing.
std::string ServerFailureDetail() {
  char detail[1024];
  if (pelmarin_support_last_error(detail, sizeof detail) == PELMARIN_SERVER_ERROR_NONE) return "";
  return std::string(": ") + detail;
}

const std::string& DataDirectoryShown() { return data_directory_shown; }
void SetDataDirectoryShown(const std::string& dir) { data_directory_shown = dir; }

// The support library's words, so that the command and every other host say
// the same.
std::string StatusWords(int32_t status) { return pelmarin_support_status_text(status); }

namespace {

// Any failure of StatPath counts as absent, whatever its cause.
bool PathExists(const std::string& path) {
  pelmarin_support::platform::FileInfo info;
  return pelmarin_support::platform::StatPath(path, &info) == 0;
}

}  // namespace

// Returns an empty string for a directory and also for a missing path, so a caller that cares
// about missing paths tests for them first, as WhatIsMissing does.
std::string NotADirectory(const std::string& dir) {
  pelmarin_support::platform::FileInfo info;
  if (pelmarin_support::platform::StatPath(dir, &info) != 0 || info.directory) return "";
  std::string folder, name;
  pelmarin_support::platform::SplitPath(dir, &folder, &name);
  // Drops trailing separators, '/data/' becoming '/data', but keeps the last character so that the
  // root stays '/'.
  while (folder.size() > 1 && pelmarin_support::platform::IsSeparator(folder.back())) {
    folder.pop_back();
  }
  // A bare file name has no folder part, which means the current directory.
  if (folder.empty()) folder = ".";
  // The database itself named in place of its directory.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // name is in upper case by now, so the database is recognised however its name was typed.
  if (name == PELMARIN_SQLITE_DATABASE) {
    return "the data directory " + dir + " is a file, the data set's database: name its folder, " +
           "--data " + folder;
  }
  return "the data directory " + dir +
         " is a file, not a folder: name the folder that holds PELMARIN.DB with --data or "
         "PELMARIN_DATA_DIR";
}

namespace {

// Why the files of a directory could not be opened, when it is because the
// directory or some of the files do not exist; else an empty string.
std::string WhatIsMissing(const std::string& dir) {
  // The tests go from the outside in: the directory, then whether it is a file, then each record
  // file. The first that explains the failure gives the message.
  if (!PathExists(dir)) {
    return "the data directory " + dir + " does not exist; create it with 'pelmarin init " + dir +
           "'";
  }
  if (std::string why = NotADirectory(dir); !why.empty()) return why;
  const std::string prefix = pelmarin_support::platform::DirectoryPrefix(dir);
  std::vector<std::string> missing;
  for (const char* name : pelmarin_tools::kStandardFileNames) {
    const int32_t status = pelmarin_tools::RecordFileStatus(prefix + name);
    // One file in the older format settles the answer, even when others were already found
    // missing.
    if (status == PELMARIN_STATUS_OLDER_FORMAT) return OlderFormatMessage(dir);
    if (status == PELMARIN_STATUS_FILE_NOT_FOUND) missing.push_back(name);
  }
  // An empty result tells Unavailable to use its general message.
  if (missing.empty()) return std::string();
  std::size_t total =
      sizeof pelmarin_tools::kStandardFileNames / sizeof pelmarin_tools::kStandardFileNames[0];
  // With all files gone, init is the advice; with only some gone, they are listed instead, since
  // init refuses a directory that holds any of them.
  if (missing.size() == total) {
    return "there are no record files in " + dir + "; create them with 'pelmarin init " + dir + "'";
  }
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Joins the names as in a sentence: three of them give 'A, B and C'.
    if (i > 0) list += i + 1 == missing.size() ? " and " : ", ";
    list += missing[i];
  }
  return "the record files in " + dir + " are incomplete: " + list +
         (missing.size() == 1 ? " is" : " are") + " missing";
}

}  // namespace

std::string OlderFormatMessage(const std::string& dir) {
  return "the record files in " + dir +
         " have the older format of one file each; move the data with 'pelmarin export' of the "
         "earlier build and 'pelmarin import' of this one into a directory made with 'pelmarin "
         "init'";
}

// Returns the failure instead of throwing it, so the throw stays visible at the call. The argument
// what is used only when the files did open and an operation failed.
CommandFailure Unavailable(const std::string& what) {
  LastNotice n;
  {
    std::lock_guard<std::mutex> lock(notice_mutex);
    // Works on a copy, so the file checks below run without the lock.
    n = last_notice;
  }
  std::string where = data_directory_shown.empty() ? "the data directory" : data_directory_shown;
  // The text is compared literally, so it has to match the library's notice exactly; otherwise a
  // failed opening would be reported as a failed operation.
  if (!n.posted || n.message == "Pelmarin files not opened") {
    if ((n.status == PELMARIN_STATUS_FILE_NOT_FOUND || n.status == PELMARIN_STATUS_OLDER_FORMAT) &&
        !data_directory_shown.empty()) {
      std::string missing = WhatIsMissing(data_directory_shown);
      if (!missing.empty()) return CommandFailure{kExitUnavailable, missing};
    }
    std::string why =
        n.posted ? " (" + StatusWords(n.status) + ", status " + std::to_string(n.status) + ")" : "";
    // where is never empty here, so looking at its last character is valid.
    if (n.status == PELMARIN_STATUS_NOT_A_RECORD_FILE && !data_directory_shown.empty()) {
      // The database is there but is none of ours, or is damaged: name it.
      std::string db = where + (where.back() == '/' ? "" : "/") + PELMARIN_SQLITE_DATABASE;
      if (PathExists(db)) {
        return CommandFailure{kExitUnavailable, db + " is damaged or not a Pelmarin data set" +
                                                    why + "; 'pelmarin check' tells more"};
      }
    }
    return CommandFailure{kExitUnavailable, "the record files in " + where + " are unavailable" +
                                                why + (n.posted ? StatusHint(n.status) : "")};
  }
  return CommandFailure{kExitUnavailable,
                        what + " failed: " + n.message + ": " + StatusWords(n.status) +
                            " (status " + std::to_string(n.status) + ")" + StatusHint(n.status)};
}

// Each hint begins with a semicolon to follow a finished message, and a status without advice adds
// nothing.
std::string StatusHint(int32_t status) {
  switch (status) {
    case PELMARIN_STATUS_FILE_BUSY:
    case PELMARIN_STATUS_RECORD_BUSY:
      return "; another process held the write lock: try again (PELMARIN_BUSY_TIMEOUT_MS waits "
             "longer)";
    case PELMARIN_STATUS_CONFLICT:
      return "; another writer changed the record meanwhile: try again";
    case PELMARIN_STATUS_DISK_FULL:
      return "; free space on the disk and try again";
    case PELMARIN_STATUS_ACCESS_DENIED:
      return "; this user may only read the data set";
    case PELMARIN_STATUS_SERVER_UNAVAILABLE:
      return "; the database server cannot be reached: try again once it is";
    case PELMARIN_STATUS_IO_ERROR:
    case PELMARIN_STATUS_NOT_A_RECORD_FILE:
      return "; 'pelmarin check' tells more";
    default:
      return "";
  }
}

// Probes by listing one record from the start with a blank key. Only PELMARIN_UNAVAILABLE is a
// failure, so a data set without locations passes.
void RequireFiles() {
  LocationRecord one;
  char key[8];
  std::memset(key, ' ', sizeof key);
  if (location_list1(0, 0, PELMARIN_LIST_FIRST, key, 0, &one, 1) == PELMARIN_UNAVAILABLE) {
    throw Unavailable("opening the record files");
  }
}

CommandFailure NoRecord(const std::string& kind, const std::string& key_name,
                        const std::string& shown) {
  return CommandFailure{kExitNotFound, "no " + kind + " with " + key_name + " '" + shown + "'"};
}

// Returns only when the write succeeded; every other result throws.
void CheckCodeWrite(int32_t result, const std::string& kind, const std::string& old_code,
                    const std::string& new_code) {
  switch (result) {
    case PELMARIN_OK:
      return;
    case PELMARIN_BAD_ARGUMENT:
      // PELMARIN_BAD_ARGUMENT has two causes here, a blank new code or an old code that names no
      // record, and the blank test tells them apart. Put has already read the old record, so for
      // it the second case means the record vanished in between.
      if (FieldBlank(new_code.data(), new_code.size())) {
        throw UsageError{"the " + kind + " code is blank"};
      }
      throw NoRecord(kind, "code", ShownField(old_code));
    case PELMARIN_DUPLICATE:
      throw CommandFailure{
          kExitRefused, "code '" + ShownField(new_code) + "' is already used by another " + kind};
    default:
      throw Unavailable("writing " + kind + " " + ShownField(new_code));
  }
}

}  // namespace pelmarin_cli
