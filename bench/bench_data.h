// Data directories for the library benchmarks: one per size, created with
// the five record files and filled on first use, removed at exit. Using one
// reloads the library on it.
#ifndef PELMARIN_BENCH_BENCH_DATA_H_
#define PELMARIN_BENCH_BENCH_DATA_H_

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace pelmarin_bench {

class DataDirectories {
 public:
  ~DataDirectories() {
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    std::error_code ignored;
    for (const auto& entry : dirs_) std::filesystem::remove_all(entry.second, ignored);
  }

  // Makes the library work on the directory for `size`; a new one is filled
  // by `fill` (through the library) first. False when it cannot be built.
  bool Use(int size, const std::function<bool()>& fill) {
    auto found = dirs_.find(size);
    if (found != dirs_.end()) return Switch(found->second);
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/pelmarin-bench.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return false;
    const std::string dir = buffer.data();
    dirs_[size] = dir;
    std::string failed;
    if (pelmarin_tools::CreateStandardFiles(dir, &failed) != 0) return false;
    return Switch(dir) && fill();
  }

 private:
  bool Switch(const std::string& dir) {
    if (dir == current_) return true;
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    pelmarin_support_set_data_directory((dir + "/").c_str());
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
    current_ = dir;
    return true;
  }

  std::map<int, std::string> dirs_;
  std::string current_;
};

}  // namespace pelmarin_bench

#endif  // PELMARIN_BENCH_BENCH_DATA_H_
