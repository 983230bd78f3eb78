// The per-thread detail of the last server failure (the removal of secrets
// from texts is in server_scrub.cc).
#include "server_error.h"

#include <stdlib.h>
#include <string.h>

#include "pelmarin_support.h"

namespace pelmarin_support {
namespace {

constexpr size_t kTextSize = 1024;

// Plain data only: a thread_local with a destructor would need one run at
// thread exit, which MinGW's static runtime does not do safely.
struct Failure {
  int cause;
  int32_t status;
  char text[kTextSize];
};
thread_local Failure t_failure;

}  // namespace

void NoteServerFailure(int cause, int32_t status, const std::string& detail) {
  Failure& f = t_failure;
  f.cause = cause;
  f.status = status;
  std::string text = ServerCauseWords(cause);
  if (!detail.empty()) text += ": " + detail;
  const size_t n = text.size() < kTextSize - 1 ? text.size() : kTextSize - 1;
  memcpy(f.text, text.data(), n);
  f.text[n] = '\0';
}

void ClearServerFailure() {
  t_failure.cause = 0;
  t_failure.text[0] = '\0';
}

bool LastServerFailure(int* cause, int32_t* status, const char** text) {
  const Failure& f = t_failure;
  if (f.cause == 0) return false;
  *cause = f.cause;
  *status = f.status;
  *text = f.text;
  return true;
}

const char* ServerCauseWords(int cause) {
  switch (cause) {
    case PELMARIN_SERVER_ERROR_NO_SERVICE:
      return "no such service";
    case PELMARIN_SERVER_ERROR_UNREACHABLE:
      return "server unreachable";
    case PELMARIN_SERVER_ERROR_AUTHENTICATION:
      return "authentication failed";
    case PELMARIN_SERVER_ERROR_NO_DATABASE:
      return "no such database";
    case PELMARIN_SERVER_ERROR_NOT_ACCEPTING:
      return "server shutting down, starting up or in recovery";
    case PELMARIN_SERVER_ERROR_TIMEOUT:
      return "timeout";
    case PELMARIN_SERVER_ERROR_CONNECTION_LOST:
      return "connection lost";
    case PELMARIN_SERVER_ERROR_STATEMENT:
      return "refused by the server";
    default:
      return "server failure";
  }
}

}  // namespace pelmarin_support

extern "C" {

int pelmarin_support_last_error(char* buffer, size_t size) {
  int cause = 0;
  int32_t status = 0;
  const char* text = nullptr;
  if (!pelmarin_support::LastServerFailure(&cause, &status, &text)) text = "";
  if (buffer != nullptr && size > 0) {
    const size_t n = strlen(text) < size - 1 ? strlen(text) : size - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return cause;
}

}  // extern "C"
