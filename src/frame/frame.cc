// The file set, the module lock, open on first use, close on unload and the
// per-file gateway. All state is static and zero at load.
#include "frame/frame.h"

#include <stdio.h>
#include <string.h>

#include "frame/bytes.h"
#include "frame/report.h"
#include "port/port.h"

namespace pelmarin {
namespace {

// OpenRecordFile's status for an unusable file name; also used when the path
// cannot be built.
constexpr int32_t kStatusBadFileName = 11;
// The status of an open whose file is not the one the library expects.
constexpr int32_t kStatusWrongFile = 30;

// Set in OpenMask once an opening pass has failed.
constexpr uint32_t kOpenFailedBit = 0x80000000u;
constexpr uint32_t kAllOpen = 0x1Fu;

// Size of the path buffer: the platform's path limit.
constexpr int kPathSize = port::kPathLimit;

// Key table entries: key length in bits 0-7, key flags in bits 16-23
// (duplicates 0x01), autoincrement in bit 25.
constexpr int32_t kEntryLengthMask = 0xFF;
constexpr int32_t kEntryDuplicates = 0x01 << 16;
constexpr int32_t kEntryAutoincrement = 1 << 25;

// What the library relies on of one key of a file: its length (0: any that
// fits the 100-byte listing key buffer), that it is unique, that it numbers
// new records.
struct KeyNeed {
  int key;
  int length;
  bool unique;
  bool autoincrement;
};

// Record buffers. Aligned generously: they are handed to the record manager
// as data buffers.
alignas(16) unsigned char g_doctors_record[195];
alignas(16) unsigned char g_ancillary_record[286];
alignas(16) unsigned char g_locations_record[68];
alignas(16) unsigned char g_areas_record[84];
alignas(16) unsigned char g_area_links_record[14];

struct FileSlot {
  const char* const name;
  const uint32_t open_bit;
  const uint16_t record_length;
  unsigned char* const record_buffer;
  // Filled by OpenRecordFile, then used only by the record manager.
  alignas(16) unsigned char position_block[kPositionBlockSize];
  // One entry per key, filled by OpenRecordFile.
  int32_t key_table[kMaxKeys];
  // The keys the library uses (key -1 ends the list).
  const KeyNeed needs[3];
};

FileSlot g_files[kFileCount] = {
    {"DOCTORS2.DBF",
     0x01u,
     195,
     g_doctors_record,
     {},
     {},
     {{0, 8, true, false}, {1, 0, false, false}, {-1, 0, false, false}}},
    {"DOCANCIL.DBF",
     0x02u,
     286,
     g_ancillary_record,
     {},
     {},
     {{0, 8, true, false}, {1, 20, false, false}, {-1, 0, false, false}}},
    {"LOCATS2.DBF",
     0x04u,
     68,
     g_locations_record,
     {},
     {},
     {{0, 8, true, false}, {2, 0, false, false}, {-1, 0, false, false}}},
    {"AREA.DBF",
     0x08u,
     84,
     g_areas_record,
     {},
     {},
     {{0, 20, false, false}, {1, 4, true, true}, {-1, 0, false, false}}},
    {"AREALOC.DBF",
     0x10u,
     14,
     g_area_links_record,
     {},
     {},
     {{0, 12, false, false}, {-1, 0, false, false}, {-1, 0, false, false}}},
};

// The definition that the record manager's Stat returns: its magic number at
// bytes 0-3, the record length at bytes 6-7.
constexpr int kDefinitionSize = 556;
constexpr uint32_t kDefinitionMagic = 0x4446504Du;
constexpr int kDefinitionRecordLength = 6;

// True when the open file is the file the library expects under its name:
// the record length and the keys it uses. Another kind of record file
// standing under the name (a link file copied over the doctor file) would
// have the record manager read past the key buffers the library hands it.
// A record manager that does not tell its files' definitions (it does not
// know Stat, or answers it without one) keeps its key table to itself too:
// its file is taken as it opened.
bool FileFitsSlot(FileSlot& slot) {
  if (Ops().record_operations_only) return true;
  unsigned char definition[kDefinitionSize];
  memset(definition, 0, sizeof definition);
  uint16_t length = sizeof definition;
  const int32_t status =
      Ops().record_call(kOpStat, slot.position_block, definition, &length, nullptr, 0, 0);
  if (status == kStatusInvalidOperation) return true;
  if (status != 0) return false;
  if (LoadU32(definition) != kDefinitionMagic) return true;
  const uint16_t record_length = static_cast<uint16_t>(
      definition[kDefinitionRecordLength] | (definition[kDefinitionRecordLength + 1] << 8));
  if (record_length != slot.record_length) return false;
  for (const KeyNeed& need : slot.needs) {
    if (need.key < 0) break;
    const int32_t entry = slot.key_table[need.key];
    const int key_length = entry & kEntryLengthMask;
    if (key_length == 0 || (need.length != 0 && key_length != need.length)) return false;
    if (need.unique && (entry & kEntryDuplicates) != 0) return false;
    if (need.autoincrement && (entry & kEntryAutoincrement) == 0) return false;
  }
  return true;
}

uint32_t g_open_mask = 0;
int32_t g_last_open_status = 0;
port::CriticalSection g_module_lock;
bool g_loaded = false;

// Closes every file whose bit is set in the open mask.
void CloseOpenFiles() {
  const RecordManagerOps& ops = Ops();
  for (FileSlot& slot : g_files) {
    if ((g_open_mask & slot.open_bit) != 0) {
      uint16_t length = 0;
      ops.record_call(kOpClose, slot.position_block, nullptr, &length, nullptr, 0, 0);
    }
  }
}

// Opens every file in table order from the data directory. Runs with the
// module lock held, once per load: a failed pass is not run again, except
// after a database server could not be reached (95). An outage passes, and a
// host started during one must not stay without its files until it is
// restarted: such a pass closes what it opened and leaves the open mask 0,
// so that the next call opens the files again.
void OpenAllFiles() {
  const RecordManagerOps& ops = Ops();
  bool server_unreachable = false;
  for (int i = 0; i < kFileCount; ++i) {
    FileSlot& slot = g_files[i];
    char path[kPathSize];
    const char* directory = ops.data_directory();
    int32_t status = kStatusBadFileName;
    if (directory != nullptr) {
      int n = snprintf(path, sizeof path, "%s%s", directory, slot.name);
      if (n >= 0 && n < kPathSize) {
        status = ops.open_record_file(slot.key_table, path, 0, slot.position_block);
        if (status == 0 && !FileFitsSlot(slot)) {
          uint16_t length = 0;
          ops.record_call(kOpClose, slot.position_block, nullptr, &length, nullptr, 0, 0);
          memset(slot.key_table, 0, sizeof slot.key_table);
          status = kStatusWrongFile;
        }
      }
    }
    if (status == 0) {
      g_open_mask |= slot.open_bit;
    } else {
      g_last_open_status = status;
      if (status == kStatusServerUnavailable) server_unreachable = true;
    }
  }
  if (g_open_mask != kAllOpen) {
    g_open_mask |= kOpenFailedBit;
    ReportFailure("Pelmarin", ReportCode(g_last_open_status), "Pelmarin files not opened");
    if (server_unreachable) {
      CloseOpenFiles();
      g_open_mask = 0;
    }
  }
}

void Attach() {
  if (g_loaded) return;
  for (FileSlot& slot : g_files) {
    memset(slot.position_block, 0, sizeof slot.position_block);
    memset(slot.record_buffer, 0, slot.record_length);
    memset(slot.key_table, 0, sizeof slot.key_table);
  }
  g_open_mask = 0;
  g_last_open_status = 0;
  AttachSupportLibrary();
  port::InitializeCriticalSection(&g_module_lock);
  AttachReports();
  g_loaded = true;
}

// Closes what the opening pass opened. The lock is not taken: the host does
// not unload while a call runs.
void Detach() {
  if (!g_loaded) return;
  CloseOpenFiles();
  g_open_mask = 0;
  DetachReports();
  port::DeleteCriticalSection(&g_module_lock);
  g_loaded = false;
}

}  // namespace

const char* FileName(FileId file) { return g_files[file].name; }

uint16_t RecordLength(FileId file) { return g_files[file].record_length; }

uint32_t OpenBit(FileId file) { return g_files[file].open_bit; }

unsigned char* RecordBuffer(FileId file) { return g_files[file].record_buffer; }

bool AcquireFiles() {
  port::EnterCriticalSection(&g_module_lock);
  if (g_open_mask == 0) {
    OpenAllFiles();
    if (g_open_mask == 0) {
      // A pass that will be run again (see OpenAllFiles).
      port::LeaveCriticalSection(&g_module_lock);
      return false;
    }
  }
  if ((g_open_mask & kOpenFailedBit) != 0) {
    port::LeaveCriticalSection(&g_module_lock);
    return false;
  }
  return true;
}

void ReleaseFiles() { port::LeaveCriticalSection(&g_module_lock); }

// Nonzero while a writing call runs without the write lock (BeginCall): the
// status its writes fail with. Only used with the module lock held.
int32_t g_refused_write_status = 0;

// True while the call's transaction (BeginCall) is open. Module lock held.
bool g_call_transaction = false;

namespace {

bool IsWrite(int32_t operation) {
  return operation == kOpInsert || operation == kOpUpdate || operation == kOpDelete;
}

}  // namespace

int32_t FileCall(FileId file, int32_t operation, void* key_buffer, int32_t key_number) {
  return FileCall(file, operation, key_buffer, key_number, kPlainWrite);
}

int32_t FileCall(FileId file, int32_t operation, void* key_buffer, int32_t key_number,
                 WriteMark mark) {
  FileSlot& slot = g_files[file];
  if (g_refused_write_status != 0 && IsWrite(operation)) return g_refused_write_status;
  const RecordManagerOps& ops = Ops();
  if (operation == kOpGetPosition) {
    uint16_t length = 4;
    return ops.record_call(kOpGetPosition, slot.position_block, key_buffer, &length, nullptr, 0, 0);
  }
  uint16_t length = slot.record_length;
  int32_t entry = (key_number >= 0 && key_number < kMaxKeys) ? slot.key_table[key_number] : 0;
  // Marks only mean something inside the call's transaction; a support
  // library without them gets the plain write alone.
  if (mark != kPlainWrite && g_call_transaction && ops.expect != nullptr && IsWrite(operation)) {
    ops.expect(slot.position_block, mark);
  }
  return ops.record_call(operation, slot.position_block, slot.record_buffer, &length, key_buffer,
                         key_number, entry);
}

namespace {

int32_t Begin(int32_t key) {
  uint16_t length = 0;
  return Ops().record_call(kOpBeginTransaction, g_files[0].position_block, nullptr, &length,
                           nullptr, key, 0);
}

// Statuses of a refused write lock under which a writing call still runs,
// reading only.
bool WriteLockRefused(int32_t status) {
  return status == kStatusFileBusy || status == kStatusRecordBusy || status == kStatusAccessDenied;
}

// Begins a transaction, or a nested level in this thread's own; a record
// manager without nested levels is asked for a plain transaction.
int32_t BeginLevel(bool write) {
  const int32_t status = Begin(write ? kTransactionNestedWrite : kTransactionNestedRead);
  if (status != kStatusInvalidKeyNumber) return status;
  return Begin(write ? kTransactionWrite : kTransactionRead);
}

}  // namespace

int32_t BeginCall(CallKind kind) {
  g_refused_write_status = 0;
  g_call_transaction = false;
  // A record manager of record operations alone: the call's operations run
  // as they stand, each one whole by itself.
  if (Ops().record_operations_only) return 0;
  int32_t status = BeginLevel(kind == kWritingCall);
  if (status == kStatusInvalidOperation) {
    // A record manager without transactions: the call's operations run as
    // they stand, each one whole by itself.
    return 0;
  }
  if (status != 0 && kind == kWritingCall && WriteLockRefused(status) && BeginLevel(false) == 0) {
    g_refused_write_status = status;
    status = 0;
  }
  g_call_transaction = status == 0;
  return status;
}

int32_t EndCall() {
  g_refused_write_status = 0;
  if (!g_call_transaction) return 0;
  g_call_transaction = false;
  uint16_t length = 0;
  return Ops().record_call(kOpEndTransaction, g_files[0].position_block, nullptr, &length, nullptr,
                           0, 0);
}

void AbortCall() {
  g_refused_write_status = 0;
  if (!g_call_transaction) return;
  g_call_transaction = false;
  uint16_t length = 0;
  Ops().record_call(kOpAbortTransaction, g_files[0].position_block, nullptr, &length, nullptr, 0,
                    0);
}

int32_t FailCall(int32_t status, FileId file) {
  AbortCall();
  ReleaseFiles();
  ReportWriteFailure(status, FileName(file));
  return kResultUnavailable;
}

bool NoRecord(int32_t status) { return status == kStatusKeyNotFound || status == kStatusEndOfFile; }

int32_t TrimmedLength(const void* field, int32_t width) {
  if (field == nullptr) return 0;
  const unsigned char* bytes = static_cast<const unsigned char*>(field);
  int32_t length = 0;
  for (int32_t i = 0; i < width; ++i) {
    if (bytes[i] == 0) break;
    if (bytes[i] != ' ') length = i + 1;
  }
  return length;
}

bool SameCode(const void* a, const void* b) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (int i = 0; i < 8; ++i) {
    unsigned char cx = x[i];
    unsigned char cy = y[i];
    if (cx >= 'a' && cx <= 'z') cx = static_cast<unsigned char>(cx - 'a' + 'A');
    if (cy >= 'a' && cy <= 'z') cy = static_cast<unsigned char>(cy - 'a' + 'A');
    if (cx != cy) return false;
  }
  return true;
}

int LibraryEntry(void* module, uint32_t reason, void* reserved) {
  if (reason == kProcessAttach) {
    Attach();
  } else if (reason == kProcessDetach) {
    Detach();
  }
  return 1;
}

uint32_t OpenMask() { return g_open_mask; }

int32_t LastOpenStatus() { return g_last_open_status; }

}  // namespace pelmarin

// Load and unload notifications. They sit beside LibraryEntry so that every
// program linking the frame, statically too, gets them. The Windows DLL also
// gets the loader's through DllMain (entry_win.cc); attaching or detaching a
// second time does nothing.
__attribute__((constructor)) static void PelmarinLoad() {
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
}

__attribute__((destructor)) static void PelmarinUnload() {
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
}
