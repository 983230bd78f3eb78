// A transaction of the command's thread on the data set (the support
// library's host transactions): the library's calls and the command's own
// record-manager calls made while it is open join it, so that a read
// transaction is one snapshot of every file and a write transaction lands
// whole or not at all.
#ifndef PELMARIN_TOOLS_CLI_TRANSACTION_H_
#define PELMARIN_TOOLS_CLI_TRANSACTION_H_

#include <string>

namespace pelmarin_cli {

class DataSetTransaction {
 public:
  enum Kind { kRead, kWrite };

  // Begins the transaction. Throws a CommandFailure (3) when it cannot
  // begin; what names the work ("exporting").
  DataSetTransaction(Kind kind, const std::string& what);
  // Aborts it unless Commit ended it.
  ~DataSetTransaction();
  DataSetTransaction(const DataSetTransaction&) = delete;
  DataSetTransaction& operator=(const DataSetTransaction&) = delete;

  // Ends it, making a write transaction's changes durable; throws a
  // CommandFailure (3) when that fails (nothing of it is kept then).
  void Commit();
  // Undoes it (a write transaction's changes are dropped).
  void Abort();

  // True while it is open.
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::string what_;
};

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_TRANSACTION_H_
