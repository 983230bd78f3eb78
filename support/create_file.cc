// The Create operation: writes a new record file under a temporary name in
// the target directory and links it into place, so that the file appears
// complete or not at all, and never replaces an existing one.
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "file_definition.h"
#include "pelmarin_recordmgr.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

// Masking with 0xFF reduces an extended result code to its primary code, so SQLITE_BUSY_SNAPSHOT
// (517, 0x205) becomes 5, SQLITE_BUSY. Codes without a case of their own end as an I/O error.
int32_t SqliteToStatus(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_FULL:
      return PELMARIN_STATUS_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return PELMARIN_STATUS_ACCESS_DENIED;
    case SQLITE_BUSY:
      return PELMARIN_STATUS_FILE_BUSY;
    default:
      return PELMARIN_STATUS_IO_ERROR;
  }
}

// Results are ignored on purpose: the side files exist only if SQLite left them behind, and a name
// that is already gone is no failure here.
void RemoveTemporary(const std::string& temp) {
  unlink(temp.c_str());
  unlink((temp + "-wal").c_str());
  unlink((temp + "-shm").c_str());
  unlink((temp + "-journal").c_str());
}

// Builds the whole schema as one string for sqlite3_exec. The records table gets two columns per
// key, so two keys give k0, s0, k1 and s1, and one index per key named after its number.
std::string CreateSchemaSql(const FileDef& def) {
  std::string sql =
      "CREATE TABLE definition (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "format_version INTEGER NOT NULL, record_length INTEGER NOT NULL, "
      "key_count INTEGER NOT NULL);"
      "CREATE TABLE key_segment (key_no INTEGER NOT NULL, segment_no INTEGER NOT NULL, "
      "offset INTEGER NOT NULL, length INTEGER NOT NULL, type INTEGER NOT NULL, "
      "flags INTEGER NOT NULL, PRIMARY KEY (key_no, segment_no)) WITHOUT ROWID;"
      "CREATE TABLE counter (key_no INTEGER PRIMARY KEY, last INTEGER NOT NULL);"
      "CREATE TABLE records (pos INTEGER PRIMARY KEY AUTOINCREMENT, ver INTEGER NOT NULL, "
      "data BLOB NOT NULL";
  for (int i = 0; i < def.key_count; ++i) {
    const std::string n = std::to_string(i);
    sql += ", k" + n + " BLOB NOT NULL, s" + n + " INTEGER NOT NULL";
  }
  sql += ");";
  for (int i = 0; i < def.key_count; ++i) {
    const std::string n = std::to_string(i);
    // With duplicates allowed the index is not unique, and s orders the records that share a key
    // value.
    if (def.keys[i].duplicates) {
      sql += "CREATE INDEX records_key" + n + " ON records (k" + n + ", s" + n + ");";
    } else {
      // The unique index makes SQLite itself refuse a second record with the same key value.
      sql += "CREATE UNIQUE INDEX records_key" + n + " ON records (k" + n + ");";
    }
  }
  // Row -1 cannot clash with a key's row, because key numbers start at 0.
  sql += "INSERT INTO counter (key_no, last) VALUES (-1, 0);";
  return sql;
}

// Fills the new database at path. Returns 0 or a status.
int32_t WriteDatabase(const std::string& path, const FileDef& def) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already exist. CreateRecordFile has made it empty,
  // and SQLite takes a zero-length file as a new database.
  int rc = sqlite3_open_v2(SqliteFileName(path.c_str()).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a connection, which has to be closed; closing a null one
    // does nothing.
    sqlite3_close_v2(db);
    return SqliteToStatus(rc);
  }
  // These run before BEGIN because the journal mode cannot be changed to WAL inside a transaction.
  const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;";
  rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    // The transaction opened here covers the schema and all rows below, up to the COMMIT. After an
    // error rc skips the remaining steps, and closing the connection rolls back.
    rc = sqlite3_exec(db, ("BEGIN IMMEDIATE;" + CreateSchemaSql(def)).c_str(), nullptr, nullptr,
                      nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db,
                            "INSERT INTO definition (id, format_version, record_length, "
                            "key_count) VALUES (1, ?1, ?2, ?3)",
                            -1, &stmt, nullptr);
  }
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(stmt, 1, kFormatVersion);
    sqlite3_bind_int(stmt, 2, def.record_length);
    sqlite3_bind_int(stmt, 3, def.key_count);
    rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  }
  // Reached on failure too; finalizing a null statement does nothing, so no check is needed.
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db,
                            "INSERT INTO key_segment (key_no, segment_no, offset, length, type, "
                            "flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                            -1, &stmt, nullptr);
  }
  // One row per segment, numbered from 0 in both columns. Testing rc in both loop conditions stops
  // at the first failed insert and keeps its code.
  for (int k = 0; rc == SQLITE_OK && k < def.key_count; ++k) {
    const KeyDef& key = def.keys[k];
    for (int s = 0; rc == SQLITE_OK && s < key.segment_count; ++s) {
      const Segment& seg = key.segments[s];
      sqlite3_bind_int(stmt, 1, k);
      sqlite3_bind_int(stmt, 2, s);
      sqlite3_bind_int(stmt, 3, seg.offset);
      sqlite3_bind_int(stmt, 4, seg.length);
      sqlite3_bind_int(stmt, 5, seg.type);
      // The duplicates setting belongs to the key, but the table has rows only for segments, so
      // each segment row of the key carries the flag.
      sqlite3_bind_int(stmt, 6, seg.flags | (key.duplicates ? kStoredDuplicatesFlag : 0));
      rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
      // A stepped statement must be reset before it can be bound and run again.
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db, "INSERT INTO counter (key_no, last) VALUES (?1, 0)", -1, &stmt,
                            nullptr);
  }
  for (int k = 0; rc == SQLITE_OK && k < def.key_count; ++k) {
    // Only autoincrement keys get a counter row, which starts at 0.
    if (!def.keys[k].autoincrement) continue;
    sqlite3_bind_int(stmt, 1, k);
    rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  // Both statements are finalized by now, so nothing holds up the commit or the close.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // Closing the last connection checkpoints the WAL into the file and removes
  // the -wal and -shm files.
  int close_rc = sqlite3_close(db);
  // A close error counts only if everything before it worked, so the first cause is the one
  // reported.
  if (rc == SQLITE_OK && close_rc != SQLITE_OK) rc = close_rc;
  return rc == SQLITE_OK ? PELMARIN_STATUS_OK : SqliteToStatus(rc);
}

// Flushes the directory holding path, since syncing a file does not by itself make its name
// durable. "a/b" gives "a", "b" gives "." and "/b" gives "/". Failures are not reported.
void SyncDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

// Checks the arguments and the definition before touching the file system, so a refused definition
// leaves no file behind. key_buffer is read as a zero-terminated path.
int32_t CreateRecordFile(const void* data_buffer, const uint16_t* data_length,
                         const void* key_buffer, int32_t key_number) {
  if (data_buffer == nullptr || data_length == nullptr) {
    return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
  }
  if (key_buffer == nullptr) return PELMARIN_STATUS_FILE_NOT_FOUND;
  FileDef def;
  int32_t status =
      ParseDefinition(static_cast<const unsigned char*>(data_buffer), *data_length, &def);
  if (status != PELMARIN_STATUS_OK) return status;
  const std::string path(static_cast<const char*>(key_buffer));
  if (path.empty()) return PELMARIN_STATUS_FILE_NOT_FOUND;
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as an existing file. This
  // is an early answer; link() below decides again.
  if (lstat(path.c_str(), &st) == 0) return PELMARIN_STATUS_FILE_EXISTS;
  // Only a missing file lets the creation go on; an unreadable directory, for instance, ends here.
  if (errno != ENOENT) return ErrnoStatus(errno);

  // A fresh temporary name; O_EXCL with mode 0666 so that the umask applies
  // as for any new file.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  // The process id separates processes and the counter separates calls within one. With path
  // "a.dat" and process 4711 the first name is "a.dat.create-4711-0". A name left over from
  // earlier gives EEXIST and moves on to the next number. The name shares the target's directory,
  // as link() and rename() do not work across file systems.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".create-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return ErrnoStatus(errno);
  }
  if (fd < 0) return PELMARIN_STATUS_IO_ERROR;
  // Closed before SQLite opens the file: closing any descriptor of a file drops the process's
  // POSIX locks on it, including SQLite's.
  close(fd);
  status = WriteDatabase(temp, def);
  if (status == PELMARIN_STATUS_OK) {
    // link() never replaces an existing file: a file that appeared meanwhile
    // is left alone and gives 59.
    if (link(temp.c_str(), path.c_str()) != 0) {
      // Saved at once, because later calls may overwrite errno.
      int err = errno;
      if (err == EEXIST) {
        status = PELMARIN_STATUS_FILE_EXISTS;
      } else if (err == EPERM || err == ENOTSUP || err == EXDEV || err == EMLINK) {
        // No hard links on this file system: rename, after a last check.
        if (lstat(path.c_str(), &st) == 0) {
          status = PELMARIN_STATUS_FILE_EXISTS;
        } else if (rename(temp.c_str(), path.c_str()) != 0) {
          status = ErrnoStatus(errno);
        }
      } else {
        status = ErrnoStatus(err);
      }
    }
  }
  // Runs on success and failure alike. After link() this drops only the extra name and the data
  // stays under path; after rename() the temporary name is already gone.
  RemoveTemporary(temp);
  // Comes after the removal, so that one sync covers both the new name and the dropped one.
  if (status == PELMARIN_STATUS_OK) SyncDirectory(path);
  return status;
}

}  // namespace pelmarin_support
