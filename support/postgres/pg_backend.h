// The record manager's PostgreSQL backend: a data set is one schema of a
// PostgreSQL database, reached through libpq.
//
// Data-set names (each ends in '/'; the record file's name follows):
//   pg:SERVICE/            the libpq service SERVICE (host, port, database,
//                          user in pg_service.conf, the password in
//                          .pgpass), schema "pelmarin"
//   pg:SERVICE/SCHEMA/     the same, schema SCHEMA
//   postgresql://[USER@]HOST[:PORT]/DATABASE/[SCHEMA/]
//                          a short connection URI (also "postgres://"); no
//                          password and no "?parameters": those belong in
//                          the service file and .pgpass
// SERVICE is letters, digits, '_', '.', '-'; SCHEMA is letters, digits and
// '_' (at most 63, not starting with "pg_"). A malformed name, or one that
// carries a password, gives 11.
//
// Schema layout:
//   record_files   name (upper case), id, format_version, record_length,
//                  key_count
//   key_segments   (file_id, key_no, segment_no): offset, length, type,
//                  flags (bit 0x100: the key allows duplicates)
//   counters       (file_id, key_no): the highest autoincrement number the
//                  key ever held
//   insertion_seq  the data set's insertion sequence (duplicates' order)
//   records_<id>   pos (never reused), ver (the conflict check), data, and
//                  per key i: k<i> (bytea, memcmp-ordered, which is how
//                  PostgreSQL orders bytea) and s<i> (bigint)
// Writers serialize on a transaction-scoped advisory lock of the data set
// (taken with the write, or at Begin of a write transaction), bounded by
// lock_timeout = the busy timeout; readers never wait for writers.
#ifndef PELMARIN_SUPPORT_POSTGRES_PG_BACKEND_H_
#define PELMARIN_SUPPORT_POSTGRES_PG_BACKEND_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "backend.h"

namespace pelmarin_support {

// True when name selects the PostgreSQL backend ("pg:", "postgresql://",
// "postgres://"), well-formed or not.
bool IsPostgresName(const std::string& name);

struct PostgresName {
  std::string service;  // set for "pg:" names
  std::string uri;      // set for URIs: the URI without the schema part
  std::string schema;
};

// Parses a data-set name. Returns 0 or 11.
int32_t ParsePostgresName(const std::string& name, PostgresName* out);

// OpenDataSet and CreateRecordFiles for PostgreSQL names.
int32_t OpenPostgresDataSet(const std::string& name, std::unique_ptr<DataSet>* out);
int32_t CreatePostgresRecordFiles(const std::string& name, const std::string* names,
                                  const FileDef* defs, int count,
                                  const std::vector<Property>& properties = {});

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_POSTGRES_PG_BACKEND_H_
