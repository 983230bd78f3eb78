// A connection to the PostgreSQL server whose every wait is bounded (see
// pg_connection.h).
#include "postgres/pg_connection.h"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "pelmarin_recordmgr.h"
#include "server_error.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace pg {
namespace {

// Defaults where the service entry says nothing: probes of an idle TCP
// connection after 30 s, every 10 s, given up after 3 (a server that went
// away is noticed within about a minute even between calls).
constexpr int kKeepalivesIdleS = 30;
constexpr int kKeepalivesIntervalS = 10;
constexpr int kKeepalivesCount = 3;
constexpr int kDefaultConnectMs = 5000;

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads the entry [service] of a service file; false when the file has
// none (or cannot be read).
bool ReadServiceFile(const std::string& path, const std::string& service, ServiceEntry* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      inside = close != std::string::npos && line.substr(1, close - 1) == service;
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out->values[Lower(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
  }
  return found;
}

std::string HomeDirectory() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[1024];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr) {
    return result->pw_dir;
  }
  return std::string();
}

// Milliseconds of a libpq timeout in seconds: 0 and below wait for ever
// (0 here), and a bound below 2 s is 2 s, as libpq takes it.
int SecondsSetting(const std::string& text) {
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return kDefaultConnectMs;
  if (v <= 0) return 0;
  if (v > 24L * 3600) return 24 * 3600 * 1000;
  return static_cast<int>(v < 2 ? 2000 : v * 1000);
}

// Waits until fd is ready for events or the deadline passes: 1 ready (or in
// error: libpq finds out which), 0 the deadline passed, -1 no socket.
int WaitFd(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return -1;
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      ms = left > 24L * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(left) + 1;
    }
    struct pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, ms);
    if (n > 0) return 1;
    if (n == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool IsStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// The SQLSTATE that a verbose libpq message carries after its severity
// ("FATAL:  28P01: password ..."), or "".
std::string MessageState(const std::string& m) {
  size_t at = 0;
  while ((at = m.find(":  ", at)) != std::string::npos) {
    const size_t s = at + 3;
    if (s + 6 <= m.size() && m[s + 5] == ':' && m[s + 6] == ' ') {
      bool ok = true;
      for (size_t i = s; i < s + 5 && ok; ++i) ok = IsStateChar(m[i]);
      if (ok) return m.substr(s, 5);
    }
    at = s;
  }
  return std::string();
}

// A libpq message as one line: the SQLSTATE and LOCATION lines of the
// verbose form left out, lines joined with "; ".
std::string CleanMessage(const std::string& m) {
  std::string out;
  size_t start = 0;
  while (start < m.size()) {
    size_t end = m.find('\n', start);
    if (end == std::string::npos) end = m.size();
    std::string line = Trim(m.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.compare(0, 9, "LOCATION:") == 0) continue;
    const std::string state = MessageState(line);
    if (!state.empty()) {
      const size_t at = line.find(state + ": ");
      if (at != std::string::npos) line.erase(at, 7);
    }
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

int CauseOfState(const std::string& state) {
  if (state == "28P01" || state == "28000") return PELMARIN_SERVER_ERROR_AUTHENTICATION;
  if (state == "3D000") return PELMARIN_SERVER_ERROR_NO_DATABASE;
  if (state.compare(0, 3, "57P") == 0 || state == "53300") {
    return PELMARIN_SERVER_ERROR_NOT_ACCEPTING;
  }
  if (state.compare(0, 2, "08") == 0) return PELMARIN_SERVER_ERROR_CONNECTION_LOST;
  return 0;
}

// A connect of this thread that timed out: its target (service or URI,
// hashed) and when. Connecting to the same target again from the same
// thread within kTimedOutWindowMs fails at once with that timeout, so that
// a burst of opens (the library opens five files in a row) waits the
// connect bound once, not five times; a later call tries again. Plain data:
// no destructor to run at thread exit.
constexpr int kTimedOutWindowMs = 250;
struct TimedOut {
  uint64_t target;
  Clock::time_point when;
};
thread_local TimedOut t_timed_out = {0, Clock::time_point()};

uint64_t TargetOf(const PostgresName& n) {
  const std::string key = n.service.empty() ? "uri " + n.uri : "service " + n.service;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return h == 0 ? 1 : h;
}

// True when this libpq takes the connection option (older ones refuse a
// connection string naming one they do not know).
bool KnownOption(const char* keyword) {
  static const std::vector<std::string> known = [] {
    std::vector<std::string> names;
    PQconninfoOption* options = PQconndefaults();
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
      names.emplace_back(o->keyword);
    }
    PQconninfoFree(options);
    return names;
  }();
  for (const std::string& k : known) {
    if (k == keyword) return true;
  }
  return false;
}

bool RecentlyTimedOut(uint64_t target) {
  return t_timed_out.target == target &&
         Clock::now() - t_timed_out.when < std::chrono::milliseconds(kTimedOutWindowMs);
}

}  // namespace

ServiceEntry LookUpService(const std::string& service) {
  ServiceEntry entry;
  if (service.empty()) return entry;
  const char* file = getenv("PGSERVICEFILE");
  std::string user_file;
  if (file != nullptr && file[0] != '\0') {
    user_file = file;
  } else {
    const std::string home = HomeDirectory();
    if (!home.empty()) user_file = home + "/.pg_service.conf";
  }
  if (!user_file.empty() && ReadServiceFile(user_file, service, &entry)) {
    entry.found = true;
    return entry;
  }
  const char* sysconf = getenv("PGSYSCONFDIR");
  // libpq's own default for the system's file is compiled into it and not
  // told: only PGSYSCONFDIR names it here.
  const std::string dir = sysconf != nullptr && sysconf[0] != '\0' ? sysconf : "";
  if (!dir.empty()) {
    entry.values.clear();
    entry.found = ReadServiceFile(dir + "/pg_service.conf", service, &entry);
  }
  if (!entry.found) entry.values.clear();
  return entry;
}

int ConnectTimeoutMs(const ServiceEntry& entry) {
  auto it = entry.values.find("connect_timeout");
  if (it != entry.values.end()) return SecondsSetting(it->second);
  const char* env = getenv("PGCONNECT_TIMEOUT");
  if (env != nullptr && env[0] != '\0') return SecondsSetting(env);
  const int bound = ServerTimeoutMs();
  return bound < kDefaultConnectMs ? bound : kDefaultConnectMs;
}

Clock::time_point RequestDeadline(bool lock_wait) {
  int64_t ms = ServerTimeoutMs();
  if (lock_wait) ms += BusyTimeoutMs();
  return Clock::now() + std::chrono::milliseconds(ms);
}

int32_t RefusalStatus(const PGresult* r) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* message = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (state == nullptr || message == nullptr || strcmp(state, "22P02") != 0) return 0;
  const char* at = strstr(message, kRefusedMarker);
  if (at == nullptr) return 0;
  const long status = strtol(at + sizeof kRefusedMarker, nullptr, 10);
  return status == PELMARIN_STATUS_DUPLICATE_KEY || status == PELMARIN_STATUS_CONFLICT
             ? static_cast<int32_t>(status)
             : 0;
}

int32_t StatementStatus(const PGresult* r, PGconn* conn) {
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
    return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  }
  if (const int32_t refused = RefusalStatus(r)) return refused;
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return PELMARIN_STATUS_IO_ERROR;
  const std::string s(state);
  // lock_timeout, statement_timeout, serialization failure, deadlock.
  if (s == "55P03" || s == "57014" || s == "40001" || s == "40P01") {
    return PELMARIN_STATUS_FILE_BUSY;
  }
  if (s == "42501" || s == "25006") return PELMARIN_STATUS_ACCESS_DENIED;
  if (s == "53100") return PELMARIN_STATUS_DISK_FULL;
  if (s == "23505") return PELMARIN_STATUS_DUPLICATE_KEY;
  if (s.compare(0, 2, "08") == 0 || s.compare(0, 3, "57P") == 0 || s == "53300") {
    return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  }
  if (s == "42P01" || s == "3F000") return PELMARIN_STATUS_FILE_NOT_FOUND;
  return PELMARIN_STATUS_IO_ERROR;
}

int32_t Connection::Open(const PostgresName& n) {
  Close();
  const ServiceEntry entry = LookUpService(n.service);
  auto pw = entry.values.find("password");
  service_password_ = pw != entry.values.end() ? pw->second : std::string();
  const int connect_ms = ConnectTimeoutMs(entry);
  const uint64_t target = TargetOf(n);
  if (RecentlyTimedOut(target)) {
    return FailConnect(PELMARIN_SERVER_ERROR_TIMEOUT,
                       "no answer from the database server within " + std::to_string(connect_ms) +
                           " ms while connecting, moments ago; not tried again yet");
  }

  std::vector<std::string> keys, values;
  if (!n.service.empty()) {
    keys.emplace_back("service");
    values.push_back(n.service);
  } else {
    keys.emplace_back("dbname");
    values.push_back(n.uri);
  }
  keys.emplace_back("fallback_application_name");
  values.emplace_back("pelmarin");
  // The entry's own settings win; a URI carries none.
  const std::pair<const char*, std::string> defaults[] = {
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(kKeepalivesIdleS)},
      {"keepalives_interval", std::to_string(kKeepalivesIntervalS)},
      {"keepalives_count", std::to_string(kKeepalivesCount)},
      {"tcp_user_timeout", std::to_string(ServerTimeoutMs())},
  };
  for (const auto& d : defaults) {
    if (entry.values.count(d.first) != 0 || !KnownOption(d.first)) continue;
    keys.emplace_back(d.first);
    values.push_back(d.second);
  }
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);

  conn_ = PQconnectStartParams(k.data(), v.data(), 1);
  if (conn_ == nullptr) return FailConnect(PELMARIN_SERVER_ERROR_UNREACHABLE, "out of memory");
  // The verbose form carries the SQLSTATE of the server's refusal, which
  // tells the causes apart in any language.
  PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);
  if (PQstatus(conn_) == CONNECTION_BAD) {
    // Refused before any connection was tried: the options or the service.
    const std::string m = PQerrorMessage(conn_);
    const bool no_service =
        (!n.service.empty() && !entry.found) || m.find("service") != std::string::npos;
    return FailConnect(
        no_service ? PELMARIN_SERVER_ERROR_NO_SERVICE : PELMARIN_SERVER_ERROR_UNREACHABLE, m);
  }
  const Clock::time_point deadline = connect_ms > 0
                                         ? Clock::now() + std::chrono::milliseconds(connect_ms)
                                         : Clock::time_point::max();
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  bool answered = false;  // the server took part: it answered the startup
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      const std::string m = PQerrorMessage(conn_);
      int cause = CauseOfState(MessageState(m));
      if (cause == 0 || cause == PELMARIN_SERVER_ERROR_CONNECTION_LOST) {
        cause = answered && m.find("password") != std::string::npos
                    ? PELMARIN_SERVER_ERROR_AUTHENTICATION
                    : PELMARIN_SERVER_ERROR_UNREACHABLE;
      }
      return FailConnect(cause, m);
    }
    const int w = WaitFd(PQsocket(conn_), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (w == 0) {
      t_timed_out = {target, Clock::now()};
      return FailConnect(PELMARIN_SERVER_ERROR_TIMEOUT,
                         "no answer from the database server within " + std::to_string(connect_ms) +
                             " ms while connecting");
    }
    if (w < 0) return FailConnect(PELMARIN_SERVER_ERROR_UNREACHABLE, PQerrorMessage(conn_));
    const ConnStatusType stage = PQstatus(conn_);
    if (stage == CONNECTION_AWAITING_RESPONSE || stage == CONNECTION_AUTH_OK) answered = true;
    st = PQconnectPoll(conn_);
  }
  t_timed_out.target = 0;
  PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
  // Server notices ("... already exists, skipping") are not the caller's.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(conn_, 1) != 0) {
    return FailConnect(PELMARIN_SERVER_ERROR_CONNECTION_LOST, PQerrorMessage(conn_));
  }
  ClearServerFailure();
  return 0;
}

int32_t Connection::FailConnect(int cause, const std::string& message) {
  NoteServerFailure(cause, PELMARIN_STATUS_SERVER_UNAVAILABLE, Scrub(CleanMessage(message)));
  Close();
  return PELMARIN_STATUS_SERVER_UNAVAILABLE;
}

void Connection::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

Wait Connection::Flush(Clock::time_point deadline) {
  if (conn_ == nullptr) return Wait::kLost;
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) return Wait::kOk;
    if (r < 0) return Wait::kLost;
    // Reading while waiting to write keeps a server that is itself blocked
    // sending results from blocking both sides.
    const int w = WaitFd(PQsocket(conn_), POLLIN | POLLOUT, deadline);
    if (w == 0) return Wait::kTimeout;
    if (w < 0 || !PQconsumeInput(conn_)) return Wait::kLost;
  }
}

Wait Connection::Next(Clock::time_point deadline, PGresult** r) {
  *r = nullptr;
  if (conn_ == nullptr) return Wait::kLost;
  while (PQisBusy(conn_)) {
    const int w = WaitFd(PQsocket(conn_), POLLIN, deadline);
    if (w == 0) return Wait::kTimeout;
    if (w < 0 || !PQconsumeInput(conn_)) return Wait::kLost;
  }
  *r = PQgetResult(conn_);
  if (PQstatus(conn_) == CONNECTION_BAD) {
    PQclear(*r);
    *r = nullptr;
    return Wait::kLost;
  }
  return Wait::kOk;
}

bool Connection::StillOpen() {
  if (conn_ == nullptr) return false;
  struct pollfd p = {PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) return false;
  if (poll(&p, 1, 0) > 0) {
    if (!PQconsumeInput(conn_) || PQstatus(conn_) == CONNECTION_BAD) return false;
  }
  return true;
}

int32_t Connection::Broken(Wait why, int bound_ms) {
  if (why == Wait::kTimeout) {
    NoteServerFailure(PELMARIN_SERVER_ERROR_TIMEOUT, PELMARIN_STATUS_SERVER_UNAVAILABLE,
                      "no answer from the database server within " + std::to_string(bound_ms) +
                          " ms; the connection was dropped");
  } else {
    const std::string raw = conn_ != nullptr ? PQerrorMessage(conn_) : "";
    std::string m = CleanMessage(raw);
    if (m.empty()) m = "the connection to the database server is gone";
    const int cause = CauseOfState(MessageState(raw));
    NoteServerFailure(cause == PELMARIN_SERVER_ERROR_NOT_ACCEPTING
                          ? cause
                          : PELMARIN_SERVER_ERROR_CONNECTION_LOST,
                      PELMARIN_STATUS_SERVER_UNAVAILABLE, Scrub(m));
  }
  Close();
  return PELMARIN_STATUS_SERVER_UNAVAILABLE;
}

void Connection::NoteStatementError(const PGresult* r, int32_t status) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string m;
  if (primary != nullptr) {
    m = primary;
  } else if (r != nullptr && PQresultErrorMessage(r)[0] != '\0') {
    m = CleanMessage(PQresultErrorMessage(r));
  } else if (conn_ != nullptr) {
    m = CleanMessage(PQerrorMessage(conn_));
  }
  if (state != nullptr) m += std::string(" (SQLSTATE ") + state + ")";
  int cause = PELMARIN_SERVER_ERROR_STATEMENT;
  if (status == PELMARIN_STATUS_SERVER_UNAVAILABLE) {
    cause = state != nullptr ? CauseOfState(state) : 0;
    if (cause != PELMARIN_SERVER_ERROR_NOT_ACCEPTING) cause = PELMARIN_SERVER_ERROR_CONNECTION_LOST;
  }
  NoteServerFailure(cause, status, Scrub(m));
}

int32_t Connection::Exec(const std::string& sql, int nparams, const char* const* values,
                         Result* out, Clock::time_point deadline) {
  Result local;
  if (out == nullptr) out = &local;
  out->reset();
  const int bound = ServerTimeoutMs();
  if (conn_ == nullptr) return Broken(Wait::kLost, bound);
  const int sent = nparams > 0 ? PQsendQueryParams(conn_, sql.c_str(), nparams, nullptr, values,
                                                   nullptr, nullptr, 0)
                               : PQsendQuery(conn_, sql.c_str());
  if (!sent) return Broken(Wait::kLost, bound);
  Wait w = Flush(deadline);
  if (w != Wait::kOk) return Broken(w, bound);
  int32_t status = 0;
  for (;;) {
    PGresult* r = nullptr;
    w = Next(deadline, &r);
    if (w != Wait::kOk) return Broken(w, bound);
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && status == 0) {
      status = StatementStatus(r, conn_);
      NoteStatementError(r, status);
    }
    out->reset(r);
  }
  return status;
}

std::string Connection::Scrub(const std::string& text) const {
  std::vector<std::string> secrets;
  if (conn_ != nullptr && PQpass(conn_) != nullptr) secrets.emplace_back(PQpass(conn_));
  secrets.push_back(service_password_);
  return ScrubSecrets(text, secrets);
}

}  // namespace pg
}  // namespace pelmarin_support
