/*
 * Sits between the pelmarin code and the support library's record manager, noting the calls that
 * pass and answering chosen ones with a status the test set. The constructor installs a table of
 * static hooks, which find the object through g_active. OpenHook remembers which file each
 * position block was opened for, and RecordCallHook uses that to match faults and label calls. The
 * mutex guards the object's lists and settings, and is released while the support library runs.
 */
#include "common/fault_record_manager.h"

#include <cstring>

namespace pelmarin_test {
namespace {

// The hooks get no context argument, so this is their only way to the object. When it is null they
// pass calls straight on. It is read without a lock, so create and destroy the object while no
// other thread makes calls.
FaultRecordManager* g_active = nullptr;

// The number of bytes PostNoticeHook copies from a request, whatever it holds; a caller's block
// must be at least this long.
constexpr std::size_t kRequestSize = 452;
constexpr std::size_t kReportSize = 148;

// Faults and recorded calls use this short name: "data/orders" becomes "orders". A null path gives
// "".
std::string BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

FaultRecordManager::FaultRecordManager() {
  ops_.record_call = &RecordCallHook;
  ops_.open_record_file = &OpenHook;
  ops_.data_directory = &DataDirectoryHook;
  ops_.sender_identity = &SenderHook;
  ops_.post_notice = &PostNoticeHook;
  ops_.expect = &ExpectHook;
  // Set before the table is installed, so that the first call to arrive already finds the object.
  g_active = this;
  pelmarin::InstallRecordManagerOps(&ops_);
}

FaultRecordManager::~FaultRecordManager() {
  // ops_ is a member, so the table is withdrawn before the object goes away.
  pelmarin::InstallRecordManagerOps(nullptr);
  // An object created later may have taken over g_active; it is then left in place.
  if (g_active == this) g_active = nullptr;
}

// nth counts matching calls from now on: 0 fails every one, 3 only the third.
void FaultRecordManager::FailOperation(const std::string& file, int32_t operation, int32_t status,
                                       int nth) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(Fault{file, operation, status, nth, 0});
}

void FaultRecordManager::FailOpen(const std::string& file, int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  // OpenHook looks only at the file and the status, so every open of the file fails until
  // ClearFaults.
  open_faults_.push_back(Fault{file, 0, status, 0, 0});
}

// Counts calls through RecordCallHook on any file, transactions included, but not opens. 1 means
// the next call, and 0 switches the fault off.
void FaultRecordManager::FailNthCall(int nth, int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  nth_call_ = nth;
  nth_status_ = status;
}

void FaultRecordManager::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
  open_faults_.clear();
  nth_call_ = 0;
}

void FaultRecordManager::UseExpect(bool use) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ops_.expect = use ? &ExpectHook : nullptr;
  }
  // Installed again, so that the change does not depend on whether the library kept a copy of the
  // table.
  pelmarin::InstallRecordManagerOps(&ops_);
}

std::vector<FaultRecordManager::Expectation> FaultRecordManager::Expectations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expectations_;
}

void FaultRecordManager::SetSender(const char* eight_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  sender_set_ = true;
  sender_null_ = false;
  // Copies a fixed number of bytes, zero bytes included, so the argument needs no terminator but
  // must be that long.
  std::memcpy(sender_, eight_bytes, sizeof sender_);
}

void FaultRecordManager::SetNoSender() {
  std::lock_guard<std::mutex> lock(mu_);
  sender_set_ = true;
  sender_null_ = true;
}

// Null is an answer of its own: the hook then returns null instead of asking the support library,
// as it does while no directory was set.
void FaultRecordManager::SetDataDirectory(const char* directory_or_null) {
  std::lock_guard<std::mutex> lock(mu_);
  directory_set_ = true;
  directory_null_ = directory_or_null == nullptr;
  directory_ = directory_or_null != nullptr ? directory_or_null : "";
}

std::vector<RecordedCall> FaultRecordManager::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FaultRecordManager::CallsOn(const std::string& file) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  for (const RecordedCall& call : calls_) {
    if (call.file == file) out.push_back(call);
  }
  return out;
}

// Keeps the position blocks, so files that are open now are still named in later calls. Faults and
// notices stay as well.
void FaultRecordManager::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  opens_.clear();
  closes_.clear();
  expectations_.clear();
}

std::vector<std::string> FaultRecordManager::Opens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}

std::vector<std::string> FaultRecordManager::Closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}

std::vector<PostedNotice> FaultRecordManager::Notices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notices_;
}

void FaultRecordManager::ClearNotices() {
  std::lock_guard<std::mutex> lock(mu_);
  notices_.clear();
}

// The caller must hold mu_; locking it here again would deadlock. Blocks are compared by address,
// and one that was never opened through OpenHook gives "".
std::string FaultRecordManager::FileOf(const void* position_block) const {
  for (const Slot& slot : slots_) {
    if (slot.position_block == position_block) return slot.file;
  }
  return "";
}

// Chooses a fault under the lock, makes the real call without it, and locks again to note the
// result.
int32_t FaultRecordManager::RecordCallHook(int32_t operation, void* position_block,
                                           void* data_buffer, uint16_t* data_length,
                                           void* key_buffer, int32_t key_number,
                                           int32_t key_table_entry) {
  FaultRecordManager* self = g_active;
  if (self == nullptr) {
    return pelmarin::SupportLibraryOps().record_call(operation, position_block, data_buffer,
                                                     data_length, key_buffer, key_number,
                                                     key_table_entry);
  }
  std::string file;
  bool inject = false;
  int32_t status = 0;
  int32_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    // A mark holds for the next call only, and only for a call on its block.
    if (self->marked_block_ == position_block) mark = self->mark_;
    self->marked_block_ = nullptr;
    self->mark_ = 0;
    // Transactions belong to the data set, not to the file whose position
    // block names it.
    const bool transaction = operation == pelmarin::kOpBeginTransaction ||
                             operation == pelmarin::kOpEndTransaction ||
                             operation == pelmarin::kOpAbortTransaction;
    file = transaction ? kTransactionFile : self->FileOf(position_block);
    // Set to 3, the counter goes to 2, then 1, and fires at 0, where it stays off. It comes before
    // the faults by file, which do not count a call it takes.
    if (self->nth_call_ > 0 && --self->nth_call_ == 0) {
      inject = true;
      status = self->nth_status_;
    }
    for (Fault& fault : self->faults_) {
      // Once a fault is chosen, the later ones do not count this call. Two faults with nth 1 on
      // the same file and operation therefore fail the first call and the second.
      if (inject) break;
      if (fault.file != file || fault.operation != operation) continue;
      ++fault.seen;
      if (fault.nth == 0 || fault.nth == fault.seen) {
        inject = true;
        status = fault.status;
      }
    }
    // Noted before the outcome is known, so a close that fails is listed too.
    if (operation == pelmarin::kOpClose) self->closes_.push_back(file);
  }
  // An injected failure never reaches the support library, so the data set and the caller's
  // buffers stay untouched.
  if (!inject) {
    const pelmarin::RecordManagerOps& support = pelmarin::SupportLibraryOps();
    // ExpectHook only stored the mark; it is handed on here, right before the call it belongs to.
    // With an injected failure it is dropped, so it cannot stick to a later call.
    if (mark != 0 && support.expect != nullptr) support.expect(position_block, mark);
    status = support.record_call(operation, position_block, data_buffer, data_length, key_buffer,
                                 key_number, key_table_entry);
  }
  std::lock_guard<std::mutex> lock(self->mu_);
  // Added after the call returns, so calls from several threads are listed in the order they
  // finished.
  self->calls_.push_back(RecordedCall{file, operation, key_number, status, inject, mark});
  return status;
}

int32_t FaultRecordManager::OpenHook(int32_t* key_table, const char* path, int32_t mode,
                                     void* position_block) {
  FaultRecordManager* self = g_active;
  if (self == nullptr) {
    return pelmarin::SupportLibraryOps().open_record_file(key_table, path, mode, position_block);
  }
  std::string file = BaseName(path);
  bool inject = false;
  int32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->opens_.push_back(file);
    // The loop does not stop at a match, so of several faults for one file the one added last
    // gives the status.
    for (const Fault& fault : self->open_faults_) {
      if (fault.file == file) {
        inject = true;
        status = fault.status;
      }
    }
    bool known = false;
    for (Slot& slot : self->slots_) {
      if (slot.position_block == position_block) {
        slot.file = file;
        known = true;
      }
    }
    // A block used again for another file had its slot renamed above, so each address has one
    // slot. The slot is kept even when the open fails.
    if (!known) self->slots_.push_back(Slot{position_block, file});
  }
  if (!inject) {
    status = pelmarin::SupportLibraryOps().open_record_file(key_table, path, mode, position_block);
  }
  std::lock_guard<std::mutex> lock(self->mu_);
  // Opens are listed with operation 0 and key number 0, so CallsOn shows them among the file's
  // other calls.
  self->calls_.push_back(RecordedCall{file, 0, 0, status, inject});
  return status;
}

const char* FaultRecordManager::DataDirectoryHook() {
  FaultRecordManager* self = g_active;
  if (self != nullptr) {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->directory_set_) {
      // The pointer refers to the object's own string and holds only until the next
      // SetDataDirectory.
      return self->directory_null_ ? nullptr : self->directory_.c_str();
    }
  }
  return pelmarin::SupportLibraryOps().data_directory();
}

const char* FaultRecordManager::SenderHook() {
  FaultRecordManager* self = g_active;
  if (self != nullptr) {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->sender_set_) return self->sender_null_ ? nullptr : self->sender_;
  }
  return pelmarin::SupportLibraryOps().sender_identity();
}

// Only one mark is held: a second one replaces the first, even for another block. The answer is 0
// without asking the support library, which hears of the mark only when the call is made.
int32_t FaultRecordManager::ExpectHook(void* position_block, int32_t how) {
  FaultRecordManager* self = g_active;
  if (self == nullptr) {
    const pelmarin::RecordManagerOps& support = pelmarin::SupportLibraryOps();
    return support.expect != nullptr ? support.expect(position_block, how) : 0;
  }
  std::lock_guard<std::mutex> lock(self->mu_);
  self->expectations_.push_back(Expectation{self->FileOf(position_block), how});
  self->marked_block_ = position_block;
  self->mark_ = how;
  return 0;
}

// While an object is active the notice is kept here and not posted, and the caller is told 0. The
// bytes are copied because the caller's blocks may be gone by the time a test looks.
int32_t FaultRecordManager::PostNoticeHook(void* request) {
  FaultRecordManager* self = g_active;
  if (self == nullptr) return pelmarin::SupportLibraryOps().post_notice(request);
  PostedNotice notice;
  const unsigned char* bytes = static_cast<const unsigned char*>(request);
  notice.request.assign(bytes, bytes + kRequestSize);
  // The report block's full address is at offset 24 in a 64-bit build; a
  // 32-bit build has it at offset 16.
  const unsigned char* report = nullptr;
  if (sizeof(void*) == 8) {
    // Copied byte by byte, since the request need not be aligned for a pointer.
    std::memcpy(&report, bytes + 24, sizeof report);
  } else {
    std::memcpy(&report, bytes + 16, sizeof report);
  }
  // A request without a report block leaves notice.report empty.
  if (report != nullptr) notice.report.assign(report, report + kReportSize);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->notices_.push_back(std::move(notice));
  return 0;
}

}  // namespace pelmarin_test
