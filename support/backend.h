// The seam between the record manager's front end and its storage backends.
//
// The front end (record_manager.cc) owns everything the caller sees: position
// blocks, argument checks, currency (current record, key path, the path key's
// value and insertion sequence), key-buffer write-back, transactions' owner
// thread, and the statuses of pelmarin_recordmgr.h. A backend stores record
// files and answers row-level requests:
//
//   DataSet  one data set (a directory's database, a server schema) as one
//            process sees it: one connection, the transaction, opening and
//            creating record files. The front end keeps one DataSet per
//            data-set name and process and serializes every call on it.
//   Table    one open record file of a data set.
//
// Rows. Each record has a position `pos` (4-byte, never reused, never 0), a
// version `ver` (1 at insert, +1 at every update: the conflict check), its
// bytes, and per key i the memcmp-ordered key value k_i (EncodeRecordKey)
// and insertion sequence s_i (0 for a unique key; for a key with duplicates,
// the data set's insertion sequence when the record got its current value of
// that key, so that duplicates keep insertion order). Key order is (k_i, s_i).
//
// Atomicity. Every Insert, Update and Delete is atomic: outside a
// transaction it commits on its own before it returns 0; inside one it
// either takes effect whole or not at all, and the transaction goes on.
#ifndef PELMARIN_SUPPORT_BACKEND_H_
#define PELMARIN_SUPPORT_BACKEND_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "file_definition.h"
#include "pelmarin_recordmgr.h"

namespace pelmarin_support {

// A row as a backend delivers it. data (record_length bytes) and k (the
// stored value of the requested key, that key's length) stay valid until the
// next call on the same Table or DataSet. out, when the front end sets it,
// is where the record may go (record_length bytes): a backend that copies
// it there points data at out, and out is left as it was when the Read does
// not deliver a row.
struct Row {
  int64_t pos = 0;
  int64_t ver = 0;
  int64_t seq = 0;  // s of the requested key
  const unsigned char* data = nullptr;
  const unsigned char* k = nullptr;
  unsigned char* out = nullptr;
};

enum class Seek {
  kEqual,           // the first row whose k equals `k` (lowest s)
  kGreaterOrEqual,  // the first row whose k is at least `k`
  kFirst,           // the first row in key order
  kLast,            // the last row in key order
  kAfter,           // the first row after (k, seq) in key order
  kBefore,          // the last row before (k, seq) in key order
  kDirect,          // the row at `pos`, whatever the key
};

// Result of a Read that finds no row (not a status: the front end turns it
// into 4, 9 or 43 as the operation requires).
constexpr int32_t kNoRow = -1;

class Table {
 public:
  virtual ~Table() = default;

  // Reads one row for `key`. k: the encoded key value (kEqual,
  // kGreaterOrEqual, kAfter, kBefore; read during the call only), seq: with
  // kAfter/kBefore, pos: with kDirect. Returns 0 with *row filled, kNoRow,
  // or a status. Inside a
  // transaction a backend may keep the cursor of a read open, so that the
  // kAfter (kBefore) that continues from the row it delivered last is one
  // step; any write in the data set ends such cursors.
  virtual int32_t Read(int key, Seek seek, const unsigned char* k, int64_t seq, int64_t pos,
                       Row* row) = 0;

  // Inserts record (record_length bytes). Autoincrement keys holding 0 get a
  // number above every number the key ever held (written into record);
  // every autoincrement value inserted raises the key's counter. *pos and
  // *seq (the insertion sequence given, 0 without duplicate keys) are
  // returned. 5: a unique key's value is taken (or the number range is used
  // up); 46: read-only.
  virtual int32_t Insert(unsigned char* record, int64_t* pos, int64_t* seq) = 0;

  // Replaces the row (pos, ver) by record; s_i keeps its value for every
  // duplicate key whose k_i does not change and gets a new insertion
  // sequence (*seq) otherwise. Autoincrement values raise the counters
  // (nothing is assigned). 80: no row (pos, ver) any more; 5: a unique
  // value is taken.
  virtual int32_t Update(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) = 0;

  // Deletes the row (pos, ver). 80: no such row any more.
  virtual int32_t Delete(int64_t pos, int64_t ver) = 0;

  // The same writes whose answer may come later (a write marked
  // PELMARIN_EXPECT_LATER inside a transaction): a backend may send the
  // write without waiting and give 0 at once, writing *pos and *seq when
  // its answer arrives (the pointers stay valid until then: DataSet::Settle
  // or the next call that waits for the data set). A refusal is then given,
  // with the write's status, by the next call on the data set that waits for
  // it, or by End (the transaction, or the nested level it is in, then
  // fails as after any refused write). The defaults answer at once. An
  // Insert that has an autoincrement number to give is never deferred.
  virtual int32_t InsertLater(unsigned char* record, int64_t* pos, int64_t* seq) {
    return Insert(record, pos, seq);
  }
  virtual int32_t UpdateLater(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) {
    return Update(pos, ver, record, seq);
  }
  virtual int32_t DeleteLater(int64_t pos, int64_t ver) { return Delete(pos, ver); }
};

class DataSet {
 public:
  virtual ~DataSet() = default;

  // Opens the record file `name` (as given; names compare ignoring ASCII
  // case) without changing anything. 12: no such record file; 30: not a
  // record file or an unreadable definition.
  virtual int32_t OpenTable(const std::string& name, FileDef* def,
                            std::unique_ptr<Table>* table) = 0;

  // True when this process may only read the data set (writes give 46).
  virtual bool ReadOnly() const = 0;

  // What tells this data set apart from every other one, whatever name it
  // was opened under; "" when only its name does. The front end keeps one
  // DataSet per identity, so that the names "data/" and "./data/" share one
  // connection and the transaction on it.
  virtual std::string Identity() const { return ""; }

  // Transactions. Begin: write == true takes the write lock at once
  // (waiting up to the busy timeout, then 85); false takes a read snapshot
  // at the first read. End commits (a failure rolls back and returns the
  // status); Abort rolls back. The front end never nests them: levels inside
  // one are BeginNested's.
  virtual int32_t Begin(bool write) = 0;
  // A write transaction that may take the write lock with its first
  // request instead of waiting for it here (the library's calls). When the
  // lock cannot be had within the busy timeout, the transaction goes on as
  // a read transaction whose writes give the lock's status (85), which is
  // what a call whose Begin(true) failed does.
  virtual int32_t BeginLockingLater() { return Begin(true); }
  // Waits for the writes whose answers are still to come (the *Later
  // writes): 0, or the status of the first that was refused.
  virtual int32_t Settle() { return 0; }
  // The next write (between EndWithWrite(true) and EndWithWrite(false)) is
  // the transaction's last (marked PELMARIN_EXPECT_LAST): a backend may commit with
  // it. End then gives the commit's status.
  virtual void EndWithWrite(bool on) {}
  virtual int32_t End() = 0;
  virtual int32_t Abort() = 0;
  // True while a transaction that Begin opened is still open in the
  // backend; false when the backend rolled it back by itself (a disk-full or
  // I/O error can do that): the front end then fails the transaction's
  // further calls.
  virtual bool TransactionAlive() = 0;

  // Nested levels inside the open transaction (a library call inside a host
  // transaction): BeginNested opens one (a savepoint), EndNested merges it
  // into the enclosing level, AbortNested undoes what was done since its
  // BeginNested and closes it. Levels nest as deep as the front end asks;
  // it only ends the innermost one. The transaction goes on in every case:
  // an EndNested that fails leaves the level undone and closed, unless the
  // transaction itself was lost (TransactionAlive() false). Undoing a level
  // also takes back what it reserved (insertion sequences, counters).
  virtual int32_t BeginNested() { return PELMARIN_STATUS_INVALID_OPERATION; }
  virtual int32_t EndNested() { return PELMARIN_STATUS_INVALID_OPERATION; }
  virtual int32_t AbortNested() { return PELMARIN_STATUS_INVALID_OPERATION; }

  // Data-set properties: small named texts kept with the data set (its text
  // encoding). The front end has checked name and value (PropertyNameOk,
  // PropertyValueOk); names compare byte for byte. GetProperty: 0 with
  // *value, or kNoRow when none is recorded (a data set made before
  // properties existed records none); inside a transaction it reads the
  // transaction's state. SetProperty records or replaces one: a write of its
  // own outside a transaction, part of the write transaction (and of its
  // innermost nested level) inside one; 46 when the data set may only be
  // read.
  virtual int32_t GetProperty(const std::string& name, std::string* value) { return kNoRow; }
  virtual int32_t SetProperty(const std::string& name, const std::string& value) {
    return PELMARIN_STATUS_INVALID_OPERATION;
  }
};

// The backends. Each data-set name is one of:
//   a directory prefix (ending in a separator or not): SQLite, one database
//     file in that directory;
//   "pg:SERVICE/" or a "postgresql://"/"postgres://" URI followed by "/":
//     PostgreSQL (when built with it).
// OpenDataSet never creates anything: 12 when the data set does not exist.
// The PostgreSQL backend is a module of its own (postgres/pg_module.h),
// loaded when a server data set is first named: where it is missing or
// cannot be loaded, every server name gives 96 (and one notice per process
// says why).
int32_t OpenDataSet(const std::string& name, std::unique_ptr<DataSet>* out);

// True when name selects the PostgreSQL backend ("pg:", "postgresql://",
// "postgres://"), well-formed or not.
inline bool IsPostgresName(const std::string& name) {
  return name.compare(0, 3, "pg:") == 0 || name.compare(0, 13, "postgresql://") == 0 ||
         name.compare(0, 11, "postgres://") == 0;
}

// A named text kept with a data set (DataSet::GetProperty).
struct Property {
  std::string name;
  std::string value;
};

// Property names: 1 to kMaxPropertyName bytes of ASCII letters, digits, '_',
// '.' and '-'. Values: UTF-8 text of at most kMaxPropertyValue bytes without
// zero bytes.
constexpr size_t kMaxPropertyName = 64;
constexpr size_t kMaxPropertyValue = 1024;
bool PropertyNameOk(const char* name);
bool PropertyValueOk(const char* value);

// Creates the data set `name` if it does not exist, and in it the record
// files names[i] with definitions defs[i], all in one transaction: all of
// them appear or none. The properties (checked, no name twice) are recorded
// in the same transaction, replacing values the data set held under their
// names. 59 when the data set already holds one of the names (nothing is
// created then).
int32_t CreateRecordFiles(const std::string& name, const std::string* names, const FileDef* defs,
                          int count, const std::vector<Property>& properties = {});

// Splits a record file's path into its data-set name and its file name
// ("dir/DOCTORS2.DBF" into "dir/" and "DOCTORS2.DBF"; "pg:svc/AREA.DBF"
// into "pg:svc/" and "AREA.DBF").
void SplitRecordPath(const std::string& path, std::string* data_set, std::string* name);

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_BACKEND_H_
