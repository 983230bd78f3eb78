/*
 * pelmarin_support.h - the host support library: a keyed record manager on
 * SQLite and the host services (data directory, sender identity, notices).
 *
 * The record manager (RecordCall, OpenRecordFile) and the three services
 * (DataDirectory, SenderIdentity, PostNotice) are the functions the Pelmarin
 * library imports; they are declared in pelmarin_recordmgr.h. This header
 * declares the configuration API through which a host sets what those
 * services return. Every function here is thread-safe and may be called at
 * any time; C and C++ can use it.
 */
#ifndef PELMARIN_SUPPORT_H
#define PELMARIN_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(PELMARIN_SUPPORT_BUILDING)
#define PELMARIN_SUPPORT_API __declspec(dllexport)
#else
#define PELMARIN_SUPPORT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define PELMARIN_SUPPORT_API __attribute__((visibility("default")))
#else
#define PELMARIN_SUPPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the data directory that DataDirectory() returns (a separator is
 * appended when missing). NULL or "" clears it, so that PELMARIN_DATA_DIR
 * applies again; an empty PELMARIN_DATA_DIR counts as unset, and with neither
 * DataDirectory() returns NULL. Returns 0, or -1 when the directory is too
 * long (4096 bytes). */
PELMARIN_SUPPORT_API int pelmarin_support_set_data_directory(const char* directory);

/* Sets the sender identity that SenderIdentity() returns: its first 8
 * characters, filled with spaces ("" gives 8 spaces). NULL clears it, so that
 * PELMARIN_SENDER (first 8 characters, space-filled; empty counts as unset)
 * and then the program's name (likewise) apply again. Returns 0. */
PELMARIN_SUPPORT_API int pelmarin_support_set_sender(const char* sender);

/* A notice posted by the library, decoded. */
typedef struct pelmarin_notice {
  int has_sender;               /* 0 when the request carried no sender identity */
  char sender[9];               /* the 8 identity bytes and a terminating zero */
  int16_t kind;                 /* 5 for a failure report */
  char source[9];               /* the 8-byte source name, zero-terminated */
  int32_t code;                 /* signed; (status + 40000) with bit 31 set */
  char message[129];            /* the message without its trailing spaces */
  const unsigned char* request; /* the 452-byte request as posted */
  const unsigned char* report;  /* the 148-byte report block it refers to */
  /* The detail of the database-server failure behind the notice, as
   * pelmarin_support_last_error gives it ("authentication failed: ..."), or
   * NULL when there is none. Valid during the handler's call. */
  const char* detail;
} pelmarin_notice;

/* Called once for every posted notice, on the posting thread, while the
 * library may hold its own locks: it must return quickly and must not call
 * the Pelmarin library. */
typedef void (*pelmarin_notice_handler)(const pelmarin_notice* notice, void* context);

/* Registers the handler that receives notices (NULL removes it). Without a
 * handler, notices are appended to the file named by PELMARIN_NOTICE_LOG
 * (created if missing), one JSON object per line written with one write():
 *   {"sender": "HOST    ", "kind": 5, "source": "Pelmarin",
 *    "code": -2147443643, "message": "AREA.DBF"}
 * sender is null when the request carried none; code is the signed 32-bit
 * value; message is without its trailing spaces; the strings stop at a zero
 * byte. A notice with a detail (see pelmarin_notice) ends with a member
 * "detail": "connection lost: ...". In the strings, '"' and '\' are escaped
 * with a backslash, tab, line feed and carriage return as \t \n \r, every
 * other byte below 0x20 and every byte from 0x7F up as \u00XX (the byte read
 * as Latin-1), so each line is valid ASCII JSON whatever the fields hold. A
 * log that cannot be opened at once (a FIFO without reader, a missing
 * directory) or written is not waited for: the notice goes to standard error
 * instead. Without a log, the notice is written as one line to standard
 * error, control characters shown as \xNN (and the detail, when there is
 * one, in parentheses at its end).
 * Returns 0. */
PELMARIN_SUPPORT_API int pelmarin_support_set_notice_handler(pelmarin_notice_handler handler,
                                                             void* context);

/* Durability of writes. 1 (the default, also set by PELMARIN_SYNC=full): a
 * write that returned 0 survives a crash of the process and a loss of power;
 * each commit waits for the disk. 0 (PELMARIN_SYNC=normal): it survives a
 * crash of the process, but a loss of power may undo the writes since the
 * last checkpoint; commits do not wait for the disk. The cost is one flush
 * of the disk per commit: a library call that writes a record takes some
 * tenths of a millisecond on an SSD with 1 (about 0.3 ms against 0.12 ms
 * with 0, measured by bench/calls_bench), several milliseconds on a
 * rotating disk. Applies to files opened afterwards. Returns 0, or -1 for
 * another value. */
PELMARIN_SUPPORT_API int pelmarin_support_set_full_sync(int full);

/* How long a writer waits for its turn and another process's lock before it
 * gives up with status 85 (default 5000 ms; PELMARIN_BUSY_TIMEOUT_MS).
 * Writers are served in the order they asked. Applies to files opened
 * afterwards. Returns 0, or -1 for a negative value. */
PELMARIN_SUPPORT_API int pelmarin_support_set_busy_timeout_ms(int milliseconds);

/* ---- Database servers ------------------------------------------------------- */
/* How long one request to a database server may take before the call gives
 * up with status 95 (default 30000 ms; PELMARIN_SERVER_TIMEOUT_MS): the
 * connection is then dropped, and the next call connects again. A request
 * that waits for the write lock may take the busy timeout on top. Connecting
 * is bounded by the service entry's connect_timeout (or PGCONNECT_TIMEOUT),
 * else by 5000 ms or this bound when it is shorter. Applies to requests made
 * afterwards. Returns 0, or -1 for a value below 1. */
PELMARIN_SUPPORT_API int pelmarin_support_set_server_timeout_ms(int milliseconds);

/* Causes of a database-server failure (pelmarin_support_last_error). */
#define PELMARIN_SERVER_ERROR_NONE 0
#define PELMARIN_SERVER_ERROR_NO_SERVICE 1     /* no such service in the service files */
#define PELMARIN_SERVER_ERROR_UNREACHABLE 2    /* no such host, refused, no server there */
#define PELMARIN_SERVER_ERROR_AUTHENTICATION 3 /* wrong password, role or pg_hba.conf entry */
#define PELMARIN_SERVER_ERROR_NO_DATABASE 4    /* the database does not exist */
#define PELMARIN_SERVER_ERROR_NOT_ACCEPTING 5  /* shutting down, starting up, in recovery */
#define PELMARIN_SERVER_ERROR_TIMEOUT 6        /* no answer within the bound */
#define PELMARIN_SERVER_ERROR_CONNECTION_LOST 7
#define PELMARIN_SERVER_ERROR_STATEMENT 8 /* the server refused a statement */

/* The last failure of a database server met by this thread: returns its
 * cause (PELMARIN_SERVER_ERROR_NONE when there is none) and copies its
 * detail, zero-terminated and cut to size bytes, into buffer (when not
 * NULL): the cause in words, then the server's or libpq's message, as in
 * "authentication failed: connection to server ... failed: FATAL:  password
 * authentication failed for user ...". A request of the thread that
 * reaches the server clears it. Never holds a password. */
PELMARIN_SUPPORT_API int pelmarin_support_last_error(char* buffer, size_t size);

/* ---- Host transactions ---------------------------------------------------- */
/* A thread may make several calls of the Pelmarin library one unit, such as
 * a new location and the area links that name it: between
 * pelmarin_support_begin and pelmarin_support_end the library's calls on the
 * data set join the thread's transaction, each as a nested level (see
 * "Nested levels" in pelmarin_recordmgr.h). A call that fails (result 3)
 * changes nothing and the transaction goes on; end commits every call at
 * once; abort, or a crash of the process, leaves none. Until end no other
 * process or thread sees any of it.
 *
 * data_set names the data set as a path does ("data/", "pg:practice/"),
 * and must be the name under which the library opened its files: NULL
 * means the data directory (DataDirectory()), which is what the library
 * uses; a separator is appended when missing, "" is the current directory.
 * begin opens the data set when no file of it is open yet and keeps it open
 * until the transaction ends. write: nonzero takes the data set's write lock
 * at once (waiting up to the busy timeout, then 85); 0 reads one snapshot of
 * every file, and a library call that would write fails (3, its report
 * carrying 41).
 *
 * The transaction is the one Begin Transaction (19) opens: RecordCall's End
 * and Abort end it too, and these end one begun by RecordCall. Each returns
 * a record-manager status: 0; begin: 37 when the thread has a transaction
 * open on the data set, 12 when the data set does not exist, 11 for NULL
 * without a data directory, 85, 46; end and abort: 39 when the thread has
 * none open on it. When the database rolled the transaction back by itself
 * (an I/O error, a lost server), the library's later calls in it fail with
 * 3, end gives 36 and abort 0.
 *
 * While a thread keeps a transaction open, the other threads' calls on the
 * data set wait for it to end: the library's calls too (at most the busy
 * timeout, then they fail with 3 and status 85), and as the library runs
 * one call at a time, a thread waiting so holds up the library for every
 * thread. Keep host transactions short. */
PELMARIN_SUPPORT_API int32_t pelmarin_support_begin(const char* data_set, int write);
PELMARIN_SUPPORT_API int32_t pelmarin_support_end(const char* data_set);
PELMARIN_SUPPORT_API int32_t pelmarin_support_abort(const char* data_set);

/* ---- Data-set properties ----------------------------------------------------- */
/* Small named texts kept with a data set; "encoding" is its text encoding.
 * data_set as for pelmarin_support_begin (the data set is opened for the
 * call when no file of it is open). Names are 1 to 64 bytes of ASCII
 * letters, digits, '_', '.' and '-', compared byte for byte; values are
 * UTF-8 text of at most 1024 bytes. A name or value that is not one gives
 * 100 (PELMARIN_STATUS_INVALID_PROPERTY).
 *
 * get: 0 with the value copied, zero-terminated, into value; 4 when the data
 * set records no such property (a data set made by a build before
 * properties records none); 22 when value is NULL or size is too small for
 * the value and its zero byte (1025 bytes always suffice), value then
 * holding "" when size is not 0.
 * set: records the property or replaces its value: a write of its own, or
 * inside the calling thread's transaction on the data set part of it (41 in
 * a read transaction); 46 when the data set may only be read.
 * Each returns a record-manager status, such as 12 when the data set does
 * not exist or 85 when another thread's transaction or another process's
 * write lock is held past the busy timeout. */
PELMARIN_SUPPORT_API int32_t pelmarin_support_get_property(const char* data_set, const char* name,
                                                           char* value, size_t size);
PELMARIN_SUPPORT_API int32_t pelmarin_support_set_property(const char* data_set, const char* name,
                                                           const char* value);

/* ---- Words and version --------------------------------------------------------- */
/* The words for a record-manager status ("access denied") and for a result
 * code of the library ("not found"); never NULL. */
PELMARIN_SUPPORT_API const char* pelmarin_support_status_text(int32_t status);
PELMARIN_SUPPORT_API const char* pelmarin_support_result_text(int32_t result);
/* The version of the support library as loaded ("1.0.0"). */
PELMARIN_SUPPORT_API const char* pelmarin_support_version(void);

#ifdef __cplusplus
}
#endif

#endif /* PELMARIN_SUPPORT_H */
