// Host transactions of the command.
#include "transaction.h"

#include "cli.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "record_file.h"

namespace pelmarin_cli {

// Opens a host transaction in the constructor and ends it at most once, through Commit, Abort or
// the destructor. These share active_, which becomes true only after a successful begin, so a call
// on a closed transaction does nothing.
DataSetTransaction::DataSetTransaction(Kind kind, const std::string& what) : what_(what) {
  const int32_t status = pelmarin_support_begin(nullptr, kind == kWrite ? 1 : 0);
  if (status != PELMARIN_STATUS_OK) {
    throw CommandFailure{kExitUnavailable, what + ": cannot begin a transaction on " +
                                               DataDirectoryShown() + ": " + StatusText(status)};
  }
  active_ = true;
}

DataSetTransaction::~DataSetTransaction() { Abort(); }

void DataSetTransaction::Commit() {
  if (!active_) return;
  // Cleared before the call, so that when ending fails and this throws, the destructor does not
  // abort as well.
  active_ = false;
  const int32_t status = pelmarin_support_end(nullptr);
  if (status != PELMARIN_STATUS_OK) {
    throw CommandFailure{kExitUnavailable,
                         what_ + ": the transaction on " + DataDirectoryShown() +
                             " failed to end, and nothing of it was kept: " + StatusText(status)};
  }
}

void DataSetTransaction::Abort() {
  if (!active_) return;
  active_ = false;
  pelmarin_support_abort(nullptr);
}

}  // namespace pelmarin_cli
