// The options of the list commands.
#include "listing.h"

namespace pelmarin_cli {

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
  if (args.Has("last") && (after != nullptr || before != nullptr)) {
    throw UsageError{"--last cannot be given with --after or --before"};
  }
  request->alt = with_filter && args.Has("alt");
  request->backwards = args.Has("last") || before != nullptr;
  const std::string* start = after != nullptr ? after : before;
  if (start != nullptr) {
    request->has_start = true;
    const char* option = after != nullptr ? "--after" : "--before";
    request->start_key = FieldArg(option, *start, key_width);
    if (FieldBlank(request->start_key.data(), key_width)) {
      throw UsageError{std::string(option) + " needs a key that is not blank"};
    }
  }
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
