// Paging through a whole file with the library's list functions.
#ifndef PELMARIN_TOOLS_CLI_LISTING_H_
#define PELMARIN_TOOLS_CLI_LISTING_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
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

inline bool EntryFilled(const void* entry, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(entry);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

// Fetch(mode, start key buffer, out, count) calls the list function; KeyOf
// gives the entry's key field (key_width bytes) to continue from. Forward
// walks continue with mode 2 after the last entry of a page; backward walks
// with mode 3 before the first. Returns the entries in key order, or throws a
// CommandFailure for result 3.
template <typename Entry>
std::vector<Entry> ListAll(const ListRequest& request, std::size_t key_width,
                           const std::function<int32_t(int32_t, char*, Entry*, int32_t)>& fetch,
                           const std::function<const char*(const Entry&)>& key_of,
                           const std::string& what) {
  std::vector<Entry> result;
  std::vector<char> key(std::max<std::size_t>(key_width, 1), ' ');
  if (request.has_start) std::memcpy(key.data(), request.start_key.data(), key_width);
  int32_t mode;
  if (request.backwards) {
    mode = request.has_start ? PELMARIN_LIST_BEFORE : PELMARIN_LIST_LAST;
  } else {
    mode = request.has_start ? PELMARIN_LIST_AFTER : PELMARIN_LIST_FIRST;
  }
  int64_t remaining = request.limit < 0 ? INT64_MAX : request.limit;
  std::vector<Entry> page;
  while (remaining > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(request.page_size, remaining));
    page.assign(static_cast<std::size_t>(n), Entry());
    std::memset(page.data(), 0, sizeof(Entry) * page.size());
    std::vector<char> key_buffer = key;  // the library may write into it
    int32_t r = fetch(mode, key_buffer.data(), page.data(), n);
    if (r == PELMARIN_UNAVAILABLE) throw Unavailable("listing " + what);
    std::size_t filled = 0;
    while (filled < page.size() && EntryFilled(&page[filled], sizeof(Entry))) ++filled;
    if (request.backwards) {
      result.insert(result.begin(), page.begin(), page.begin() + filled);
    } else {
      result.insert(result.end(), page.begin(), page.begin() + filled);
    }
    remaining -= static_cast<int64_t>(filled);
    if (static_cast<int32_t>(filled) < n) break;  // the walk reached the end
    const Entry& next_from = request.backwards ? page.front() : page[filled - 1];
    std::memcpy(key.data(), key_of(next_from), key_width);
    mode = request.backwards ? PELMARIN_LIST_BEFORE : PELMARIN_LIST_AFTER;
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
