// Host services: data directory, sender identity, notices, and the settings
// of the configuration API.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "platform/platform.h"
#include "server_error.h"
#include "support_internal.h"

namespace {

constexpr size_t kMaxDirectory = 4096;

std::mutex g_mutex;  // guards everything below

// Directory set through the API ("" = none) and the string DataDirectory()
// last returned. The returned buffer is rewritten only when its content
// changes, so a pointer handed out stays valid until the directory changes.
char g_set_directory[kMaxDirectory + 2];
bool g_directory_set = false;
char g_directory_out[kMaxDirectory + 2];

char g_set_sender[9];
bool g_sender_set = false;
char g_sender_out[9];

pelmarin_notice_handler g_handler = nullptr;
void* g_handler_context = nullptr;

std::atomic<int> g_full_sync{-1};          // -1: not set, use PELMARIN_SYNC
std::atomic<int> g_busy_timeout_ms{-1};    // -1: not set, use the environment
std::atomic<int> g_server_timeout_ms{-1};  // -1: not set, use the environment

// Copies up to 8 characters of text (stopping at a zero byte) into out,
// filled with spaces, zero-terminated.
void FillIdentity(const char* text, char out[9]) {
  size_t n = 0;
  while (n < 8 && text[n] != '\0') {
    out[n] = text[n];
    ++n;
  }
  for (; n < 8; ++n) out[n] = ' ';
  out[8] = '\0';
}

bool ProgramName(char out[9]) {
  const std::string name = pelmarin_support::platform::ProgramName();
  if (name.empty()) return false;
  FillIdentity(name.c_str(), out);
  return true;
}

// A growing line in a fixed buffer; what does not fit is cut.
struct Line {
  char buf[2048];
  size_t len = 0;
  void Add(const char* s, size_t n) {
    if (n > sizeof buf - 1 - len) n = sizeof buf - 1 - len;
    memcpy(buf + len, s, n);
    len += n;
  }
  void Add(const char* s) { Add(s, strlen(s)); }
  // A JSON string literal: quotes, backslashes and control characters escaped;
  // bytes from 0x7F up are taken as Latin-1 and written as \u00XX.
  void AddJsonString(const char* s) {
    Add("\"");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
      unsigned char c = *p;
      char esc[8];
      if (c == '"' || c == '\\') {
        esc[0] = '\\';
        esc[1] = static_cast<char>(c);
        Add(esc, 2);
      } else if (c == '\n') {
        Add("\\n");
      } else if (c == '\t') {
        Add("\\t");
      } else if (c == '\r') {
        Add("\\r");
      } else if (c < 0x20 || c >= 0x7F) {
        snprintf(esc, sizeof esc, "\\u%04x", c);
        Add(esc);
      } else {
        Add(reinterpret_cast<const char*>(p), 1);
      }
    }
    Add("\"");
  }
  // Text for a human reader: control characters as \xNN, so that the text
  // cannot end the line or drive a terminal; other bytes as they are.
  void AddReadable(const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
      if (*p < 0x20 || *p == 0x7F) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", *p);
        Add(esc);
      } else {
        Add(reinterpret_cast<const char*>(p), 1);
      }
    }
  }
  void AddInt(long long v) {
    char num[24];
    snprintf(num, sizeof num, "%lld", v);
    Add(num);
  }
};

// Copies n bytes as a zero-terminated string, stopping at a zero byte.
void CopyText(const unsigned char* src, size_t n, char* out) {
  size_t i = 0;
  for (; i < n && src[i] != 0; ++i) out[i] = static_cast<char>(src[i]);
  out[i] = '\0';
}

bool Decode(const unsigned char* request, pelmarin_notice* notice) {
  int16_t payload_length;
  memcpy(&payload_length, request + PELMARIN_NOTICE_PAYLOAD_LENGTH_OFFSET, 2);
  if (payload_length != PELMARIN_NOTICE_REPORT_SIZE) return false;
  uint32_t low;
  memcpy(&low, request + PELMARIN_NOTICE_PAYLOAD_OFFSET, 4);
  uintptr_t address;
#if UINTPTR_MAX > 0xFFFFFFFFu
  uint64_t full;
  memcpy(&full, request + PELMARIN_NOTICE_PAYLOAD64_OFFSET, 8);
  if (static_cast<uint32_t>(full) != low) return false;
  address = static_cast<uintptr_t>(full);
#else
  address = static_cast<uintptr_t>(low);
#endif
  if (address == 0) return false;
  const unsigned char* report = reinterpret_cast<const unsigned char*>(address);

  memset(notice, 0, sizeof *notice);
  notice->request = request;
  notice->report = report;
  static const unsigned char kZero[8] = {0};
  notice->has_sender = memcmp(request + 4, kZero, 8) != 0;
  if (notice->has_sender) {
    memcpy(notice->sender, request + 4, 8);
    notice->sender[8] = '\0';
  }
  memcpy(&notice->kind, report, 2);
  CopyText(report + 2, 8, notice->source);
  memcpy(&notice->code, report + 12, 4);
  CopyText(report + 20, 128, notice->message);
  size_t n = strlen(notice->message);
  while (n > 0 && notice->message[n - 1] == ' ') notice->message[--n] = '\0';
  // A failure report that this thread's last server failure explains: the
  // same status, or 36 for a later call of the transaction that failure
  // ended.
  int cause = 0;
  int32_t status = 0;
  const char* detail = nullptr;
  if (notice->code < 0 && pelmarin_support::LastServerFailure(&cause, &status, &detail)) {
    const int32_t reported =
        static_cast<int32_t>(static_cast<uint32_t>(notice->code) & 0x7FFFFFFFu) - 40000;
    if (reported == status || reported == PELMARIN_STATUS_TRANSACTION_ERROR) {
      notice->detail = detail;
    }
  }
  return true;
}

bool WriteJsonLine(const char* log_path, const pelmarin_notice& notice) {
  Line line;
  line.Add("{\"sender\": ");
  if (notice.has_sender) {
    line.AddJsonString(notice.sender);
  } else {
    line.Add("null");
  }
  line.Add(", \"kind\": ");
  line.AddInt(notice.kind);
  line.Add(", \"source\": ");
  line.AddJsonString(notice.source);
  line.Add(", \"code\": ");
  line.AddInt(notice.code);
  line.Add(", \"message\": ");
  line.AddJsonString(notice.message);
  if (notice.detail != nullptr) {
    line.Add(", \"detail\": ");
    line.AddJsonString(notice.detail);
  }
  line.Add("}\n");
  // One append per line: lines of several processes never interleave.
  return pelmarin_support::platform::AppendToFile(log_path, line.buf, line.len);
}

bool WriteStderrLine(const pelmarin_notice& notice) {
  Line line;
  line.Add("pelmarin notice: sender ");
  line.AddReadable(notice.has_sender ? notice.sender : "(none)");
  line.Add(", kind ");
  line.AddInt(notice.kind);
  line.Add(", source ");
  line.AddReadable(notice.source);
  line.Add(", code ");
  line.AddInt(notice.code);
  if (notice.code < 0) {
    // A failure report carries (status + 40000) with bit 31 set.
    uint32_t plain = static_cast<uint32_t>(notice.code) & 0x7FFFFFFFu;
    line.Add(" (status ");
    line.AddInt(static_cast<long long>(plain) - 40000);
    line.Add(")");
  }
  line.Add(": ");
  line.AddReadable(notice.message);
  if (notice.detail != nullptr) {
    line.Add(" (");
    line.AddReadable(notice.detail);
    line.Add(")");
  }
  line.Add("\n");
  return pelmarin_support::platform::WriteStandardError(line.buf, line.len);
}

}  // namespace

namespace pelmarin_support {

void PostSupportNotice(const std::string& message) {
  const char* sender = SenderIdentity();
  const char* log_path = getenv("PELMARIN_NOTICE_LOG");
  if (log_path != nullptr && log_path[0] != '\0') {
    Line line;
    line.Add("{\"sender\": ");
    if (sender != nullptr) {
      line.AddJsonString(sender);
    } else {
      line.Add("null");
    }
    line.Add(", \"kind\": 1, \"source\": \"support\", \"code\": 0, \"message\": ");
    line.AddJsonString(message.c_str());
    line.Add("}\n");
    if (platform::AppendToFile(log_path, line.buf, line.len)) return;
  }
  Line line;
  line.Add("pelmarin notice: sender ");
  line.AddReadable(sender != nullptr ? sender : "(none)");
  line.Add(", kind 1, source support: ");
  line.AddReadable(message.c_str());
  line.Add("\n");
  platform::WriteStandardError(line.buf, line.len);
}

bool FullSyncEnabled() {
  int v = g_full_sync.load();
  if (v >= 0) return v == 1;
  // Durable against power loss unless asked for less.
  std::string env;
  return !pelmarin_support::platform::GetEnvironment("PELMARIN_SYNC", &env) || env != "normal";
}

int BusyTimeoutMs() {
  int v = g_busy_timeout_ms.load();
  if (v >= 0) return v;
  std::string env;
  if (pelmarin_support::platform::GetEnvironment("PELMARIN_BUSY_TIMEOUT_MS", &env) &&
      !env.empty()) {
    char* end = nullptr;
    long parsed = strtol(env.c_str(), &end, 10);
    if (*end == '\0' && parsed >= 0 && parsed <= 24L * 3600 * 1000) return static_cast<int>(parsed);
  }
  return 5000;
}

int ServerTimeoutMs() {
  int v = g_server_timeout_ms.load();
  if (v > 0) return v;
  const char* env = getenv("PELMARIN_SERVER_TIMEOUT_MS");
  if (env != nullptr && env[0] != '\0') {
    char* end = nullptr;
    long parsed = strtol(env, &end, 10);
    if (*end == '\0' && parsed > 0 && parsed <= 24L * 3600 * 1000) return static_cast<int>(parsed);
  }
  return 30000;
}

}  // namespace pelmarin_support

extern "C" {

int pelmarin_support_set_data_directory(const char* directory) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (directory == nullptr || directory[0] == '\0') {
      g_directory_set = false;
      return 0;
    }
    size_t n = strlen(directory);
    if (n > kMaxDirectory) return -1;
    memcpy(g_set_directory, directory, n + 1);
    g_directory_set = true;
    return 0;
  } catch (...) {
    return -1;
  }
}

int pelmarin_support_set_sender(const char* sender) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (sender == nullptr) {
      g_sender_set = false;
      return 0;
    }
    FillIdentity(sender, g_set_sender);
    g_sender_set = true;
    return 0;
  } catch (...) {
    return -1;
  }
}

int pelmarin_support_set_notice_handler(pelmarin_notice_handler handler, void* context) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handler = handler;
    g_handler_context = context;
    return 0;
  } catch (...) {
    return -1;
  }
}

int pelmarin_support_set_full_sync(int full) {
  if (full != 0 && full != 1) return -1;
  g_full_sync.store(full);
  return 0;
}

int pelmarin_support_set_busy_timeout_ms(int milliseconds) {
  if (milliseconds < 0) return -1;
  g_busy_timeout_ms.store(milliseconds);
  return 0;
}

int pelmarin_support_set_server_timeout_ms(int milliseconds) {
  if (milliseconds < 1) return -1;
  g_server_timeout_ms.store(milliseconds);
  return 0;
}

const char* DataDirectory(void) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty setting names no directory (appending '/' would make it the
    // root directory).
    std::string env;
    const char* dir = g_set_directory;
    if (!g_directory_set) {
      dir = pelmarin_support::platform::GetEnvironment("PELMARIN_DATA_DIR", &env) ? env.c_str()
                                                                                  : nullptr;
    }
    if (dir == nullptr || dir[0] == '\0') return nullptr;
    size_t n = strnlen(dir, kMaxDirectory + 1);
    if (n > kMaxDirectory) return nullptr;
    // The separator appended is the one the path uses ('\\' or '/' on
    // Windows).
    const std::string candidate = pelmarin_support::platform::DirectoryPrefix(std::string(dir, n));
    if (strcmp(candidate.c_str(), g_directory_out) != 0) {
      memcpy(g_directory_out, candidate.c_str(), candidate.size() + 1);
    }
    return g_directory_out;
  } catch (...) {
    return nullptr;
  }
}

const char* SenderIdentity(void) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    char candidate[9];
    std::string env;
    if (g_sender_set) {
      memcpy(candidate, g_set_sender, 9);
    } else if (pelmarin_support::platform::GetEnvironment("PELMARIN_SENDER", &env) &&
               !env.empty()) {
      FillIdentity(env.c_str(), candidate);
    } else if (!ProgramName(candidate)) {
      return nullptr;
    }
    if (memcmp(candidate, g_sender_out, 9) != 0) memcpy(g_sender_out, candidate, 9);
    return g_sender_out;
  } catch (...) {
    return nullptr;
  }
}

int32_t PostNotice(void* request) {
  try {
    if (request == nullptr) return -1;
    pelmarin_notice notice;
    if (!Decode(static_cast<const unsigned char*>(request), &notice)) return -1;
    pelmarin_notice_handler handler;
    void* context;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      handler = g_handler;
      context = g_handler_context;
    }
    if (handler != nullptr) {
      handler(&notice, context);
      return 0;
    }
    std::string log_path;
    // A log that cannot be opened or written does not swallow the notice: it
    // goes to standard error instead.
    if (pelmarin_support::platform::GetEnvironment("PELMARIN_NOTICE_LOG", &log_path) &&
        !log_path.empty() && WriteJsonLine(log_path.c_str(), notice)) {
      return 0;
    }
    return WriteStderrLine(notice) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
