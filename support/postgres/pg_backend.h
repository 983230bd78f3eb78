// The record manager's PostgreSQL backend: a data set is one schema of a
// PostgreSQL database, reached through libpq.
//
// Data-set names (each ends in '/'; the record file's name follows):
//   pg:SERVICE/            the libpq service SERVICE (host, port, database,
//                          user in pg_service.conf, the password in
//                          .pgpass), schema "pelmarin"
//   pg:SERVICE/SCHEMA/     the same, schema SCHEMA
//   postgresql://[USER@]HOST[:PORT]/DATABASE/[SCHEMA/]
//                          a short connection URI (also "postgres://"),
//                          checked with libpq's own parser: host, port,
//                          database and user only; no password and no
//                          "?parameters": those belong in the service file
//                          and .pgpass
// SERVICE is a plain identifier (letters, digits, '_') that may go on with
// '.' and '-' but never holds "..". SCHEMA is letters, digits and '_' (at
// most 63), and not one the server keeps or shares: public,
// information_schema, pg_* (in any letter case). Anything else gives 11.
//
// Schema layout:
//   record_files   name (upper case), id, format_version, record_length,
//                  key_count
//   key_segments   (file_id, key_no, segment_no): offset, length, type,
//                  flags (bit 0x100: the key allows duplicates)
//   counters       (file_id, key_no): the highest autoincrement number the
//                  key ever held
//   insertion_seq  the data set's insertion sequence (duplicates' order)
//   properties     name (text, primary key), value (bytea): the data set's
//                  properties; a data set made before them has no such
//                  table until the first SetProperty makes it
//   records_<id>   pos (never reused), ver (the conflict check), data, and
//                  per key i: k<i> (bytea, memcmp-ordered, which is how
//                  PostgreSQL orders bytea) and s<i> (bigint), with an index
//                  per key: records_<id>_key<i> on k<i> (unique) or on
//                  (k<i>, s<i>)
// Writers serialize on a transaction-scoped advisory lock of the data set
// (taken with the write, at Begin of a write transaction, or with the first
// request of one begun by BeginLockingLater: tried there without waiting
// when that request only reads, and waited for once another writer is seen
// to hold it), bounded by lock_timeout = the busy timeout, then 85 (a
// transaction begun by BeginLockingLater then goes on reading, and its
// writes give 85); readers never wait for writers.
// Writes whose answer may come later (Table::*Later) are sent without
// waiting, in refusal-raising forms of the statements, so that nothing sent
// after a refused one (a COMMIT included) runs; their answers are read with
// the next request. The last write of a transaction (EndWithWrite) is sent
// with the COMMIT.
// Nested levels (DataSet::BeginNested) are savepoints: End releases one,
// Abort rolls back to it and releases it; a statement the server refuses
// inside a level fails that level only (its later calls give 36 until it is
// ended or aborted, which undoes it), where elsewhere it ends the whole
// transaction.
//
// Time bounds. No wait on the server is unbounded:
//   connecting     the service entry's connect_timeout (or PGCONNECT_TIMEOUT),
//                  else 5 s or the request bound when that is shorter; a
//                  connect of this thread that timed out makes its connects
//                  to the same server fail at once for 250 ms (the opening
//                  of several files waits once)
//   each request   the server timeout (pelmarin_support_set_server_timeout_ms,
//                  PELMARIN_SERVER_TIMEOUT_MS; default 30 s), plus the busy
//                  timeout for a request that waits for the write lock;
//                  past it the call gives 95 and the connection is dropped
//                  (the server stops the dropped connection's work when it
//                  notices, within a second on servers from 14 on), and
//                  the next call connects again
//   TCP            keepalives (idle 30 s, every 10 s, 3 probes) and
//                  tcp_user_timeout = the server timeout, unless the
//                  service entry sets its own
// Names are resolved by libpq before the bound applies (a host name's DNS
// lookup is not bounded by it).
//
// Failures. A failed statement never reads as "no row", and a read never
// delivers part of a result: a lost connection or a request past its bound
// gives 95, a statement the server refuses the status of its SQLSTATE, and
// either ends an open transaction (TransactionAlive() false). Each failure
// is noted as the thread's last server failure (server_error.h) with its
// cause and libpq's or the server's message, from which passwords are
// removed (the connection's own, the service entry's, PGPASSWORD's).
#ifndef PELMARIN_SUPPORT_POSTGRES_PG_BACKEND_H_
#define PELMARIN_SUPPORT_POSTGRES_PG_BACKEND_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "backend.h"

namespace pelmarin_support {

struct PostgresName {
  std::string service;  // set for "pg:" names
  std::string uri;      // set for URIs: the URI without the schema part
  std::string schema;
};

// Parses a data-set name. Returns 0 or 11.
int32_t ParsePostgresName(const std::string& name, PostgresName* out);

// OpenDataSet and CreateRecordFiles for PostgreSQL names (the properties
// are recorded in the creation's transaction).
int32_t OpenPostgresDataSet(const std::string& name, std::unique_ptr<DataSet>* out);
int32_t CreatePostgresRecordFiles(const std::string& name, const std::string* names,
                                  const FileDef* defs, int count,
                                  const std::vector<Property>& properties = {});

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_POSTGRES_PG_BACKEND_H_
