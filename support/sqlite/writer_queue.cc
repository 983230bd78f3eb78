/*
 * Turns a shared counter into a ring of slot locks, so that a writer waits only on the one just
 * ahead. Take draws a number and claims the matching slot while it holds the ticket slot, then
 * waits with that released; slot_ carries the claim to Give. Open and Close both end a turn still
 * held before the file is closed.
 */
#include "sqlite/writer_queue.h"

#include <chrono>

namespace pelmarin_support {
namespace {

constexpr int kTicketSlot = platform::kLockSlots;

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool WriterQueue::Open(const std::string& path, bool local) {
  Close();
  return platform::OpenLockFile(path, &file_, local) == 0;
}

void WriterQueue::Close() {
  Give();
  platform::CloseLockFile(&file_);
}

bool WriterQueue::Take(int timeout_ms) {
  if (!open() || slot_ >= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!platform::LockSlot(&file_, kTicketSlot, timeout_ms)) return false;
  const uint64_t ticket = platform::ReadLockCounter(&file_);
  platform::WriteLockCounter(&file_, ticket + 1);
  const int mine = static_cast<int>(ticket % platform::kLockSlots);
  // Adding kLockSlots first keeps the unsigned subtraction from wrapping at ticket 0, which waits
  // for slot kLockSlots - 1.
  const int before = static_cast<int>((ticket + platform::kLockSlots - 1) % platform::kLockSlots);
  // The slot is free unless kLockSlots writers queue at once; then this one
  // goes without holding it, and the one behind meets SQLite's lock.
  const bool held = platform::TryLockSlot(&file_, mine);
  // Released only after the own slot is claimed, or the next ticket could find that slot free and
  // overtake.
  platform::UnlockSlot(&file_, kTicketSlot);
  if (!platform::WaitForSlot(&file_, before, MillisecondsLeft(deadline))) {
    if (held) platform::UnlockSlot(&file_, mine);
    return false;
  }
  slot_ = held ? mine : -1;
  return true;
}

void WriterQueue::Give() {
  if (slot_ < 0) return;
  platform::UnlockSlot(&file_, slot_);
  slot_ = -1;
}

}  // namespace pelmarin_support
