/*
 * pelmarin_recordmgr.h - the record manager and host services that the
 * Pelmarin library imports from the support library, and the file-definition
 * format of the Create operation.
 *
 * Data sets and record files. A record file's path is its data set's name
 * followed by the file's name: "data/DOCTORS2.DBF" is the record file
 * DOCTORS2.DBF of the data set "data/" (the part up to the last separator).
 * A data set that names a directory is one SQLite database in it, the file
 * PELMARIN.DB, holding every record file of the directory as a table; file
 * names compare ignoring ASCII case. Each record file stores
 * its own definition: the fixed record length and, per key, up to 8
 * segments (offset, length, type) and flags. Records of a key are ordered by
 * the key's segments one after the other (strings byte by byte, folded to
 * ASCII upper case for case-insensitive segments; integers by value), and
 * records with equal values (duplicates) in insertion order. A directory
 * that holds record files of the older format (one SQLite file per record
 * file, no PELMARIN.DB) gives 32 at open: move its data with the earlier
 * build's "pelmarin export" and this build's "pelmarin import".
 * Other spellings of the directory ("data/", "./data/", "data\" on Windows)
 * name the same data set: its files share one connection per process, and
 * its transaction.
 * A data set named "pg:SERVICE/", "pg:SERVICE/SCHEMA/" or by a
 * "postgresql://HOST/DATABASE/" URI is a schema on a PostgreSQL server
 * (its backend is a module loaded when such a data set is first named; see
 * support/postgres/pg_backend.h), with the same operations and statuses, 95
 * when the server cannot be reached and 96 when the module is missing.
 *
 * The database on disk. Its journal is chosen at every open from where the
 * directory lies now: on a local file system the WAL (PELMARIN.DB-wal and
 * -shm beside it; readers never wait for writers); on a network or FUSE
 * file system (NFS, SMB/CIFS, 9P, AFS, sshfs and the like; on Windows a UNC
 * path or a drive whose type is DRIVE_REMOTE) the rollback journal
 * (PELMARIN.DB-journal while a write commits): the WAL needs memory shared by
 * every process using the database, which processes on different machines
 * cannot share. There writers take turns through file locks and readers
 * wait for a commit in progress. A data set moved between the two keeps
 * working: an open on a share turns a WAL database to the rollback journal
 * (which needs every other process to have closed it: while one still has it
 * open in WAL mode, the open gives 85), and an open on a local disk turns it
 * back to the WAL unless processes use it from a share at that moment (it
 * then keeps the rollback journal, which is as safe, until a later open). An
 * open on a share says once per process and data set, in one notice line
 * (where notices go without a handler; not a failure report), which journal
 * it got. Writers take their turns in the order they asked, through the lock
 * file PELMARIN.DB-lock beside the database (there while a process has the
 * data set open for writing); the busy timeout bounds the wait for the turn
 * and for SQLite's lock together. The WAL is kept to about 4 MiB: it is
 * checkpointed after commits, and cut back once no reader needs its old
 * content (after a long read, a write that found the disk full, a close).
 * A path too long for SQLite (512 bytes) is opened through a short alias of
 * its directory where the platform has one (Linux: up to the system's 4096
 * bytes); where it has none (Windows: 260 characters) the open and Create
 * give 11.
 *
 * Transactions. Begin Transaction (19) takes the position block of any file
 * open in the data set and in the key number PELMARIN_TRANSACTION_WRITE
 * (the transaction writes: it takes the data set's write lock at once,
 * waiting up to the busy timeout, then 85) or PELMARIN_TRANSACTION_READ
 * (it reads only: one consistent snapshot of every file, no lock; a write
 * in it gives 41). The transaction spans every file this process opened in
 * the data set. Until End Transaction (20) no other process or thread sees
 * its changes (other threads' calls on the data set wait for its end, at
 * most the busy timeout, then 85); Abort Transaction (21), a crash or the
 * close of the data set's last file before End leaves none of them (a
 * transaction begun by pelmarin_support_begin keeps the data set open until
 * it ends). End and Abort may go through any file of the data set, or
 * through pelmarin_support_end and _abort. Misuse:
 * Begin inside a transaction gives 37, End or Abort without one 39, a Begin
 * key number other than 0 to 3 gives 6, Create inside one 41. A failure that
 * made the database roll the transaction back (disk full, I/O error, a lost
 * server) fails every later call in it with 36, nested levels included: a
 * nested Begin gives 36, End of a level 36 and Abort of one 0 (each closes
 * the level), End of the transaction 36, and its Abort 0. Inside a
 * transaction a walk (GetNext, GetPrevious along the key path) continues the
 * cursor of the read before it.
 *
 * Nested levels. Inside a transaction of this thread, Begin with
 * PELMARIN_TRANSACTION_NESTED_READ or _NESTED_WRITE opens a nested level (a
 * savepoint) instead of giving 37; levels nest as deep as needed, and End
 * and Abort act on the innermost one open: End merges it into the level
 * below (its changes become part of the transaction, still seen by nobody
 * else), Abort undoes what was done since its Begin. The transaction goes on
 * either way, and only the End of the transaction itself commits, every
 * level's changes at once. A NESTED_WRITE inside a read transaction or a
 * reading level gives 41, and so does a write inside a reading level. This
 * is how the Pelmarin library's calls join a transaction the host began (by
 * Begin on a file of the data set, or pelmarin_support_begin): each call is
 * one level, so a call that fails changes nothing and the host's
 * transaction goes on; End of the host's transaction commits them all, its
 * Abort or a crash leaves none. Other threads' calls on the data set,
 * the library's included, wait for the End meanwhile (at most the busy
 * timeout, then 85).
 *
 * Position blocks. OpenRecordFile sets up the caller's 128-byte position
 * block; every later RecordCall on the file passes it back. It refers to an
 * open handle of this process; a block that OpenRecordFile did not set up, or
 * one that was closed, gives status 3. One block must not be used by two
 * threads at the same moment (calls on it are serialized, not interleaved);
 * different blocks may be used from different threads at once (the files of
 * one data set share its connection, so their calls take turns). A child
 * made by fork() starts with no open files: the blocks it inherited give 3.
 *
 * Key table. OpenRecordFile writes one int32 per key of the file (never more
 * than PELMARIN_MAX_KEYS): bits 0-7 the key length in bytes, bits 8-15 the
 * number of segments, bits 16-23 the key flags (PELMARIN_KEY_DUPLICATES) and
 * bit 24 set when a segment is case-insensitive, bit 25 when the key is
 * autoincrement. RecordCall does not need the entry back; it is informational.
 *
 * Key buffers. A key value is the key's segments' bytes, as they stand in the
 * record, concatenated in segment order (integers little-endian); the key
 * length is the sum of the segment lengths. The key buffer may lie inside the
 * data buffer (a record buffer that holds the key looked for): a Get reads the
 * key buffer first, then writes the record into the data buffer and the
 * record's key value into the key buffer, in that order, so that the key
 * value is what the overlapping bytes hold afterwards. A key buffer inside
 * the data buffer whose key value would run past *data_length gives 21.
 *
 * Currency. A Get that succeeds makes its record current and its key number
 * the key path. Insert makes the new record current on the given key. A
 * failed call changes neither the currency nor the data buffer: after a Get
 * that gave 4 or 9, GetNext and GetPrevious go on from the record that was
 * current before it. After a Delete, GetNext and GetPrevious go on from where
 * the deleted record stood, while Update, Delete and GetPosition give 8 until
 * another record is made current.
 *
 * Missing pointers never crash: a null position block gives 3; a null data
 * buffer or data length where the operation uses them gives 22; a null key
 * buffer gives 21 for GetEqual and GetGreaterOrEqual, which read it, and is
 * skipped by the operations that only write it (Insert, Update, the other
 * Gets). Close and Delete use neither buffer.
 */
#ifndef PELMARIN_RECORDMGR_H
#define PELMARIN_RECORDMGR_H

#include <stddef.h>
#include <stdint.h>

#include "pelmarin_support.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file name of a directory's data-set database. */
#define PELMARIN_SQLITE_DATABASE "PELMARIN.DB"

/* ---- Statuses ------------------------------------------------------------ */
#define PELMARIN_STATUS_OK 0
#define PELMARIN_STATUS_INVALID_OPERATION 1
#define PELMARIN_STATUS_IO_ERROR 2
#define PELMARIN_STATUS_FILE_NOT_OPEN 3
#define PELMARIN_STATUS_KEY_NOT_FOUND 4
#define PELMARIN_STATUS_DUPLICATE_KEY 5
#define PELMARIN_STATUS_INVALID_KEY_NUMBER 6
#define PELMARIN_STATUS_DIFFERENT_KEY_NUMBER 7
#define PELMARIN_STATUS_INVALID_POSITIONING 8
#define PELMARIN_STATUS_END_OF_FILE 9
/* A data-set name that is not one (a malformed server name, one carrying a
 * password); pelmarin_support_begin and the property calls with NULL for the
 * data directory when none is set; a path longer than the platform's limit
 * (Windows: 260 characters, SQLite's and the library's; elsewhere the
 * system's). */
#define PELMARIN_STATUS_INVALID_FILE_NAME 11
/* Also: the data set's database is no longer the file at its path (deleted
 * or replaced while open): writes are refused with 12. */
#define PELMARIN_STATUS_FILE_NOT_FOUND 12
#define PELMARIN_STATUS_DISK_FULL 18
/* GetEqual or GetGreaterOrEqual without a key buffer. */
#define PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT 21
/* The data buffer or the data length is missing, or the length is too small
 * for the record (a Get), not the record length (Insert, Update), below 4
 * (GetPosition, GetDirect), or too small for the definition (Create). */
#define PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT 22
/* Create: the definition names no key or more than PELMARIN_MAX_KEYS keys. */
#define PELMARIN_STATUS_INVALID_KEY_COUNT 26
/* Create: a segment does not lie inside the record. */
#define PELMARIN_STATUS_INVALID_KEY_POSITION 27
/* Create: the record length is outside 1..PELMARIN_MAX_RECORD_LENGTH. */
#define PELMARIN_STATUS_INVALID_RECORD_LENGTH 28
/* Create: a key's segments are unusable (count, length, type, flags). */
#define PELMARIN_STATUS_INVALID_KEY_DEFINITION 29
/* Not a record file; for Create: not a file definition (magic, version). */
#define PELMARIN_STATUS_NOT_A_RECORD_FILE 30
/* Open: a record file of the older format (one SQLite file per record file,
 * no data-set database in the directory). */
#define PELMARIN_STATUS_OLDER_FORMAT 32
/* A transaction that the database rolled back by itself (after a disk-full
 * or I/O error): every later call in it fails, End included. */
#define PELMARIN_STATUS_TRANSACTION_ERROR 36
/* Begin Transaction inside a transaction of this thread. */
#define PELMARIN_STATUS_TRANSACTION_ACTIVE 37
/* End or Abort Transaction without a transaction of this thread. */
#define PELMARIN_STATUS_NO_TRANSACTION 39
/* A write inside a read-only transaction; Create inside a transaction. */
#define PELMARIN_STATUS_OPERATION_NOT_ALLOWED 41
#define PELMARIN_STATUS_INVALID_RECORD_ADDRESS 43
#define PELMARIN_STATUS_ACCESS_DENIED 46
#define PELMARIN_STATUS_FILE_EXISTS 59
#define PELMARIN_STATUS_CONFLICT 80
/* Another connection holds a lock the operation needs (SQLITE_LOCKED). */
#define PELMARIN_STATUS_RECORD_BUSY 84
/* Another process held the file's write lock past the busy timeout
 * (SQLITE_BUSY). */
#define PELMARIN_STATUS_FILE_BUSY 85
/* More record files open in this process than the handle table (4096) or
 * the process's file descriptors allow. */
#define PELMARIN_STATUS_HANDLE_TABLE_FULL 86
/* A data set on a database server: the server cannot be reached, the
 * connection to it was lost, or it gave no answer within the server timeout
 * (pelmarin_support_set_server_timeout_ms); an open transaction on it is
 * lost too. The next call connects again. pelmarin_support_last_error tells
 * why, with the server's or libpq's message. */
#define PELMARIN_STATUS_SERVER_UNAVAILABLE 95
/* A data set on a database server whose backend is not there: the
 * PostgreSQL backend is a module of its own (libpelmarin_pg.so.1 beside the
 * support library, from the package libpelmarin1-postgresql, which brings
 * libpq), and it is missing, cannot be loaded (libpq missing) or belongs to
 * another build; the Windows builds have none. Every call naming such a data
 * set gives it, and one notice per process (where notices go without a
 * handler; not a failure report) says what is missing and which package
 * provides it. */
#define PELMARIN_STATUS_MODULE_MISSING 96
/* A property name or value that is not one (see
 * pelmarin_support_get_property in pelmarin_support.h), or a property named
 * twice in one pelmarin_support_create_data_set. */
#define PELMARIN_STATUS_INVALID_PROPERTY 100

/* ---- Operations (RecordCall) --------------------------------------------- */
/* Key numbers of Begin Transaction. READ and WRITE begin a transaction and
 * give 37 inside one of this thread. NESTED_READ and NESTED_WRITE do the same
 * when this thread has none open on the data set; inside one they open a
 * nested level (a savepoint): End merges the level into the enclosing
 * transaction, Abort undoes what was done since the level began, and the
 * transaction goes on either way. NESTED_WRITE inside a read transaction
 * gives 41. The library begins every call with them, so that its calls join
 * a transaction the host opened (pelmarin_support_begin). On a data set on a
 * server, a NESTED_WRITE that begins a transaction takes the write lock with
 * the transaction's first operation instead of waiting for it at Begin; when
 * the lock cannot be had within the busy timeout, the transaction goes on
 * reading and its writes give 85, as a call does whose WRITE Begin gave 85.
 */
#define PELMARIN_TRANSACTION_READ 0
#define PELMARIN_TRANSACTION_WRITE 1
#define PELMARIN_TRANSACTION_NESTED_READ 2
#define PELMARIN_TRANSACTION_NESTED_WRITE 3

/* Size of a position block. */
#define PELMARIN_POSITION_BLOCK_SIZE 128

#define PELMARIN_OP_CLOSE 1
#define PELMARIN_OP_INSERT 2
#define PELMARIN_OP_UPDATE 3
#define PELMARIN_OP_DELETE 4
#define PELMARIN_OP_GET_EQUAL 5
#define PELMARIN_OP_GET_NEXT 6
#define PELMARIN_OP_GET_PREVIOUS 7
#define PELMARIN_OP_GET_GREATER_OR_EQUAL 9
#define PELMARIN_OP_GET_FIRST 12
#define PELMARIN_OP_GET_LAST 13
#define PELMARIN_OP_CREATE 14
/* Stat: the data buffer receives the file's definition as a
 * pelmarin_file_definition of PELMARIN_FILE_DEFINITION_SIZE(key_count) bytes
 * (*data_length at least that, else 22; set to it). */
#define PELMARIN_OP_STAT 15
#define PELMARIN_OP_BEGIN_TRANSACTION 19
#define PELMARIN_OP_END_TRANSACTION 20
#define PELMARIN_OP_ABORT_TRANSACTION 21
#define PELMARIN_OP_GET_POSITION 22
#define PELMARIN_OP_GET_DIRECT 23

/* ---- Marks of a write (pelmarin_support_expect) --------------------------- */
/*
 * A caller may tell, just before an Insert, Update or Delete, how it will use
 * the write's answer; RecordCall itself takes only the operation numbers
 * above (any other number gives 1, as an unknown operation). The mark holds
 * for the next call on the data set: when that call is an Insert, Update or
 * Delete through the same position block, the write takes it; any other
 * call drops it. Only the thread whose transaction is open on the data set
 * marks its writes (elsewhere a write is answered at once and the mark
 * changes nothing), and the end of the transaction drops a mark left. A
 * data set on a server uses the marks to save round trips; a directory data
 * set holds the writes marked to answer later and does them together, in
 * few statements, before any operation could see them and before the
 * transaction or its nested level ends. A caller that never marks gets
 * every write answered at once, as ever.
 */
/* The next Insert, Update or Delete on this block may answer later: the
 * caller needs the write's status only later, so that a data set on a server
 * may send the write without waiting for its answer. The write may then give
 * 0 at once; if it turns out refused, its status is given by the next
 * operation of the transaction that has to wait for the server, or by End
 * Transaction, and the transaction (or the nested level the write is in)
 * then fails as after any refused write. An Insert that an autoincrement key
 * numbers is answered at once. */
#define PELMARIN_EXPECT_LATER 1
/* The next Insert, Update or Delete on this block may take the commit along:
 * it is the last write of the caller's transaction (not of a nested level),
 * and when it succeeds the caller's next operation on the data set is End
 * Transaction, when it fails Abort. A data set on a server may then commit
 * with the write: the write gives its status as ever, and End gives the
 * commit's. Another operation between the two gives 1, and an Abort after
 * the write succeeded changes nothing and gives 1. Inside a nested level the
 * mark changes nothing. */
#define PELMARIN_EXPECT_LAST 2

/* ---- File definition (Create) -------------------------------------------- */
/*
 * Create (14): the data buffer holds a pelmarin_file_definition, *data_length
 * at least PELMARIN_FILE_DEFINITION_SIZE(key_count); the key buffer holds the
 * zero-terminated path of the new file; key number 0; the position block is
 * not used. The data set is created when missing (its database appears
 * complete or not at all); the file appears complete or not at all; an
 * existing file gives 59. All integers are little-endian, reserved fields
 * zero. pelmarin_support_create_record_files creates several files in one
 * transaction.
 */
#define PELMARIN_FILE_DEFINITION_MAGIC 0x4446504Du /* "MPFD" read little-endian */
#define PELMARIN_FILE_DEFINITION_VERSION 1
#define PELMARIN_MAX_KEYS 8
#define PELMARIN_MAX_SEGMENTS 8
#define PELMARIN_MAX_KEY_LENGTH 100
#define PELMARIN_MAX_RECORD_LENGTH 4096

/* Segment types. Integer segments are 1, 2, 4 or 8 bytes, little-endian. An
 * autoincrement segment (2, 4 or 8 bytes, unsigned) must be the only segment
 * of a unique key: a record inserted with 0 there gets a number above every
 * number the file has ever held in that key; another value is kept as given. */
#define PELMARIN_SEGMENT_STRING 0
#define PELMARIN_SEGMENT_SIGNED 1
#define PELMARIN_SEGMENT_UNSIGNED 2
#define PELMARIN_SEGMENT_AUTOINCREMENT 3

/* Segment flags: fold ASCII letters to upper case (string segments). */
#define PELMARIN_SEGMENT_CASE_INSENSITIVE 0x01
/* Key flags: several records may hold one value (else the key is unique). */
#define PELMARIN_KEY_DUPLICATES 0x01

typedef struct pelmarin_key_segment {
  uint16_t offset; /* in the record */
  uint16_t length;
  uint8_t type;  /* PELMARIN_SEGMENT_* */
  uint8_t flags; /* PELMARIN_SEGMENT_CASE_INSENSITIVE */
  uint16_t reserved;
} pelmarin_key_segment;

typedef struct pelmarin_key_definition {
  uint8_t segment_count; /* 1..PELMARIN_MAX_SEGMENTS */
  uint8_t flags;         /* PELMARIN_KEY_DUPLICATES */
  uint16_t reserved;
  pelmarin_key_segment segments[PELMARIN_MAX_SEGMENTS];
} pelmarin_key_definition;

typedef struct pelmarin_file_definition {
  uint32_t magic;         /* PELMARIN_FILE_DEFINITION_MAGIC */
  uint16_t version;       /* PELMARIN_FILE_DEFINITION_VERSION */
  uint16_t record_length; /* 1..PELMARIN_MAX_RECORD_LENGTH */
  uint16_t key_count;     /* 1..PELMARIN_MAX_KEYS */
  uint16_t reserved;
  pelmarin_key_definition keys[PELMARIN_MAX_KEYS]; /* key_count of them used */
} pelmarin_file_definition;

/* Bytes of a definition with key_count keys: the keys past key_count may be
 * left out of the buffer. */
#define PELMARIN_FILE_DEFINITION_SIZE(key_count) \
  (12u + (unsigned)(key_count) * (unsigned)sizeof(pelmarin_key_definition))

#if defined(__cplusplus)
static_assert(sizeof(pelmarin_key_segment) == 8, "segment layout");
static_assert(sizeof(pelmarin_key_definition) == 68, "key layout");
static_assert(sizeof(pelmarin_file_definition) == 556, "definition layout");
static_assert(offsetof(pelmarin_file_definition, keys) == 12, "definition layout");
#else
_Static_assert(sizeof(pelmarin_key_segment) == 8, "segment layout");
_Static_assert(sizeof(pelmarin_key_definition) == 68, "key layout");
_Static_assert(sizeof(pelmarin_file_definition) == 556, "definition layout");
_Static_assert(offsetof(pelmarin_file_definition, keys) == 12, "definition layout");
#endif

/* ---- Notice requests (PostNotice) ---------------------------------------- */
/*
 * PostNotice takes a 452-byte request: sender identity at 4..11 (all zero:
 * none), the payload reference at 16, payload_length (int16) at 20, which must
 * be 148. The payload is a 148-byte report block: kind (int16) at 0, source
 * (8 characters) at 2, code (int32) at 12, message (128 characters) at 20.
 *
 * How the request refers to the report block: the 4-byte field at 16 holds the
 * low 32 bits of the block's address. In a build with 64-bit addresses the
 * full address is stored, as a little-endian uint64, at offset 24 (inside the
 * otherwise zero bytes 22..43), and the low 32 bits at 16 must agree with it.
 * A 32-bit build uses the field at 16 alone. PostNotice returns 0 when the
 * notice was delivered, nonzero when the request was unusable (null, a
 * payload_length other than 148, no payload) or could not be delivered.
 */
#define PELMARIN_NOTICE_REQUEST_SIZE 452
#define PELMARIN_NOTICE_REPORT_SIZE 148
#define PELMARIN_NOTICE_PAYLOAD_OFFSET 16
#define PELMARIN_NOTICE_PAYLOAD_LENGTH_OFFSET 20
#define PELMARIN_NOTICE_PAYLOAD64_OFFSET 24

/* ---- The five functions, and the optional mark of a write ------------------ */

/* Runs one operation (PELMARIN_OP_*) on the file of position_block. */
PELMARIN_SUPPORT_API int32_t RecordCall(int32_t operation, void* position_block, void* data_buffer,
                                        uint16_t* data_length, void* key_buffer, int32_t key_number,
                                        int32_t key_table_entry);
/* Opens the record file at path (never creating or changing anything), sets
 * up the 128-byte position block and fills key_table (may be null). mode is
 * ignored. 12: no such data set or record file (nothing is created). The
 * files of one data set share one connection per process. A database whose
 * mode has no write bit, or that this process may not write, is opened for
 * reading: writes give 46. Where the directory cannot be written either (so
 * SQLite cannot create the -shm companion) and there is no unmerged WAL
 * content, it is read as an unchanging file. A read-only open in a directory
 * that can be written may leave SQLite's empty -wal and -shm companions
 * behind; the database itself is never changed by an open, reads and a
 * close. */
PELMARIN_SUPPORT_API int32_t OpenRecordFile(int32_t* key_table, const char* path, int32_t mode,
                                            void* position_block);
/* The data directory ending in '/', or null; the string stays valid until the
 * directory is set again. */
PELMARIN_SUPPORT_API const char* DataDirectory(void);
/* The 8-byte sender identity (followed by a zero byte), or null. */
PELMARIN_SUPPORT_API const char* SenderIdentity(void);
PELMARIN_SUPPORT_API int32_t PostNotice(void* request);

/* Marks the next Insert, Update or Delete on the file of position_block
 * (PELMARIN_EXPECT_LATER: it may answer later; PELMARIN_EXPECT_LAST: it may
 * take the commit along; 0: no mark), as described above. Optional: a caller
 * finds it at run time (the Pelmarin library through a weak reference, on
 * Windows through GetProcAddress on the DLL that holds RecordCall) and
 * writes plainly where it is missing. The Pelmarin library also takes its
 * presence as the sign of a support library with Stat and transactions:
 * beside one without it, the library makes only the record operations
 * (1 to 7, 9, 12, 13, 22, 23), and no call of it is a transaction. Returns
 * 0, 3 for a block that is not
 * open, 1 for another how (the mark left before is dropped all the same). */
PELMARIN_SUPPORT_API int32_t pelmarin_support_expect(void* position_block, int32_t how);

/* Creates the data set (when missing) and in it the count record files
 * names[i] (file names, no directory) with definitions[i], in one
 * transaction: all appear or none. data_set is the name as in a path
 * ("data/"). Returns 0, 59 when one of the names exists already (nothing is
 * created), 41 inside a transaction of this thread on the data set, 1 for a
 * missing argument or a count outside 1..64, or the status of the failure. */
PELMARIN_SUPPORT_API int32_t
pelmarin_support_create_record_files(const char* data_set, int32_t count, const char* const* names,
                                     const pelmarin_file_definition* const* definitions);

/* As pelmarin_support_create_record_files, and records the property_count
 * properties property_names[i] = property_values[i] (see
 * pelmarin_support_get_property) with them in the same transaction: the
 * files and the properties appear together or not at all. In an existing
 * data set the properties replace the values recorded under their names.
 * data_set as for pelmarin_support_begin (NULL: the data directory; a
 * separator is appended when missing). property_count 0 to 256 (the arrays
 * may then be NULL when it is 0); a name or value that is not one, or a name
 * given twice, gives 100 and creates nothing. */
PELMARIN_SUPPORT_API int32_t pelmarin_support_create_data_set(
    const char* data_set, int32_t count, const char* const* names,
    const pelmarin_file_definition* const* definitions, int32_t property_count,
    const char* const* property_names, const char* const* property_values);

#ifdef __cplusplus
}
#endif

#endif /* PELMARIN_RECORDMGR_H */
