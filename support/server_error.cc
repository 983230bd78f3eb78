// The per-thread detail of the last server failure, and the removal of
// secrets from texts.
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

bool IsUriEnd(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '"' ||
         c == '\'' || c == '\0';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Replaces the value of every "password = VALUE" setting (a quoted value or
// one up to white space, '&' or a quote) by "***".
void ScrubPasswordSettings(std::string* s) {
  static const char kKey[] = "password";
  const size_t key_len = sizeof kKey - 1;
  size_t at = 0;
  while (at + key_len <= s->size()) {
    bool match = true;
    for (size_t i = 0; i < key_len && match; ++i) match = Lower((*s)[at + i]) == kKey[i];
    if (!match) {
      ++at;
      continue;
    }
    size_t p = at + key_len;
    while (p < s->size() && (*s)[p] == ' ') ++p;
    if (p >= s->size() || (*s)[p] != '=') {
      at += key_len;
      continue;
    }
    ++p;
    while (p < s->size() && (*s)[p] == ' ') ++p;
    size_t end = p;
    if (end < s->size() && (*s)[end] == '\'') {
      ++end;
      while (end < s->size() && (*s)[end] != '\'') end += (*s)[end] == '\\' ? 2 : 1;
      end = end < s->size() ? end + 1 : s->size();
    } else {
      while (end < s->size() && (*s)[end] != ' ' && (*s)[end] != '&' && (*s)[end] != '\n' &&
             (*s)[end] != '"' && (*s)[end] != '\'') {
        ++end;
      }
    }
    if (end > p) s->replace(p, end - p, "***");
    at = p + 3;
  }
}

// Replaces the password of every URI's user information
// ("scheme://user:password@host") by "***".
void ScrubUriPasswords(std::string* s) {
  size_t at = 0;
  while ((at = s->find("://", at)) != std::string::npos) {
    const size_t start = at + 3;
    size_t end = start;
    while (end < s->size() && !IsUriEnd((*s)[end])) ++end;
    const size_t last_at = s->rfind('@', end == 0 ? 0 : end - 1);
    if (last_at != std::string::npos && last_at >= start && last_at < end) {
      const size_t colon = s->find(':', start);
      if (colon != std::string::npos && colon < last_at) {
        s->replace(colon + 1, last_at - colon - 1, "***");
        end = colon + 1 + 3 + (end - last_at);
      }
    }
    at = end;
  }
}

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

std::string ScrubSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::string s = text;
  std::vector<std::string> all = secrets;
  const char* env = getenv("PGPASSWORD");
  if (env != nullptr) all.emplace_back(env);
  for (const std::string& secret : all) {
    if (secret.empty()) continue;
    size_t at = 0;
    while ((at = s.find(secret, at)) != std::string::npos) {
      s.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  ScrubPasswordSettings(&s);
  ScrubUriPasswords(&s);
  return s;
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
