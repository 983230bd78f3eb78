// The record manager's front end: position blocks, argument checks,
// currency, transactions and statuses, over the storage backends of
// backend.h.
//
// Position blocks refer to handles in a process-wide table. A handle is one
// open of a record file: its Table, its definition and the currency (the
// current record's pos and ver, the key path, and the path key's value and
// insertion sequence). Every handle belongs to a data-set entry: one per
// data set and process, holding the backend's DataSet (one connection) and
// the transaction. An entry is found by the name it was opened under, or by
// another name of the same data set (DataSet::Identity) that it keeps as an
// alias. All calls on the handles of one data set are serialized by the
// entry's mutex; while a thread has a transaction open, other threads' calls
// on that data set wait for its end (at most the busy timeout, then 85), so
// that no other thread sees its changes before End.
//
// Inside its transaction a thread may open nested levels (Begin with the
// NESTED key numbers): a stack of savepoints, each ended (merged into the
// level below) or aborted (undone) on its own. That is how the library's
// calls join a transaction the host opened: each call is one level, and a
// call that fails undoes only itself. A host may also begin and end a
// transaction by data-set name (pelmarin_support_begin); the entry then
// stays open for the transaction even when no file of it is.
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend.h"
#include "file_definition.h"
#include "pelmarin_recordmgr.h"
#include "platform/platform.h"
#include "sqlite/sqlite_backend.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

constexpr int kMaxHandles = 4096;

constexpr char kBlockMagic[8] = {'P', 'M', 'R', 'M', 'P', 'B', '0', '2'};
constexpr uint32_t kBlockCheck = 0x5A17C3E1u;

struct Handle;

struct Entry {
  std::string name;
  std::string identity;              // DataSet::Identity()
  std::vector<std::string> aliases;  // other names of the data set; guarded by g_table_mu
  std::unique_ptr<DataSet> ds;
  int refs = 0;  // open handles, and a transaction begun by name; guarded by g_table_mu
  std::mutex mu;
  std::condition_variable cv;
  // The transaction, guarded by mu.
  bool txn = false;
  bool txn_write = false;
  bool txn_failed = false;  // the backend rolled it back by itself
  std::thread::id owner;
  // The nested levels open inside it, innermost last: true for a level that
  // may write. A write needs a write transaction and no reading level open.
  std::vector<bool> levels;
  int reading_levels = 0;
  // Begun by name (pelmarin_support_begin): the transaction holds one of
  // refs until it ends.
  bool txn_holds_entry = false;
  // The mark of the next write (pelmarin_support_expect), for the handle
  // marked: given by the transaction's owner, taken by the next call on the
  // data set, which uses it when it is a write on that handle. Guarded by
  // mu.
  const Handle* marked = nullptr;
  int32_t mark = 0;
};

bool MayWrite(const Entry* e) { return e->txn_write && e->reading_levels == 0; }

// True when e is the entry of the data set name (with g_table_mu held).
bool Named(const Entry* e, const std::string& name) {
  if (e->name == name) return true;
  for (const std::string& alias : e->aliases) {
    if (alias == name) return true;
  }
  return false;
}

// A handle's state is guarded by the mutex of the entry it belongs to, which
// every call on it takes anyway. Its entry, generation and open bit are read
// before that mutex is taken (to find it), and read again under it: they
// are atomic, and are changed only with the entry's mutex held. Entries are
// never freed, so a stale block always finds a mutex to take.
struct Handle {
  std::atomic<uint32_t> generation{0};
  std::atomic<bool> open{false};
  std::atomic<Entry*> entry{nullptr};
  std::unique_ptr<Table> table;
  FileDef def;

  // Currency.
  bool has_current = false;
  bool deleted = false;  // the current record was deleted through this block
  int64_t pos = 0;
  int64_t ver = 0;
  int path = 0;
  int64_t cur_s = 0;
  unsigned char cur_k[PELMARIN_MAX_KEY_LENGTH];

  // A write whose answer may come later (PELMARIN_EXPECT_LATER) left pos or
  // cur_s to be filled in by the backend: the data set is settled before
  // they are used. late_sink takes an insertion sequence nobody needs.
  bool unsettled = false;
  int64_t late_sink = 0;

  // Work buffers.
  unsigned char record[PELMARIN_MAX_RECORD_LENGTH];
  unsigned char enc[PELMARIN_MAX_KEY_LENGTH];
};

std::mutex g_table_mu;
bool g_reserved[kMaxHandles];  // guarded by g_table_mu
// The lists below are never destroyed: a host's own unload code (the
// library's, at process exit) may close files after this library's static
// objects were destroyed.
std::vector<Entry*>& g_entries = *new std::vector<Entry*>();  // guarded by g_table_mu
// Entries no data set uses, kept for the next one (see Handle).
std::vector<Entry*>& g_free_entries = *new std::vector<Entry*>();  // guarded by g_table_mu
// Handles are created on demand and never freed: a stale position block can
// always be checked against its slot without touching freed memory.
std::atomic<Handle*> g_slots[kMaxHandles];

// The open transactions: data-set name and owner thread. Create asks here
// whether its thread has one open on the data set, without taking an
// entry's lock. (A thread_local list would need a destructor at thread
// exit, which MinGW's static runtime does not run safely.)
std::mutex g_txn_mu;
std::vector<std::pair<std::string, std::thread::id>>& g_open_txns =
    *new std::vector<std::pair<std::string, std::thread::id>>();  // guarded by g_txn_mu

void NoteTransaction(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_txn_mu);
  g_open_txns.emplace_back(name, std::this_thread::get_id());
}

void ForgetTransaction(const std::string& name, std::thread::id owner) {
  std::lock_guard<std::mutex> lock(g_txn_mu);
  for (size_t i = 0; i < g_open_txns.size(); ++i) {
    if (g_open_txns[i].first == name && g_open_txns[i].second == owner) {
      g_open_txns.erase(g_open_txns.begin() + static_cast<long>(i));
      return;
    }
  }
}

bool HasTransaction(const std::string& name) {
  std::string canonical = name;
  {
    std::lock_guard<std::mutex> table(g_table_mu);
    for (const Entry* e : g_entries) {
      if (Named(e, name)) {
        canonical = e->name;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(g_txn_mu);
  for (const auto& open : g_open_txns) {
    if (open.first == canonical && open.second == std::this_thread::get_id()) return true;
  }
  return false;
}

// A child process of a fork() must not use its parent's connections (their
// locks stayed with the parent): it starts with no open files. What it
// inherited is abandoned, not closed (closing would checkpoint and remove
// the parent's WAL), and the inherited position blocks give 3. Only the
// forking thread lives on in the child, so any mutex another thread held at
// the fork stays locked there: the table mutex is made anew, and the child
// gets fresh handles and data-set entries.
void ForgetInheritedFiles() {
  new (&g_table_mu) std::mutex();
  for (int i = 0; i < kMaxHandles; ++i) {
    g_reserved[i] = false;
    g_slots[i].store(nullptr, std::memory_order_relaxed);
  }
  new (&g_entries) std::vector<Entry*>();
  new (&g_free_entries) std::vector<Entry*>();
  new (&g_txn_mu) std::mutex();
  new (&g_open_txns) std::vector<std::pair<std::string, std::thread::id>>();
}

struct ForkGuard {
  ForkGuard() { platform::AtForkChild(&ForgetInheritedFiles); }
} g_fork_guard;

struct BlockHeader {
  char magic[8];
  uint32_t index;
  uint32_t generation;
  uint32_t check;
};

// The handle a position block refers to and its generation; null for a
// block that names no handle. Whether it is still open is told by
// EnterHandle.
Handle* FindHandle(void* block, uint32_t* generation) {
  if (block == nullptr) return nullptr;
  BlockHeader header;
  memcpy(&header, block, sizeof header);
  if (memcmp(header.magic, kBlockMagic, sizeof kBlockMagic) != 0) return nullptr;
  if (header.index >= static_cast<uint32_t>(kMaxHandles)) return nullptr;
  if ((header.index ^ header.generation ^ kBlockCheck) != header.check) return nullptr;
  *generation = header.generation;
  return g_slots[header.index].load(std::memory_order_acquire);
}

// Waits, with the entry's mutex held in l, while another thread has a
// transaction open on the data set. False after the busy timeout.
bool WaitForOtherTransaction(Entry* e, std::unique_lock<std::mutex>& l) {
  if (!e->txn) return true;
  const std::thread::id me = std::this_thread::get_id();
  if (e->owner == me) return true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs());
  return e->cv.wait_until(l, deadline, [&] { return !e->txn || e->owner == me; });
}

// Takes the entry's mutex for the calling thread, waiting while another
// thread has a transaction open on the data set. False after the busy
// timeout.
bool EnterDataSet(Entry* e, std::unique_lock<std::mutex>* lock) {
  std::unique_lock<std::mutex> l(e->mu);
  if (!WaitForOtherTransaction(e, l)) return false;
  *lock = std::move(l);
  return true;
}

// EnterDataSet for a call on the handle of a block of that generation: 0
// with the entry's mutex held, 3 when the handle is not (or no longer) that
// open, 85 after the busy timeout.
int32_t EnterHandle(Handle* h, uint32_t generation, std::unique_lock<std::mutex>* lock,
                    Entry** entry) {
  Entry* e = h->entry.load(std::memory_order_acquire);
  if (e == nullptr) return PELMARIN_STATUS_FILE_NOT_OPEN;
  std::unique_lock<std::mutex> l(e->mu);
  const auto current = [&] {
    return h->open.load(std::memory_order_relaxed) &&
           h->generation.load(std::memory_order_relaxed) == generation &&
           h->entry.load(std::memory_order_relaxed) == e;
  };
  if (!current()) return PELMARIN_STATUS_FILE_NOT_OPEN;
  if (!WaitForOtherTransaction(e, l)) return PELMARIN_STATUS_FILE_BUSY;
  // Closed by another thread meanwhile.
  if (!current()) return PELMARIN_STATUS_FILE_NOT_OPEN;
  *lock = std::move(l);
  *entry = e;
  return PELMARIN_STATUS_OK;
}

// Takes the mark of the next write off the data set (with e's mutex held):
// the mark given for h, or 0 when none was given or it was given for
// another handle. Every call on the data set takes it, so that a mark never
// outlives the call after it.
int32_t TakeMark(Entry* e, const Handle* h) {
  const int32_t mark = e->marked == h ? e->mark : 0;
  e->marked = nullptr;
  e->mark = 0;
  return mark;
}

// Clears the ended transaction. True when it held a reference to the entry,
// which the caller drops (ReleaseEntry) once it left the entry's mutex.
bool EndTransactionState(Entry* e) {
  ForgetTransaction(e->name, e->owner);
  TakeMark(e, nullptr);
  e->txn = false;
  e->txn_write = false;
  e->txn_failed = false;
  e->levels.clear();
  e->reading_levels = 0;
  const bool held = e->txn_holds_entry;
  e->txn_holds_entry = false;
  e->cv.notify_all();
  return held;
}

// A key buffer inside the data buffer must hold the whole key value within
// the data buffer's length.
bool KeyFits(const void* data_buffer, uint16_t data_length, const void* key_buffer, int length) {
  const unsigned char* d = static_cast<const unsigned char*>(data_buffer);
  const unsigned char* k = static_cast<const unsigned char*>(key_buffer);
  if (d == nullptr || k == nullptr || k < d || k >= d + data_length) return true;
  return k + length <= d + data_length;
}

// ---- Reading --------------------------------------------------------------

// Where a backend may put the record it reads: straight into the caller's
// data buffer, unless the key buffer lies inside it (see TakeRow).
unsigned char* DeliverInto(Handle* h, void* data_buffer, const void* key_buffer) {
  const unsigned char* d = static_cast<const unsigned char*>(data_buffer);
  const unsigned char* k = static_cast<const unsigned char*>(key_buffer);
  if (k != nullptr && k >= d && k < d + h->def.record_length) return nullptr;
  return static_cast<unsigned char*>(data_buffer);
}

// Hands a row to the caller and makes it current on key.
void TakeRow(Handle* h, const Row& row, int key, void* data_buffer, uint16_t* data_length,
             void* key_buffer) {
  const KeyDef& kd = h->def.keys[key];
  const int rl = h->def.record_length;
  // The key buffer may lie inside the data buffer (a caller's record buffer
  // holding the key it looks for): the record is copied first, then the key
  // value over it, taken from the stored row rather than the data buffer.
  if (row.data != data_buffer) memcpy(data_buffer, row.data, static_cast<size_t>(rl));
  *data_length = static_cast<uint16_t>(rl);
  if (key_buffer != nullptr) {
    if (kd.segment_count == 1) {
      memmove(key_buffer, row.data + kd.segments[0].offset,
              static_cast<size_t>(kd.segments[0].length));
    } else {
      ExtractKeyValue(kd, row.data, static_cast<unsigned char*>(key_buffer));
    }
  }
  h->has_current = true;
  h->deleted = false;
  h->pos = row.pos;
  h->ver = row.ver;
  h->path = key;
  memcpy(h->cur_k, row.k, static_cast<size_t>(kd.length));
  h->cur_s = row.seq;
}

int32_t Get(Handle* h, int32_t op, void* data_buffer, uint16_t* data_length, void* key_buffer,
            int key) {
  const KeyDef& kd = h->def.keys[key];
  Row row;
  row.out = DeliverInto(h, data_buffer, key_buffer);
  int32_t status;
  int32_t not_found = PELMARIN_STATUS_END_OF_FILE;
  switch (op) {
    case PELMARIN_OP_GET_EQUAL:
    case PELMARIN_OP_GET_GREATER_OR_EQUAL: {
      if (key_buffer == nullptr || !KeyFits(data_buffer, *data_length, key_buffer, kd.length)) {
        return PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT;
      }
      EncodeKeyValue(kd, static_cast<const unsigned char*>(key_buffer), h->enc);
      const bool equal = op == PELMARIN_OP_GET_EQUAL;
      if (equal) not_found = PELMARIN_STATUS_KEY_NOT_FOUND;
      status =
          h->table->Read(key, equal ? Seek::kEqual : Seek::kGreaterOrEqual, h->enc, 0, 0, &row);
      break;
    }
    case PELMARIN_OP_GET_FIRST:
    case PELMARIN_OP_GET_LAST:
      status = h->table->Read(key, op == PELMARIN_OP_GET_FIRST ? Seek::kFirst : Seek::kLast,
                              nullptr, 0, 0, &row);
      break;
    case PELMARIN_OP_GET_NEXT:
    case PELMARIN_OP_GET_PREVIOUS: {
      if (!h->has_current) return PELMARIN_STATUS_INVALID_POSITIONING;
      if (key != h->path) return PELMARIN_STATUS_DIFFERENT_KEY_NUMBER;
      // The backend reads the value during the call only; the currency
      // changes after it (TakeRow).
      status = h->table->Read(key, op == PELMARIN_OP_GET_NEXT ? Seek::kAfter : Seek::kBefore,
                              h->cur_k, h->cur_s, h->pos, &row);
      break;
    }
    default:
      return PELMARIN_STATUS_INVALID_OPERATION;
  }
  if (status == kNoRow) return not_found;
  if (status != PELMARIN_STATUS_OK) return status;
  TakeRow(h, row, key, data_buffer, data_length, key_buffer);
  return PELMARIN_STATUS_OK;
}

int32_t GetDirect(Handle* h, void* data_buffer, uint16_t* data_length, void* key_buffer, int key) {
  const uint64_t pos = LoadLittle(static_cast<const unsigned char*>(data_buffer), 4);
  if (pos == 0) return PELMARIN_STATUS_INVALID_RECORD_ADDRESS;
  Row row;
  row.out = DeliverInto(h, data_buffer, key_buffer);
  int32_t status = h->table->Read(key, Seek::kDirect, nullptr, 0, static_cast<int64_t>(pos), &row);
  if (status == kNoRow) return PELMARIN_STATUS_INVALID_RECORD_ADDRESS;
  if (status != PELMARIN_STATUS_OK) return status;
  TakeRow(h, row, key, data_buffer, data_length, key_buffer);
  return PELMARIN_STATUS_OK;
}

// ---- Writing --------------------------------------------------------------

int32_t Insert(Handle* h, void* data_buffer, uint16_t* data_length, void* key_buffer, int key,
               bool later) {
  const KeyDef& kd = h->def.keys[key];
  if (!KeyFits(data_buffer, *data_length, key_buffer, kd.length)) {
    return PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT;
  }
  const int rl = h->def.record_length;
  memcpy(h->record, data_buffer, static_cast<size_t>(rl));
  if (later) {
    // The position and the insertion sequence arrive with the answer,
    // straight into the currency.
    h->cur_s = 0;
    int32_t status =
        h->table->InsertLater(h->record, &h->pos, kd.duplicates ? &h->cur_s : &h->late_sink);
    if (status != PELMARIN_STATUS_OK) return status;
    h->unsettled = true;
    if (key_buffer != nullptr) {
      ExtractKeyValue(kd, h->record, static_cast<unsigned char*>(key_buffer));
    }
    h->has_current = true;
    h->deleted = false;
    h->ver = 1;
    h->path = key;
    EncodeRecordKey(kd, h->record, h->cur_k);
    return PELMARIN_STATUS_OK;
  }
  int64_t pos = 0, seq = 0;
  int32_t status = h->table->Insert(h->record, &pos, &seq);
  if (status != PELMARIN_STATUS_OK) return status;
  // The record as stored (autoincrement numbers given) goes back.
  memcpy(data_buffer, h->record, static_cast<size_t>(rl));
  *data_length = static_cast<uint16_t>(rl);
  if (key_buffer != nullptr)
    ExtractKeyValue(kd, h->record, static_cast<unsigned char*>(key_buffer));
  h->has_current = true;
  h->deleted = false;
  h->pos = pos;
  h->ver = 1;
  h->path = key;
  EncodeRecordKey(kd, h->record, h->cur_k);
  h->cur_s = kd.duplicates ? seq : 0;
  return PELMARIN_STATUS_OK;
}

int32_t Update(Handle* h, void* data_buffer, uint16_t* data_length, void* key_buffer, int key,
               bool later) {
  if (!KeyFits(data_buffer, *data_length, key_buffer, h->def.keys[key].length)) {
    return PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT;
  }
  const int rl = h->def.record_length;
  memcpy(h->record, data_buffer, static_cast<size_t>(rl));
  const KeyDef& path = h->def.keys[h->path];
  EncodeRecordKey(path, h->record, h->enc);
  const bool path_moves = memcmp(h->cur_k, h->enc, static_cast<size_t>(path.length)) != 0;
  int64_t seq = 0;
  int32_t status;
  if (later) {
    // A new insertion sequence of the path key arrives with the answer.
    int64_t* target = path_moves && path.duplicates ? &h->cur_s : &h->late_sink;
    status = h->table->UpdateLater(h->pos, h->ver, h->record, target);
    if (status != PELMARIN_STATUS_OK) return status;
    h->unsettled = true;
    if (path_moves && !path.duplicates) h->cur_s = 0;
  } else {
    status = h->table->Update(h->pos, h->ver, h->record, &seq);
    if (status != PELMARIN_STATUS_OK) return status;
    if (path_moves) h->cur_s = path.duplicates ? seq : 0;
  }
  h->ver += 1;
  if (path_moves) memcpy(h->cur_k, h->enc, static_cast<size_t>(path.length));
  if (key_buffer != nullptr) {
    ExtractKeyValue(h->def.keys[key], h->record, static_cast<unsigned char*>(key_buffer));
  }
  return PELMARIN_STATUS_OK;
}

int32_t Delete(Handle* h, bool later) {
  int32_t status = later ? h->table->DeleteLater(h->pos, h->ver) : h->table->Delete(h->pos, h->ver);
  if (status == PELMARIN_STATUS_OK) h->deleted = true;
  return status;
}

// ---- Transactions -----------------------------------------------------------

// Notes a failure inside the transaction that made the backend roll it back
// by itself: the rest of it fails.
void NoteFailure(Entry* e, int32_t status) {
  if (status != PELMARIN_STATUS_OK && e->txn && !e->ds->TransactionAlive()) e->txn_failed = true;
}

// Ends (merge) or aborts the innermost nested level. In a transaction the
// backend lost, the level is gone already: End gives 36, Abort 0.
int32_t EndLevel(Entry* e, bool merge) {
  if (!e->levels.back()) e->reading_levels -= 1;
  e->levels.pop_back();
  if (e->txn_failed) return merge ? PELMARIN_STATUS_TRANSACTION_ERROR : PELMARIN_STATUS_OK;
  const int32_t status = merge ? e->ds->EndNested() : e->ds->AbortNested();
  NoteFailure(e, status);
  return status;
}

// Begin, End and Abort Transaction on the data set of e, with e's mutex held
// by the calling thread (EnterDataSet). *drop_entry is set when the
// transaction that ended held a reference to e.
int32_t Transaction(Entry* e, int32_t op, int32_t key, bool* drop_entry) {
  const std::thread::id me = std::this_thread::get_id();
  const bool mine = e->txn && e->owner == me;
  switch (op) {
    case PELMARIN_OP_BEGIN_TRANSACTION: {
      if (key < PELMARIN_TRANSACTION_READ || key > PELMARIN_TRANSACTION_NESTED_WRITE) {
        return PELMARIN_STATUS_INVALID_KEY_NUMBER;
      }
      const bool nested =
          key == PELMARIN_TRANSACTION_NESTED_READ || key == PELMARIN_TRANSACTION_NESTED_WRITE;
      const bool write =
          key == PELMARIN_TRANSACTION_WRITE || key == PELMARIN_TRANSACTION_NESTED_WRITE;
      if (mine) {
        if (!nested) return PELMARIN_STATUS_TRANSACTION_ACTIVE;
        if (e->txn_failed) return PELMARIN_STATUS_TRANSACTION_ERROR;
        if (write && !MayWrite(e)) return PELMARIN_STATUS_OPERATION_NOT_ALLOWED;
        const int32_t status = e->ds->BeginNested();
        NoteFailure(e, status);
        if (status != PELMARIN_STATUS_OK) return status;
        e->levels.push_back(write);
        if (!write) e->reading_levels += 1;
        return PELMARIN_STATUS_OK;
      }
      // A library call's transaction takes the write lock with its first
      // request (the backend may save a round trip that way).
      const int32_t status = key == PELMARIN_TRANSACTION_NESTED_WRITE ? e->ds->BeginLockingLater()
                                                                      : e->ds->Begin(write);
      if (status != PELMARIN_STATUS_OK) return status;
      e->txn = true;
      e->txn_write = write;
      e->txn_failed = false;
      e->owner = me;
      NoteTransaction(e->name);
      return PELMARIN_STATUS_OK;
    }
    case PELMARIN_OP_END_TRANSACTION: {
      if (!mine) return PELMARIN_STATUS_NO_TRANSACTION;
      if (!e->levels.empty()) return EndLevel(e, true);
      int32_t status;
      if (e->txn_failed) {
        e->ds->Abort();
        status = PELMARIN_STATUS_TRANSACTION_ERROR;
      } else {
        status = e->ds->End();
      }
      *drop_entry = EndTransactionState(e);
      return status;
    }
    default: {  // Abort
      if (!mine) return PELMARIN_STATUS_NO_TRANSACTION;
      if (!e->levels.empty()) return EndLevel(e, false);
      const bool lost = e->txn_failed;
      const int32_t status = e->ds->Abort();
      *drop_entry = EndTransactionState(e);
      // A transaction the backend lost is gone already: nothing to undo.
      return lost ? PELMARIN_STATUS_OK : status;
    }
  }
}

// ---- Closing ------------------------------------------------------------------

void ReleaseEntry(Entry* e) {
  {
    std::lock_guard<std::mutex> table(g_table_mu);
    if (--e->refs != 0) return;
    for (size_t i = 0; i < g_entries.size(); ++i) {
      if (g_entries[i] == e) {
        g_entries.erase(g_entries.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  // The last handle is gone: a transaction still open is rolled back with
  // the connection, which closes. The entry stays for the next data set.
  {
    std::lock_guard<std::mutex> l(e->mu);
    if (e->txn) ForgetTransaction(e->name, e->owner);
    e->ds.reset();
    e->txn = false;
    e->txn_write = false;
    e->txn_failed = false;
    e->owner = std::thread::id();
    e->levels.clear();
    e->reading_levels = 0;
    e->txn_holds_entry = false;
  }
  std::lock_guard<std::mutex> table(g_table_mu);
  e->name.clear();
  e->identity.clear();
  e->aliases.clear();
  g_free_entries.push_back(e);
}

// With the entry's mutex held.
void CloseHandle(Handle* h, void* block) {
  h->table.reset();
  h->has_current = false;
  h->open.store(false, std::memory_order_relaxed);
  h->generation.fetch_add(1, std::memory_order_relaxed);
  h->entry.store(nullptr, std::memory_order_relaxed);
  BlockHeader header;
  memcpy(&header, block, sizeof header);
  memset(block, 0, PELMARIN_POSITION_BLOCK_SIZE);
  std::lock_guard<std::mutex> table(g_table_mu);
  g_reserved[header.index] = false;
}

int32_t Create(const void* data_buffer, const uint16_t* data_length, const void* key_buffer) {
  if (data_buffer == nullptr || data_length == nullptr) {
    return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
  }
  if (key_buffer == nullptr) return PELMARIN_STATUS_FILE_NOT_FOUND;
  FileDef def;
  int32_t status =
      ParseDefinition(static_cast<const unsigned char*>(data_buffer), *data_length, &def);
  if (status != PELMARIN_STATUS_OK) return status;
  const std::string path(static_cast<const char*>(key_buffer));
  std::string data_set, name;
  SplitRecordPath(path, &data_set, &name);
  if (name.empty()) return PELMARIN_STATUS_FILE_NOT_FOUND;
  // Create runs on a connection of its own: inside a transaction of this
  // thread on the same data set it would wait for that very transaction.
  if (HasTransaction(data_set)) return PELMARIN_STATUS_OPERATION_NOT_ALLOWED;
  return CreateRecordFiles(data_set, &name, &def, 1);
}

// True for the operations that go on from the handle's currency.
bool UsesCurrency(int32_t op) {
  return op == PELMARIN_OP_GET_NEXT || op == PELMARIN_OP_GET_PREVIOUS || op == PELMARIN_OP_UPDATE ||
         op == PELMARIN_OP_DELETE || op == PELMARIN_OP_GET_POSITION || op == PELMARIN_OP_CLOSE;
}

int32_t Dispatch(int32_t op, void* block, void* data_buffer, uint16_t* data_length,
                 void* key_buffer, int32_t key) {
  if (op == PELMARIN_OP_CREATE) return Create(data_buffer, data_length, key_buffer);
  uint32_t generation = 0;
  Handle* h = FindHandle(block, &generation);
  if (h == nullptr) return PELMARIN_STATUS_FILE_NOT_OPEN;
  Entry* e = nullptr;
  std::unique_lock<std::mutex> ds_lock;
  const int32_t entered = EnterHandle(h, generation, &ds_lock, &e);
  if (entered != PELMARIN_STATUS_OK) return entered;
  // The mark given for this write, if this is the write it was given for.
  const int32_t mark = TakeMark(e, h);
  bool later = mark == PELMARIN_EXPECT_LATER;
  bool last = mark == PELMARIN_EXPECT_LAST;
  // The answers of deferred writes that filled this currency (or that the
  // handle's close would leave writing into a reused slot) come in first.
  if (h->unsettled && UsesCurrency(op)) {
    h->unsettled = false;
    const int32_t status = e->ds->Settle();
    if (status != PELMARIN_STATUS_OK) {
      NoteFailure(e, status);
      if (op != PELMARIN_OP_CLOSE) return status;
    }
  }
  if (op == PELMARIN_OP_CLOSE) {
    CloseHandle(h, block);
    ds_lock.unlock();
    ReleaseEntry(e);
    return PELMARIN_STATUS_OK;
  }
  if (op == PELMARIN_OP_BEGIN_TRANSACTION || op == PELMARIN_OP_END_TRANSACTION ||
      op == PELMARIN_OP_ABORT_TRANSACTION) {
    bool drop_entry = false;
    const int32_t status = Transaction(e, op, key, &drop_entry);
    ds_lock.unlock();
    // The handle still counts on the entry: this never frees it.
    if (drop_entry) ReleaseEntry(e);
    return status;
  }
  const bool in_txn = e->txn;  // EnterDataSet: a transaction open here is ours
  if (in_txn && e->txn_failed) return PELMARIN_STATUS_TRANSACTION_ERROR;
  const int rl = h->def.record_length;
  const bool key_ok = key >= 0 && key < h->def.key_count;
  int32_t status;
  switch (op) {
    case PELMARIN_OP_STAT: {
      const uint16_t size = static_cast<uint16_t>(PELMARIN_FILE_DEFINITION_SIZE(h->def.key_count));
      if (data_buffer == nullptr || data_length == nullptr || *data_length < size) {
        return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
      }
      SerializeDefinition(h->def, static_cast<unsigned char*>(data_buffer));
      *data_length = size;
      return PELMARIN_STATUS_OK;
    }
    case PELMARIN_OP_GET_EQUAL:
    case PELMARIN_OP_GET_NEXT:
    case PELMARIN_OP_GET_PREVIOUS:
    case PELMARIN_OP_GET_GREATER_OR_EQUAL:
    case PELMARIN_OP_GET_FIRST:
    case PELMARIN_OP_GET_LAST:
      if (!key_ok) return PELMARIN_STATUS_INVALID_KEY_NUMBER;
      if (data_buffer == nullptr || data_length == nullptr || *data_length < rl) {
        return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
      }
      status = Get(h, op, data_buffer, data_length, key_buffer, key);
      break;
    case PELMARIN_OP_GET_POSITION:
      if (data_buffer == nullptr || data_length == nullptr || *data_length < 4) {
        return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
      }
      if (!h->has_current || h->deleted) return PELMARIN_STATUS_INVALID_POSITIONING;
      StoreLittle(static_cast<uint64_t>(h->pos), static_cast<unsigned char*>(data_buffer), 4);
      *data_length = 4;
      return PELMARIN_STATUS_OK;
    case PELMARIN_OP_GET_DIRECT:
      if (!key_ok) return PELMARIN_STATUS_INVALID_KEY_NUMBER;
      if (data_buffer == nullptr || data_length == nullptr || *data_length < rl ||
          *data_length < 4) {
        return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
      }
      status = GetDirect(h, data_buffer, data_length, key_buffer, key);
      break;
    case PELMARIN_OP_INSERT:
    case PELMARIN_OP_UPDATE:
    case PELMARIN_OP_DELETE:
      if (e->ds->ReadOnly()) return PELMARIN_STATUS_ACCESS_DENIED;
      if (in_txn && !MayWrite(e)) return PELMARIN_STATUS_OPERATION_NOT_ALLOWED;
      if (op != PELMARIN_OP_DELETE) {
        if (!key_ok) return PELMARIN_STATUS_INVALID_KEY_NUMBER;
        if (data_buffer == nullptr || data_length == nullptr || *data_length != rl) {
          return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
        }
      }
      // Outside a transaction a write is its own transaction: answered at
      // once. The last write of a transaction (not of a nested level) may
      // take its commit along.
      later = later && in_txn;
      last = last && in_txn && e->levels.empty();
      if (last) e->ds->EndWithWrite(true);
      if (op == PELMARIN_OP_INSERT) {
        status = Insert(h, data_buffer, data_length, key_buffer, key, later);
      } else if (!h->has_current || h->deleted) {
        status = PELMARIN_STATUS_INVALID_POSITIONING;
      } else if (op == PELMARIN_OP_UPDATE) {
        status = Update(h, data_buffer, data_length, key_buffer, key, later);
      } else {
        status = Delete(h, later);
      }
      if (last) e->ds->EndWithWrite(false);
      break;
    default:
      return PELMARIN_STATUS_INVALID_OPERATION;
  }
  // A failure that made the backend roll the transaction back fails the
  // rest of it.
  NoteFailure(e, status);
  return status;
}

// ---- Opening --------------------------------------------------------------

// The entry of a data set, opened when no handle has it open. Counts one
// more handle on success.
int32_t AcquireEntry(const std::string& name, const std::string& file, Entry** out) {
  std::lock_guard<std::mutex> table(g_table_mu);
  for (Entry* e : g_entries) {
    if (Named(e, name)) {
      e->refs += 1;
      *out = e;
      return PELMARIN_STATUS_OK;
    }
  }
  std::unique_ptr<DataSet> ds;
  int32_t status = OpenDataSet(name, &ds);
  if (status == PELMARIN_STATUS_FILE_NOT_FOUND && IsOlderFormatDirectory(name, file)) {
    status = PELMARIN_STATUS_OLDER_FORMAT;
  }
  if (status != PELMARIN_STATUS_OK) return status;
  // Another name of a data set open already ("./data/" beside "data/"): its
  // entry, so that both names share the connection and its transaction. The
  // connection just opened closes unused.
  const std::string identity = ds->Identity();
  if (!identity.empty()) {
    for (Entry* e : g_entries) {
      if (e->identity == identity) {
        e->aliases.push_back(name);
        e->refs += 1;
        *out = e;
        return PELMARIN_STATUS_OK;
      }
    }
  }
  Entry* e = nullptr;
  if (g_free_entries.empty()) {
    e = new Entry();
  } else {
    e = g_free_entries.back();
    g_free_entries.pop_back();
  }
  // No call uses the entry's state before it is found here (a stale block
  // takes its mutex but finds its handle closed).
  e->name = name;
  e->identity = identity;
  e->ds = std::move(ds);
  e->refs = 1;
  g_entries.push_back(e);
  *out = e;
  return PELMARIN_STATUS_OK;
}

int32_t Open(int32_t* key_table, const char* path, void* block) {
  if (block == nullptr) return PELMARIN_STATUS_FILE_NOT_OPEN;
  if (path == nullptr || path[0] == '\0') return PELMARIN_STATUS_FILE_NOT_FOUND;
  std::string data_set, name;
  SplitRecordPath(path, &data_set, &name);
  if (name.empty()) return PELMARIN_STATUS_FILE_NOT_FOUND;
  Entry* e = nullptr;
  int32_t status = AcquireEntry(data_set, name, &e);
  if (status != PELMARIN_STATUS_OK) return status;

  FileDef def;
  std::unique_ptr<Table> table;
  {
    std::unique_lock<std::mutex> ds_lock;
    if (!EnterDataSet(e, &ds_lock)) {
      status = PELMARIN_STATUS_FILE_BUSY;
    } else if (e->txn && e->txn_failed) {
      status = PELMARIN_STATUS_TRANSACTION_ERROR;
    } else {
      status = e->ds->OpenTable(name, &def, &table);
    }
  }
  if (status != PELMARIN_STATUS_OK) {
    ReleaseEntry(e);
    return status;
  }

  int index = -1;
  {
    std::lock_guard<std::mutex> lock(g_table_mu);
    for (int i = 0; i < kMaxHandles; ++i) {
      if (!g_reserved[i]) {
        g_reserved[i] = true;
        index = i;
        break;
      }
    }
    if (index >= 0 && g_slots[index].load() == nullptr) {
      // Not value-initialized: the work buffers need no zeros.
      g_slots[index].store(new Handle, std::memory_order_release);
    }
  }
  if (index < 0) {
    {
      std::unique_lock<std::mutex> ds_lock(e->mu);
      table.reset();
    }
    ReleaseEntry(e);
    return PELMARIN_STATUS_HANDLE_TABLE_FULL;
  }
  Handle* h = g_slots[index].load(std::memory_order_acquire);
  uint32_t generation;
  {
    std::lock_guard<std::mutex> ds_lock(e->mu);
    h->table = std::move(table);
    h->def = def;
    h->has_current = false;
    h->deleted = false;
    generation = h->generation.load(std::memory_order_relaxed) + 1;
    h->generation.store(generation, std::memory_order_relaxed);
    h->entry.store(e, std::memory_order_release);
    h->open.store(true, std::memory_order_relaxed);
  }
  BlockHeader header;
  memcpy(header.magic, kBlockMagic, sizeof kBlockMagic);
  header.index = static_cast<uint32_t>(index);
  header.generation = generation;
  header.check = header.index ^ header.generation ^ kBlockCheck;
  memset(block, 0, PELMARIN_POSITION_BLOCK_SIZE);
  memcpy(block, &header, sizeof header);
  if (key_table != nullptr) {
    for (int i = 0; i < def.key_count; ++i) key_table[i] = KeyTableEntry(def.keys[i]);
  }
  return PELMARIN_STATUS_OK;
}

int32_t CreateMany(const char* data_set, int32_t count, const char* const* names,
                   const pelmarin_file_definition* const* definitions) {
  if (data_set == nullptr || names == nullptr || definitions == nullptr || count < 1 ||
      count > 64) {
    return PELMARIN_STATUS_INVALID_OPERATION;
  }
  std::vector<std::string> file_names;
  std::vector<FileDef> defs(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr || names[i][0] == '\0' || definitions[i] == nullptr) {
      return PELMARIN_STATUS_FILE_NOT_FOUND;
    }
    int32_t status = ParseDefinition(reinterpret_cast<const unsigned char*>(definitions[i]),
                                     sizeof(pelmarin_file_definition), &defs[i]);
    if (status != PELMARIN_STATUS_OK) return status;
    file_names.emplace_back(names[i]);
  }
  // Creation runs on a connection of its own, which would wait for this
  // thread's own transaction.
  if (HasTransaction(data_set)) return PELMARIN_STATUS_OPERATION_NOT_ALLOWED;
  return CreateRecordFiles(data_set, file_names.data(), defs.data(), count);
}

// ---- By data-set name: host transactions, properties, creation ----------------

// The data set a host names: NULL is the data directory, "" the current
// directory; a name without its trailing separator gets one, as the data
// directory does.
int32_t HostDataSetName(const char* data_set, std::string* out) {
  if (data_set == nullptr) {
    const char* directory = DataDirectory();
    if (directory == nullptr) return PELMARIN_STATUS_INVALID_FILE_NAME;
    *out = directory;
  } else if (data_set[0] == '\0') {
    out->clear();
  } else {
    *out = platform::DirectoryPrefix(data_set);
  }
  return PELMARIN_STATUS_OK;
}

// The entry of the named data set, opened when no file of it is open: one
// reference more, which the caller drops with ReleaseEntry.
int32_t AcquireNamed(const char* data_set, Entry** out) {
  std::string name;
  int32_t status = HostDataSetName(data_set, &name);
  if (status != PELMARIN_STATUS_OK) return status;
  return AcquireEntry(name, "", out);
}

// pelmarin_support_begin: the transaction keeps the data set open until it
// ends, through whichever call ends it.
int32_t HostBegin(const char* data_set, int write) {
  Entry* e = nullptr;
  int32_t status = AcquireNamed(data_set, &e);
  if (status != PELMARIN_STATUS_OK) return status;
  bool kept = false;
  {
    std::unique_lock<std::mutex> ds_lock;
    if (!EnterDataSet(e, &ds_lock)) {
      status = PELMARIN_STATUS_FILE_BUSY;
    } else {
      bool unused = false;
      status =
          Transaction(e, PELMARIN_OP_BEGIN_TRANSACTION,
                      write != 0 ? PELMARIN_TRANSACTION_WRITE : PELMARIN_TRANSACTION_READ, &unused);
      if (status == PELMARIN_STATUS_OK) {
        e->txn_holds_entry = true;
        kept = true;
      }
    }
  }
  if (!kept) ReleaseEntry(e);
  return status;
}

// pelmarin_support_end and _abort (op End or Abort Transaction).
int32_t HostEnd(const char* data_set, int32_t op) {
  // A data set that cannot be opened has no transaction of this thread.
  Entry* e = nullptr;
  if (AcquireNamed(data_set, &e) != PELMARIN_STATUS_OK) return PELMARIN_STATUS_NO_TRANSACTION;
  bool drop_entry = false;
  int32_t status;
  {
    // Not EnterDataSet: only this thread's own transaction can be ended, and
    // waiting for another thread's would end in 39 all the same.
    std::lock_guard<std::mutex> ds_lock(e->mu);
    status = Transaction(e, op, 0, &drop_entry);
  }
  ReleaseEntry(e);
  if (drop_entry) ReleaseEntry(e);
  return status;
}

int32_t GetProperty(const char* data_set, const char* name, char* value, size_t size) {
  if (value != nullptr && size > 0) value[0] = '\0';
  if (!PropertyNameOk(name)) return PELMARIN_STATUS_INVALID_PROPERTY;
  if (value == nullptr || size == 0) return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
  Entry* e = nullptr;
  int32_t status = AcquireNamed(data_set, &e);
  if (status != PELMARIN_STATUS_OK) return status;
  std::string text;
  {
    std::unique_lock<std::mutex> ds_lock;
    if (!EnterDataSet(e, &ds_lock)) {
      status = PELMARIN_STATUS_FILE_BUSY;
    } else if (e->txn && e->txn_failed) {
      status = PELMARIN_STATUS_TRANSACTION_ERROR;
    } else {
      status = e->ds->GetProperty(name, &text);
      if (status == kNoRow) status = PELMARIN_STATUS_KEY_NOT_FOUND;
      NoteFailure(e, status);
    }
  }
  ReleaseEntry(e);
  if (status != PELMARIN_STATUS_OK) return status;
  if (text.size() >= size) return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
  memcpy(value, text.c_str(), text.size() + 1);
  return PELMARIN_STATUS_OK;
}

int32_t SetProperty(const char* data_set, const char* name, const char* value) {
  if (!PropertyNameOk(name) || !PropertyValueOk(value)) return PELMARIN_STATUS_INVALID_PROPERTY;
  Entry* e = nullptr;
  int32_t status = AcquireNamed(data_set, &e);
  if (status != PELMARIN_STATUS_OK) return status;
  {
    std::unique_lock<std::mutex> ds_lock;
    if (!EnterDataSet(e, &ds_lock)) {
      status = PELMARIN_STATUS_FILE_BUSY;
    } else if (e->ds->ReadOnly()) {
      status = PELMARIN_STATUS_ACCESS_DENIED;
    } else if (e->txn && e->txn_failed) {
      status = PELMARIN_STATUS_TRANSACTION_ERROR;
    } else if (e->txn && !MayWrite(e)) {
      status = PELMARIN_STATUS_OPERATION_NOT_ALLOWED;
    } else {
      status = e->ds->SetProperty(name, value);
      NoteFailure(e, status);
    }
  }
  ReleaseEntry(e);
  return status;
}

constexpr int32_t kMaxCreateProperties = 256;

int32_t CreateDataSet(const char* data_set, int32_t count, const char* const* names,
                      const pelmarin_file_definition* const* definitions, int32_t property_count,
                      const char* const* property_names, const char* const* property_values) {
  if (data_set == nullptr || names == nullptr || definitions == nullptr || count < 1 ||
      count > 64 || property_count < 0 || property_count > kMaxCreateProperties ||
      (property_count > 0 && (property_names == nullptr || property_values == nullptr))) {
    return PELMARIN_STATUS_INVALID_OPERATION;
  }
  std::vector<Property> properties;
  for (int32_t i = 0; i < property_count; ++i) {
    if (!PropertyNameOk(property_names[i]) || !PropertyValueOk(property_values[i])) {
      return PELMARIN_STATUS_INVALID_PROPERTY;
    }
    for (const Property& p : properties) {
      if (p.name == property_names[i]) return PELMARIN_STATUS_INVALID_PROPERTY;
    }
    properties.push_back(Property{property_names[i], property_values[i]});
  }
  std::string name;
  int32_t status = HostDataSetName(data_set, &name);
  if (status != PELMARIN_STATUS_OK) return status;
  std::vector<std::string> file_names;
  std::vector<FileDef> defs(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr || names[i][0] == '\0' || definitions[i] == nullptr) {
      return PELMARIN_STATUS_FILE_NOT_FOUND;
    }
    status = ParseDefinition(reinterpret_cast<const unsigned char*>(definitions[i]),
                             sizeof(pelmarin_file_definition), &defs[i]);
    if (status != PELMARIN_STATUS_OK) return status;
    file_names.emplace_back(names[i]);
  }
  // Creation runs on a connection of its own, which would wait for this
  // thread's own transaction.
  if (HasTransaction(name)) return PELMARIN_STATUS_OPERATION_NOT_ALLOWED;
  return CreateRecordFiles(name, file_names.data(), defs.data(), count, properties);
}

// pelmarin_support_expect: notes the mark for the next call on the data
// set. Only the owner of the open transaction marks its writes: outside a
// transaction every write is answered at once, and a mark must not wait for
// another thread's transaction nor be left for a call after it.
int32_t Expect(void* block, int32_t how) {
  uint32_t generation = 0;
  Handle* h = FindHandle(block, &generation);
  if (h == nullptr) return PELMARIN_STATUS_FILE_NOT_OPEN;
  Entry* e = h->entry.load(std::memory_order_acquire);
  if (e == nullptr) return PELMARIN_STATUS_FILE_NOT_OPEN;
  std::lock_guard<std::mutex> ds_lock(e->mu);
  if (!h->open.load(std::memory_order_relaxed) ||
      h->generation.load(std::memory_order_relaxed) != generation ||
      h->entry.load(std::memory_order_relaxed) != e) {
    return PELMARIN_STATUS_FILE_NOT_OPEN;
  }
  const bool mine = e->txn && e->owner == std::this_thread::get_id();
  if (mine) TakeMark(e, nullptr);
  if (how != 0 && how != PELMARIN_EXPECT_LATER && how != PELMARIN_EXPECT_LAST) {
    return PELMARIN_STATUS_INVALID_OPERATION;
  }
  if (mine && how != 0) {
    e->marked = h;
    e->mark = how;
  }
  return PELMARIN_STATUS_OK;
}

}  // namespace
}  // namespace pelmarin_support

extern "C" {

int32_t RecordCall(int32_t operation, void* position_block, void* data_buffer,
                   uint16_t* data_length, void* key_buffer, int32_t key_number,
                   int32_t key_table_entry) {
  try {
    return pelmarin_support::Dispatch(operation, position_block, data_buffer, data_length,
                                      key_buffer, key_number);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_expect(void* position_block, int32_t how) {
  try {
    return pelmarin_support::Expect(position_block, how);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t OpenRecordFile(int32_t* key_table, const char* path, int32_t mode, void* position_block) {
  try {
    return pelmarin_support::Open(key_table, path, position_block);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_create_record_files(const char* data_set, int32_t count,
                                             const char* const* names,
                                             const pelmarin_file_definition* const* definitions) {
  try {
    return pelmarin_support::CreateMany(data_set, count, names, definitions);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_create_data_set(const char* data_set, int32_t count,
                                         const char* const* names,
                                         const pelmarin_file_definition* const* definitions,
                                         int32_t property_count, const char* const* property_names,
                                         const char* const* property_values) {
  try {
    return pelmarin_support::CreateDataSet(data_set, count, names, definitions, property_count,
                                           property_names, property_values);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_begin(const char* data_set, int write) {
  try {
    return pelmarin_support::HostBegin(data_set, write);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_end(const char* data_set) {
  try {
    return pelmarin_support::HostEnd(data_set, PELMARIN_OP_END_TRANSACTION);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_abort(const char* data_set) {
  try {
    return pelmarin_support::HostEnd(data_set, PELMARIN_OP_ABORT_TRANSACTION);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_get_property(const char* data_set, const char* name, char* value,
                                      size_t size) {
  try {
    return pelmarin_support::GetProperty(data_set, name, value, size);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t pelmarin_support_set_property(const char* data_set, const char* name, const char* value) {
  try {
    return pelmarin_support::SetProperty(data_set, name, value);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

}  // extern "C"
