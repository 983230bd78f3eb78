// A connection to the PostgreSQL server whose every wait is bounded.
//
// Connecting goes through libpq's asynchronous API (PQconnectStartParams,
// PQconnectPoll) within the connect bound; requests through its
// non-blocking API (PQsetnonblocking, PQflush, PQsocket with poll,
// PQconsumeInput, PQisBusy) within a deadline the caller gives. A wait past
// its bound drops the connection. Every failure is noted as the thread's
// last server failure (server_error.h), its cause told apart, its text
// scrubbed of passwords.
#ifndef PELMARIN_SUPPORT_POSTGRES_PG_CONNECTION_H_
#define PELMARIN_SUPPORT_POSTGRES_PG_CONNECTION_H_

#include <libpq-fe.h>
#include <stdint.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "postgres/pg_backend.h"

namespace pelmarin_support {
namespace pg {

using Clock = std::chrono::steady_clock;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The settings of a libpq service entry, read from the service files as
// libpq reads them (PGSERVICEFILE or ~/.pg_service.conf, then the system's
// pg_service.conf under PGSYSCONFDIR), so that the entry's own settings win
// over the backend's defaults. An entry only in the system file of libpq's
// compiled-in default directory is not seen here: the defaults apply to it.
struct ServiceEntry {
  bool found = false;
  std::map<std::string, std::string> values;  // keys in lower case
};
ServiceEntry LookUpService(const std::string& service);

// How long connecting may take, in milliseconds (0: no bound): the entry's
// connect_timeout (seconds), else PGCONNECT_TIMEOUT, else 5000 or the
// request bound when that is shorter.
int ConnectTimeoutMs(const ServiceEntry& entry);

// The deadline of a request started now; lock_wait: it may wait for the
// write lock (the busy timeout on top).
Clock::time_point RequestDeadline(bool lock_wait);

// The record-manager status of a failed statement (or of a lost
// connection: 95).
int32_t StatementStatus(const PGresult* r, PGconn* conn);

// The words by which a write whose answer comes later raises its refusal
// ("pelmarin refused 5 0": invalid input for an integer, SQLSTATE 22P02).
constexpr char kRefusedMarker[] = "pelmarin refused";
// The status of such a refusal, or 0 when r is none.
int32_t RefusalStatus(const PGresult* r);

enum class Wait { kOk, kTimeout, kLost };

class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects for a parsed name within the connect bound, in non-blocking
  // mode. Returns 0, or 95 with the failure noted (no such service, server
  // unreachable, authentication failed, no such database, server not
  // accepting connections, timeout).
  int32_t Open(const PostgresName& name);
  // Drops the connection (sends the termination message without waiting).
  void Close();
  bool open() const { return conn_ != nullptr; }
  PGconn* get() const { return conn_; }

  // Sends what libpq holds for the server, waiting at most until deadline.
  Wait Flush(Clock::time_point deadline);
  // The next result (null: the current query's results are complete),
  // waiting at most until deadline.
  Wait Next(Clock::time_point deadline, PGresult** r);
  // False when the server closed the connection or sent its end (looks
  // without waiting).
  bool StillOpen();

  // Notes a lost or timed-out connection as the thread's failure, drops the
  // connection and returns 95.
  // bound_ms: the bound that passed, for the message.
  int32_t Broken(Wait why, int bound_ms);
  // Notes a statement the server refused (r) or could not run, with the
  // status it gives.
  void NoteStatementError(const PGresult* r, int32_t status);

  // Outside pipeline mode: runs sql (one or more statements, text
  // parameters when nparams > 0, text results) and keeps the last result
  // in *out. Returns 0 or the status of the first failure (noted).
  int32_t Exec(const std::string& sql, int nparams, const char* const* values, Result* out,
               Clock::time_point deadline);

  // text without the passwords this connection knows of (its own, the
  // service entry's, PGPASSWORD's).
  std::string Scrub(const std::string& text) const;

 private:
  int32_t FailConnect(int cause, const std::string& message);

  PGconn* conn_ = nullptr;
  std::string service_password_;
};

}  // namespace pg
}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_POSTGRES_PG_CONNECTION_H_
