// The notice handler of the pelmarin command and the messages for result 3.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cli.h"
#include "pelmarin_support.h"

namespace pelmarin_cli {

namespace {

struct LastNotice {
  bool posted = false;
  int32_t status = 0;  // record manager status carried in the code
  std::string message;
};

std::mutex notice_mutex;
LastNotice last_notice;
std::string data_directory_shown;

// The report code is (status + 40000) with bit 31 set.
int32_t StatusOfCode(int32_t code) {
  uint32_t plain = static_cast<uint32_t>(code) & 0x7FFFFFFFu;
  return static_cast<int32_t>(plain) - 40000;
}

void ShowNotice(const pelmarin_notice* notice, void*) {
  int32_t status = StatusOfCode(notice->code);
  std::fprintf(stderr, "pelmarin: failure notice from %s: %s (record manager status %d: %s)\n",
               notice->source, notice->message,
               static_cast<int>(status), StatusWords(status).c_str());
  std::lock_guard<std::mutex> lock(notice_mutex);
  last_notice.posted = true;
  last_notice.status = status;
  last_notice.message = notice->message;
}

}  // namespace

void InstallNoticeHandler() { pelmarin_support_set_notice_handler(&ShowNotice, nullptr); }

const std::string& DataDirectoryShown() { return data_directory_shown; }
void SetDataDirectoryShown(const std::string& dir) { data_directory_shown = dir; }

std::string StatusWords(int32_t status) {
  switch (status) {
    case 1: return "invalid operation";
    case 2: return "I/O error";
    case 3: return "file not open";
    case 4: return "key value not found";
    case 5: return "duplicate key value";
    case 6: return "invalid key number";
    case 7: return "different key number";
    case 8: return "invalid positioning";
    case 9: return "end of file";
    case 12: return "file not found";
    case 18: return "disk full";
    case 22: return "data buffer too short";
    case 30: return "not a record file";
    case 43: return "invalid record address";
    case 46: return "access denied";
    case 59: return "file exists";
    case 80: return "conflict with another writer";
    case 84:
    case 85: return "busy: another process holds the file";
    default: return "error";
  }
}

CommandFailure Unavailable(const std::string& what) {
  LastNotice n;
  {
    std::lock_guard<std::mutex> lock(notice_mutex);
    n = last_notice;
  }
  std::string where = data_directory_shown.empty() ? "the data directory" : data_directory_shown;
  if (!n.posted || n.message == "Pelmarin files not opened") {
    std::string why = n.posted ? " (" + StatusWords(n.status) + ", status " +
                                     std::to_string(n.status) + ")"
                               : "";
    return CommandFailure{kExitUnavailable,
                          "the record files in " + where + " are unavailable" + why +
                              (n.status == 12 ? "; create them with 'pelmarin init DIR'" : "")};
  }
  return CommandFailure{kExitUnavailable, what + " failed: " + n.message + ": " +
                                              StatusWords(n.status) + " (status " +
                                              std::to_string(n.status) + ")"};
}

}  // namespace pelmarin_cli
