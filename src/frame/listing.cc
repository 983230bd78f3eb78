// ListRecords: the one walk behind doctor_list2, location_list1 and
// area_list1.
#include "frame/listing.h"

#include <stddef.h>
#include <string.h>

#include "frame/bytes.h"
#include "frame/frame.h"

namespace pelmarin {

namespace {

constexpr int kListingKeySize = 100;
constexpr int kFlagsOffset = 8;

bool Passes(const ListingSpec& listing, uint16_t must_set, uint16_t must_clear) {
  if (!listing.filter) return true;
  const uint16_t flags = LoadU16(RecordBuffer(listing.file) + kFlagsOffset);
  return (flags & must_set) == must_set && (flags & must_clear) == 0;
}

}  // namespace

int32_t ListRecords(const ListingSpec& listing, int32_t must_set, int32_t must_clear, int32_t mode,
                    void* start_key, int32_t alt_order, void* out, int32_t count) {
  // A negative count is outside the interface; it lists and clears nothing
  // rather than clearing a negative byte count.
  if (count < 0) count = 0;
  if (out == nullptr && count > 0) return kResultBadArgument;
  unsigned char* entries = static_cast<unsigned char*>(out);
  const size_t entry_size = static_cast<size_t>(listing.entry_size);
  if (count > 0) memset(entries, 0, static_cast<size_t>(count) * entry_size);

  if (!AcquireFiles()) return kResultUnavailable;
  // One snapshot for the whole walk, so that each step is one step of an
  // open cursor of the record manager.
  const int32_t begin_status = BeginCall(kReadingCall);
  if (begin_status != 0) return FailCall(begin_status, listing.file);

  const FileId file = listing.file;
  const bool alternate = alt_order != 0 && listing.alternate_key >= 0;
  const int32_t key = alternate ? listing.alternate_key : 0;
  const bool forward = mode == 0 || mode == 2;
  const int32_t step = forward ? kOpGetNext : kOpGetPrevious;
  const uint16_t set_mask = static_cast<uint16_t>(must_set & 0xFFFF);
  const uint16_t clear_mask = static_cast<uint16_t>(must_clear & 0xFFFF);

  // The key buffer of every Get but the start GetEqual. It is neither set nor
  // read here: GetNext and GetPrevious follow the position block, not the
  // buffer, and the record manager may write the delivered key into it.
  unsigned char listing_key[kListingKeySize];

  int32_t status;
  // Set when the start record was found but its place could not be carried
  // over to the alternate key: whatever the status, that is no end.
  bool start_failed = false;
  if (mode == 0) {
    status = FileCall(file, kOpGetFirst, listing_key, key);
  } else if (mode == 1) {
    status = FileCall(file, kOpGetLast, listing_key, key);
  } else {
    // The start record is always named by its key-0 value.
    status = FileCall(file, kOpGetEqual, start_key, 0);
    if (status == 0 && alternate) {
      // Carry the record's place over to the alternate key, so the walk goes
      // on from that very record among others with the same alternate value.
      unsigned char position[4];
      status = FileCall(file, kOpGetPosition, position, 0);
      if (status == 0) {
        memcpy(RecordBuffer(file), position, sizeof position);
        status = FileCall(file, kOpGetDirect, listing_key, key);
      }
      start_failed = status != 0;
    }
    if (status == 0) status = FileCall(file, step, listing_key, key);
  }

  // Backward walks fill from the end of the array, so the entries stand in key
  // order and one move at the end brings them to the front.
  int32_t filled = 0;
  while (filled < count && status == 0) {
    if (Passes(listing, set_mask, clear_mask)) {
      const int32_t target = forward ? filled : count - 1 - filled;
      listing.copy_entry(entries + static_cast<size_t>(target) * entry_size);
      ++filled;
    }
    status = FileCall(file, step, listing_key, key);
  }
  // The end of the key, or a start record that does not exist, ends the
  // walk; any other status is a failure, and no part of the page is given.
  if (status != 0 && (start_failed || !NoRecord(status))) {
    if (count > 0) memset(entries, 0, static_cast<size_t>(count) * entry_size);
    return FailCall(status, file);
  }

  if (!forward && filled != 0 && filled < count) {
    const size_t used = static_cast<size_t>(filled) * entry_size;
    const size_t unused = static_cast<size_t>(count - filled) * entry_size;
    memmove(entries, entries + unused, used);
    memset(entries + used, 0, unused);
  }

  EndCall();
  ReleaseFiles();
  return kResultOk;
}

}  // namespace pelmarin
