// The options of the list commands.
#include "listing.h"

#include "record_file.h"

namespace pelmarin_cli {

// with_filter must match the value passed to ReadListOptions, which reads --alt, --set and --clear
// only when it is true.
std::vector<OptionSpec> ListOptions(bool with_filter, const char* key_name) {
  std::vector<OptionSpec> options;
  if (with_filter) {
    options.push_back({"alt", nullptr, "list in the alternate order (by text) instead of by code"});
  }
  options.push_back(
      {"last", nullptr, "walk backwards from the last record (with --limit: the last N)"});
  options.push_back({"after", key_name, "start just after this record (named by its key)"});
  options.push_back({"before", key_name, "walk backwards from just before this record"});
  options.push_back({"limit", "N", "list at most N records"});
  if (with_filter) {
    options.push_back({"set", "MASK", "only records whose flags have every bit of MASK set"});
    options.push_back({"clear", "MASK", "only records whose flags have every bit of MASK clear"});
  }
  options.push_back({"page-size", "N", "records fetched per library call (default 100)"});
  options.push_back({"json", nullptr, "print a JSON array"});
  return options;
}

void ReadListOptions(const Args& args, std::size_t key_width, bool with_filter,
                     ListRequest* request) {
  if (!args.positional.empty()) {
    throw UsageError{"unexpected argument '" + DisplayText(args.positional[0]) + "'"};
  }
  const std::string* after = args.Value("after");
  const std::string* before = args.Value("before");
  if (after != nullptr && before != nullptr) {
    throw UsageError{"--after and --before cannot be given together"};
  }
  // --last, --after and --before each fix where the walk starts, so at most one may be given.
  if (args.Has("last") && (after != nullptr || before != nullptr)) {
    throw UsageError{"--last cannot be given with --after or --before"};
  }
  request->alt = with_filter && args.Has("alt");
  request->backwards = args.Has("last") || before != nullptr;
  // At most one of the two is set here; with neither, start is null and the walk begins at an end
  // of the file.
  const std::string* start = after != nullptr ? after : before;
  if (start != nullptr) {
    request->has_start = true;
    const char* option = after != nullptr ? "--after" : "--before";
    request->start_key = FieldArg(option, *start, key_width);
    if (FieldBlank(request->start_key.data(), key_width)) {
      throw UsageError{std::string(option) + " needs a key that is not blank"};
    }
  }
  // An option not given leaves the request's default in place: no limit, and pages of 100.
  if (const std::string* v = args.Value("limit")) request->limit = CountValue("--limit", *v);
  if (const std::string* v = args.Value("page-size")) {
    request->page_size = CountValue("--page-size", *v);
  }
  if (with_filter) {
    if (const std::string* v = args.Value("set")) request->must_set = FlagsValue("--set", *v);
    if (const std::string* v = args.Value("clear")) {
      request->must_clear = FlagsValue("--clear", *v);
    }
  }
}

void RequireStartRecord(const ListRequest& request, const std::string& kind,
                        const std::string& key_name, const std::function<int32_t(char*)>& read) {
  if (!request.has_start) return;
  // read takes a writable buffer, so it gets a copy, and the message below still shows the key as
  // it was asked for.
  std::string key = request.start_key;
  int32_t r = read(&key[0]);
  if (r == PELMARIN_UNAVAILABLE) throw Unavailable("listing " + kind + "s");
  if (r != PELMARIN_OK) {
    throw CommandFailure{
        kExitNotFound,
        NoRecord(kind, key_name, ShownField(request.start_key)).message + " to start from"};
  }
}

}  // namespace pelmarin_cli

namespace pelmarin_cli {

namespace {

// A file without an alternate key has alt_key -1 and is walked by key 0 even when alt is set.
int WalkKeyOf(const WalkedFile& file, const ListRequest& request) {
  return request.alt && file.alt_key >= 0 ? file.alt_key : 0;
}

bool PassesFilter(const unsigned char* record, const ListRequest& request) {
  // The flags are stored low byte first: bytes 0x05 and 0x01 make 0x0105. A must_set of 0x0004
  // then passes, while a must_clear of 0x0100 rejects the record. Masks of zero let every record
  // through.
  const unsigned flags = static_cast<unsigned>(record[8]) | static_cast<unsigned>(record[9]) << 8;
  // Cut to 16 bits, the width of the flags: higher bits in a mask could never match a record.
  const unsigned set = static_cast<unsigned>(request.must_set) & 0xFFFFu;
  const unsigned clear = static_cast<unsigned>(request.must_clear) & 0xFFFFu;
  return (flags & set) == set && (flags & clear) == 0;
}

// Only builds the failure; the callers throw it.
CommandFailure WalkStopped(const WalkedFile& file, const ListRequest& request, const char* last_key,
                           const std::string& why) {
  return CommandFailure{kExitUnavailable, "listing " + std::string(file.kind) + "s stopped " +
                                              WalkPlace(file, request, last_key) + ": " + why +
                                              "; 'pelmarin check' tells more"};
}

}  // namespace

std::string WalkPlace(const WalkedFile& file, const ListRequest& request, const char* last_key) {
  const char* order = request.alt && file.alt_order != nullptr ? file.alt_order : file.order;
  if (last_key == nullptr) {
    return std::string(request.backwards ? "at the last " : "at the first ") + file.kind + " in " +
           order;
  }
  return std::string(request.backwards ? "before " : "after ") + file.kind + " '" +
         ShownField(last_key, file.key_width) + "' in " + order;
}

WalkEnd CheckWalkEnd(const WalkedFile& file, const ListRequest& request, const char* last_key) {
  // Opens the file anew, so this check keeps its own place in it, apart from the list function's
  // paging.
  RecordFile f(file.name);
  int32_t status = f.Open();
  if (status != PELMARIN_STATUS_OK) {
    throw WalkStopped(file, request, last_key,
                      std::string(file.name) + " cannot be opened: " + StatusText(status));
  }
  const int k = WalkKeyOf(file, request);
  const int32_t step = request.backwards ? PELMARIN_OP_GET_PREVIOUS : PELMARIN_OP_GET_NEXT;
  if (last_key != nullptr) {
    // The record the walk stands on, found by its key 0 as the library finds
    // it, then on the walk's own key.
    std::vector<unsigned char> key0(f.key_length(0), ' ');
    // The key may be longer than the field that names the record; the rest stays filled with
    // spaces. The smaller of the two sizes keeps the copy within both buffers.
    std::memcpy(key0.data(), last_key, std::min(key0.size(), file.key_width));
    status = f.Get(PELMARIN_OP_GET_EQUAL, 0, key0.data());
    // Without that record there is no place to step on from, so the walk counts as ended rather
    // than failed.
    if (status == PELMARIN_STATUS_KEY_NOT_FOUND) return WalkEnd::kEnd;  // removed meanwhile
    uint32_t position = 0;
    // The lookup set the place along key 0. To step in the alternate order, the same record is
    // read again by its position, this time on key k. When k is 0 the place already fits.
    if (status == PELMARIN_STATUS_OK && k != 0) {
      status = f.Position(&position) ? f.GetDirect(position, k) : PELMARIN_STATUS_IO_ERROR;
    }
    if (status != PELMARIN_STATUS_OK) {
      throw WalkStopped(file, request, last_key,
                        std::string(file.name) + " cannot be read there: " + StatusText(status));
    }
    status = f.Get(step, k);
  } else {
    // Nothing was listed yet, so the check begins where the walk did: at the last record for a
    // backward walk, otherwise at the first.
    status = f.Get(request.backwards ? PELMARIN_OP_GET_LAST : PELMARIN_OP_GET_FIRST, k);
  }
  for (; status == PELMARIN_STATUS_OK; status = f.Get(step, k)) {
    // Records the filter turns away were rightly left out of the listing, so they are stepped
    // over; only one that passes proves that the walk stopped early.
    if (!file.filter || PassesFilter(f.record(), request)) return WalkEnd::kMore;
  }
  // Only the end-of-file status counts as the end. Any other one is an error and must not pass for
  // a complete listing.
  if (status == PELMARIN_STATUS_END_OF_FILE) return WalkEnd::kEnd;
  throw WalkStopped(
      file, request, last_key,
      std::string(file.name) +
          (last_key != nullptr ? " cannot be read past it: " : " cannot be read there: ") +
          StatusText(status));
}

// Throws nothing itself, as its caller is already reporting a failure and only wants the place.
// *reached is written only for records read after last_key, so the caller must fill it with
// last_key beforehand.
bool LastReadable(const WalkedFile& file, const ListRequest& request, const char* last_key,
                  char* reached) {
  RecordFile f(file.name);
  if (f.Open() != PELMARIN_STATUS_OK) return last_key != nullptr;
  const int k = WalkKeyOf(file, request);
  const int32_t step = request.backwards ? PELMARIN_OP_GET_PREVIOUS : PELMARIN_OP_GET_NEXT;
  // The record last listed was read once already, so it counts as found even if no further one can
  // be read.
  bool found = last_key != nullptr;
  int32_t status;
  if (last_key != nullptr) {
    std::vector<unsigned char> key0(f.key_length(0), ' ');
    std::memcpy(key0.data(), last_key, std::min(key0.size(), file.key_width));
    status = f.Get(PELMARIN_OP_GET_EQUAL, 0, key0.data());
    uint32_t position = 0;
    if (status == PELMARIN_STATUS_OK && k != 0) {
      status = f.Position(&position) ? f.GetDirect(position, k) : PELMARIN_STATUS_IO_ERROR;
    }
    // If the record cannot be found again, the status stays an error, the loop below is skipped
    // and *reached keeps what the caller put there.
    if (status == PELMARIN_STATUS_OK) status = f.Get(step, k);
  } else {
    status = f.Get(request.backwards ? PELMARIN_OP_GET_LAST : PELMARIN_OP_GET_FIRST, k);
  }
  // No filter is applied, since the question is how far the file can be read, not what would be
  // listed. The end of the file and an error both end the loop.
  for (; status == PELMARIN_STATUS_OK; status = f.Get(step, k)) {
    std::memcpy(reached, f.record(), file.key_width);
    found = true;
  }
  return found;
}

// The count along the other key knows no filter, limit or start, so listed must come from a walk
// over the whole file. ListAll calls this only for such requests.
void CheckWalkCount(const WalkedFile& file, const ListRequest& request, std::size_t listed) {
  RecordFile f(file.name);
  int32_t status = f.Open();
  if (status != PELMARIN_STATUS_OK) {
    throw CommandFailure{kExitUnavailable,
                         std::string(file.name) + " cannot be opened: " + StatusText(status)};
  }
  const int walked = WalkKeyOf(file, request);
  // A walk by key 0 is compared with key 1, and a walk by any other key with key 0. An entry
  // missing from one index then shows as a difference.
  const int other = walked == 0 ? 1 : 0;
  // With a single key there is nothing to compare with, and the walk is accepted as it stands.
  if (other >= f.key_count()) return;
  int64_t count = 0;
  // The callback is empty because only the count matters.
  status = WalkKey(&f, other, &count, [] {});
  // A count that broke off before the end would be too low to compare, so it is told as a failure
  // of its own.
  if (status != PELMARIN_STATUS_END_OF_FILE) {
    throw CommandFailure{kExitUnavailable,
                         WalkFailure(&f, other, count, status) + "; 'pelmarin check' tells more"};
  }
  // For example, 120 records along key 0 against 118 listed in the alternate order means two were
  // missed.
  if (static_cast<std::size_t>(count) != listed) {
    const char* order = request.alt && file.alt_order != nullptr ? file.alt_order : file.order;
    throw CommandFailure{kExitUnavailable, std::string(file.name) + " holds " +
                                               std::to_string(count) + " records along key " +
                                               std::to_string(other) + ", but the walk in " +
                                               order + " listed " + std::to_string(listed) +
                                               "; 'pelmarin check' tells more"};
  }
}

}  // namespace pelmarin_cli
