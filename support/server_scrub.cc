// The removal of secrets from texts that reach people (server_error.h).
// Plain functions without state: the PostgreSQL module carries its own copy.
#include <stdlib.h>

#include <string>
#include <vector>

#include "server_error.h"

namespace pelmarin_support {
namespace {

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
