// Paging through a whole file with the library's list functions.
#ifndef PELMARIN_TOOLS_CLI_LISTING_H_
#define PELMARIN_TOOLS_CLI_LISTING_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "pelmarin.h"

namespace pelmarin_cli {

// What a list command asks for.
struct ListRequest {
  bool alt = false;
  bool backwards = false;  // --last or --before
  bool has_start = false;  // --after or --before
  std::string start_key;   // the key field of the start record, padded
  int32_t limit = -1;      // -1: no limit
  int32_t must_set = 0;
  int32_t must_clear = 0;
  int32_t page_size = 100;
  // Compare a whole walk's records with the file's count (CheckWalkCount):
  // only where nothing can change the file between the two, inside one
  // read transaction.
  bool check_count = false;
};

// The list options common to doctors, locations and areas.
std::vector<OptionSpec> ListOptions(bool with_filter, const char* key_name);

// Reads the list options into *request; key_width is the width of the start
// key field. Throws UsageError for conflicting or bad options.
void ReadListOptions(const Args& args, std::size_t key_width, bool with_filter,
                     ListRequest* request);

// With --after or --before, makes sure the start record exists, so that a
// mistyped key is told rather than listed from: read(key) is the family's
// lookup by that key and returns the library's result. kind and key_name
// name it in the message ("doctor", "code").
void RequireStartRecord(const ListRequest& request, const std::string& kind,
                        const std::string& key_name, const std::function<int32_t(char*)>& read);

// A key field as its key compares it: ASCII letters folded to upper case.
inline std::string FoldedKey(const char* field, std::size_t width) {
  std::string s(field, width);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

inline bool EntryFilled(const void* entry, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(entry);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

// The file a list function walks, as the command checks the walk.
struct WalkedFile {
  const char* name;       // "DOCTORS2.DBF"
  const char* kind;       // "doctor"
  int alt_key;            // the key of --alt, or -1
  bool filter;            // the flag filter applies (flags at bytes 8-9)
  std::size_t key_width;  // the key-0 field that names the start record
  const char* order;      // "code order"
  const char* alt_order;  // "text order", or nullptr
};

// What ListAll checks when a page ends short of its count: whether the
// record manager, walking the same key from the last record listed, reaches
// the end of the file. kEnd: it does. kMore: a record the walk should have
// listed follows. Throws a CommandFailure (3) when the file cannot be read
// there, naming the file, the key and the record reached. last_key is the
// key-0 field of the last record listed, or null when none was.
enum class WalkEnd { kEnd, kMore };
WalkEnd CheckWalkEnd(const WalkedFile& file, const ListRequest& request, const char* last_key);

// From the record the walk stands on (last_key, or its start when null),
// walks on through the record manager as far as the file can be read, and
// copies the key-0 field of the last record read into *reached. False when
// not even the first could be read.
bool LastReadable(const WalkedFile& file, const ListRequest& request, const char* last_key,
                  char* reached);

// Throws a CommandFailure (3) when the number of records a whole walk listed
// differs from the number of records the file holds along another key.
void CheckWalkCount(const WalkedFile& file, const ListRequest& request, std::size_t listed);

// Where a walk stood, for messages: "after doctor 'D7' in code order", or
// "at the first doctor in code order".
std::string WalkPlace(const WalkedFile& file, const ListRequest& request, const char* last_key);

// Fetch(mode, start key buffer, out, count) calls the list function; KeyOf
// gives the entry's key field (key_width bytes) to continue from. Forward
// walks continue with mode 2 after the last entry of a page; backward walks
// with mode 3 before the first. Returns the entries in key order. Throws a
// CommandFailure (3) for result 3, and when the walk ends before the end of
// the file (CheckWalkEnd, CheckWalkCount): a listing never passes for the
// whole file when records could not be read.
template <typename Entry>
std::vector<Entry> ListAll(const ListRequest& request, const WalkedFile& file,
                           const std::function<int32_t(int32_t, char*, Entry*, int32_t)>& fetch,
                           const std::function<const char*(const Entry&)>& key_of) {
  const std::size_t key_width = file.key_width;
  std::vector<Entry> result;
  std::vector<char> key(std::max<std::size_t>(key_width, 1), ' ');
  if (request.has_start) std::memcpy(key.data(), request.start_key.data(), key_width);
  bool from_key = request.has_start;  // key holds the record to go on from
  int32_t mode;
  if (request.backwards) {
    mode = request.has_start ? PELMARIN_LIST_BEFORE : PELMARIN_LIST_LAST;
  } else {
    mode = request.has_start ? PELMARIN_LIST_AFTER : PELMARIN_LIST_FIRST;
  }
  int64_t remaining = request.limit < 0 ? INT64_MAX : request.limit;
  bool checked_more = false;  // a short page was found to be followed by more
  // Key 0 is unique: a value listed twice is damage, and paging on from it
  // could go round and round.
  std::set<std::string> seen;
  std::vector<Entry> page;
  while (remaining > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(request.page_size, remaining));
    page.assign(static_cast<std::size_t>(n), Entry());
    std::memset(page.data(), 0, sizeof(Entry) * page.size());
    std::vector<char> key_buffer = key;  // the library may write into it
    int32_t r = fetch(mode, key_buffer.data(), page.data(), n);
    if (r == PELMARIN_UNAVAILABLE) {
      // The library gives nothing of a page it could not read whole: the
      // record manager finds the last record it can read from there on.
      std::vector<char> at = key;
      const bool at_key = LastReadable(file, request, from_key ? key.data() : nullptr, at.data());
      throw Unavailable("listing " + std::string(file.kind) + "s " +
                        WalkPlace(file, request, at_key ? at.data() : nullptr));
    }
    std::size_t filled = 0;
    while (filled < page.size() && EntryFilled(&page[filled], sizeof(Entry))) ++filled;
    for (std::size_t i = 0; i < filled; ++i) {
      if (!seen.insert(FoldedKey(key_of(page[i]), key_width)).second) {
        throw CommandFailure{kExitUnavailable,
                             "listing " + std::string(file.kind) + "s met two records of " +
                                 file.name + " with the key '" +
                                 ShownField(key_of(page[i]), key_width) +
                                 "', which no two may share; 'pelmarin check' tells more"};
      }
    }
    if (request.backwards) {
      result.insert(result.begin(), page.begin(), page.begin() + filled);
    } else {
      result.insert(result.end(), page.begin(), page.begin() + filled);
    }
    remaining -= static_cast<int64_t>(filled);
    if (filled > 0) {
      const Entry& next_from = request.backwards ? page.front() : page[filled - 1];
      std::memcpy(key.data(), key_of(next_from), key_width);
      from_key = true;
      mode = request.backwards ? PELMARIN_LIST_BEFORE : PELMARIN_LIST_AFTER;
    }
    if (static_cast<int32_t>(filled) < n) {
      // The library ended the walk: at the end of the file, or where it
      // could not read on. A record found behind the end is asked for once
      // more (it may have been written meanwhile); found again, the walk
      // failed.
      if (CheckWalkEnd(file, request, from_key ? key.data() : nullptr) == WalkEnd::kEnd) break;
      if (filled == 0 && checked_more) {
        throw CommandFailure{kExitUnavailable,
                             "listing " + std::string(file.kind) + "s stopped " +
                                 WalkPlace(file, request, from_key ? key.data() : nullptr) +
                                 ", but " + file.name +
                                 " holds more records there; 'pelmarin check' tells more"};
      }
      checked_more = true;
    }
  }
  if (request.check_count && request.limit < 0 && !request.has_start && request.must_set == 0 &&
      request.must_clear == 0) {
    CheckWalkCount(file, request, result.size());
  }
  return result;
}

// Every record of a file, by the request (in the library's key order).
std::vector<DoctorListEntry> ListDoctors(const ListRequest& request);
std::vector<LocationRecord> ListLocations(const ListRequest& request);
std::vector<AreaRecord> ListAreas(const ListRequest& request);

// Every link of an area, in code order. Throws a CommandFailure for result 3.
std::vector<AreaLocationEntry> AreaLinks(int32_t unique);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_LISTING_H_
