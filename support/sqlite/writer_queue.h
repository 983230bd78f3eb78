// The queue of a database's writers: writers of every process take turns in
// the order they asked, through a lock file beside the database.
//
// SQLite's own busy handler sleeps and tries again, so a writer can lose the
// write lock to others again and again. The queue hands the turn on in
// order: a writer draws a ticket (guarded by the lock file's slot
// kLockSlots), holds the slot of its ticket, and waits for the slot of the
// ticket before it to be let go. Its holder lets its slot go after COMMIT or
// ROLLBACK, or by ending in any way. SQLite's locks stay underneath: the
// queue only orders the writers, nothing depends on it for correctness. A
// writer that gives up waiting (the busy timeout) lets its slot go, so the
// one behind it may meet SQLite's lock still held and wait for it as before.
// Readers never take part.
#ifndef PELMARIN_SUPPORT_SQLITE_WRITER_QUEUE_H_
#define PELMARIN_SUPPORT_SQLITE_WRITER_QUEUE_H_

#include <stdint.h>

#include <string>

#include "platform/platform.h"

namespace pelmarin_support {

class WriterQueue {
 public:
  WriterQueue() = default;
  ~WriterQueue() { Close(); }
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Opens the lock file at path. False when it cannot be had (a directory
  // this process may not write): the writers then go without the queue.
  // local: see platform::OpenLockFile.
  bool Open(const std::string& path, bool local);
  void Close();
  bool open() const { return file_.handle != -1; }

  // Waits for this writer's turn, at most timeout_ms. True when it is its
  // turn (always without a queue); false when the time ran out first.
  bool Take(int timeout_ms);
  // Ends the turn taken; nothing without one.
  void Give();

  // The lock file, for the other slots' uses (null when not open).
  platform::LockFile* file() { return open() ? &file_ : nullptr; }

 private:
  platform::LockFile file_;
  int slot_ = -1;  // the slot held during a turn
};

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_SQLITE_WRITER_QUEUE_H_
