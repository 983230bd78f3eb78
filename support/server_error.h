// The detail of the last failure of a database server, kept per thread, and
// the removal of secrets from texts that reach people.
//
// A backend notes every failure of a request to its server (the cause, the
// status it gave and the server's or libpq's message) and clears the note
// when a later request of the same thread reaches the server. The notices
// the thread posts meanwhile carry the detail (host_services.cc), and
// pelmarin_support_last_error hands it to hosts.
#ifndef PELMARIN_SUPPORT_SERVER_ERROR_H_
#define PELMARIN_SUPPORT_SERVER_ERROR_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace pelmarin_support {

// Notes a failure of this thread's request to a server: cause is one of
// PELMARIN_SERVER_ERROR_*, status the record-manager status the request
// gave, detail the message without its cause words (they are put in front
// here). The detail must hold no secret: pass it through ScrubSecrets.
void NoteServerFailure(int cause, int32_t status, const std::string& detail);

// Forgets the failure noted on this thread (a request reached the server).
void ClearServerFailure();

// The failure noted on this thread: false when there is none; else its
// cause, its status and its text ("authentication failed: ..."), valid until
// the thread notes or clears one.
bool LastServerFailure(int* cause, int32_t* status, const char** text);

// The words that name a cause ("authentication failed").
const char* ServerCauseWords(int cause);

// text with every occurrence of each non-empty secret replaced by "***",
// and so the value of every "password=" setting and the password part of a
// URI's user information ("postgresql://ann:***@host").
std::string ScrubSecrets(const std::string& text, const std::vector<std::string>& secrets = {});

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_SERVER_ERROR_H_
