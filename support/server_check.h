// The catalog checks of a data set on a database server, for
// `pelmarin check`: what the server keeps beside the records (the indexes
// of the keys, the counters of the autoincrement keys) and what the record
// manager would not report (duplicates in a unique key once its index is
// gone, records of the wrong length), and the record count of each file.
//
// A seam of the support library for its own command, not part of its public
// interface: the command reaches the server's catalog only through it (it
// has no connection of its own, and no dependency on libpq).
#ifndef PELMARIN_SUPPORT_SERVER_CHECK_H_
#define PELMARIN_SUPPORT_SERVER_CHECK_H_

#include <stdint.h>

#include "pelmarin_support.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One finding about a record file. */
typedef struct pelmarin_server_finding {
  const char* kind;         /* "index", "unique_key", "counter", "record_length", "table" */
  int of_records;           /* 1: count records, at positions; 0: the file itself */
  const char* what;         /* "key 1 has no index", "share a value of unique key 0" */
  const char* detail;       /* "" or more ("counter 3, highest number in use 9") */
  int64_t count;            /* how many records (of_records) */
  const int64_t* positions; /* the first few of them, in position order */
  int32_t position_count;
} pelmarin_server_finding;

/* What was found about one record file. */
typedef struct pelmarin_server_file {
  const char* name;
  int32_t status;  /* 0: checked; 12: the data set has no such record file */
  int64_t records; /* the record count; -1 when not checked */
  int32_t finding_count;
  const pelmarin_server_finding* findings;
} pelmarin_server_file;

typedef void (*pelmarin_server_file_visitor)(const pelmarin_server_file* file, void* context);

/* Checks the record files names[0..count) of the server data set data_set
 * ("pg:SERVICE/...") in one read-only snapshot and calls visit once per
 * file, in the order given. Changes nothing. Returns 0, or the status that
 * kept the check from running (11 not a server data set's name, 12 no such
 * data set, 95 the server cannot be reached: pelmarin_support_last_error
 * tells why; 96 the backend's module is missing). */
PELMARIN_SUPPORT_API int32_t pelmarin_support_check_server_files(const char* data_set,
                                                                 int32_t count,
                                                                 const char* const* names,
                                                                 pelmarin_server_file_visitor visit,
                                                                 void* context);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace pelmarin_support {

struct ServerFinding {
  std::string kind;
  bool of_records = false;
  std::string what;
  std::string detail;
  int64_t count = 0;
  std::vector<int64_t> positions;
};

struct ServerFileCheck {
  std::string name;
  int32_t status = 0;
  int64_t records = -1;
  std::vector<ServerFinding> findings;
};

// The checks of the server's backend (backends.cc): 0 with one entry per
// name, or a status (11 for a name of no server data set, 96 without the
// backend's module).
int32_t CheckServerFiles(const std::string& data_set, const std::vector<std::string>& names,
                         std::vector<ServerFileCheck>* out);

// The PostgreSQL backend's checks (in its module).
int32_t CheckPostgresFiles(const std::string& data_set, const std::vector<std::string>& names,
                           std::vector<ServerFileCheck>* out);

}  // namespace pelmarin_support
#endif

#endif  // PELMARIN_SUPPORT_SERVER_CHECK_H_
