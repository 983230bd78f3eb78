/*
 * Gives tests temporary directories, whole-file reads and writes, and builders for fixed-width and
 * tagged record fields. TempDir and CreateStandardFilesOrFail report trouble as GoogleTest
 * failures, while ReadFile and WriteFile report nothing to the caller.
 */
#include "common/test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "standard_files.h"

namespace pelmarin_test {

TempDir::TempDir() {
  // Under TMPDIR (or the system's temporary folder), with a name no other
  // process has taken.
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    ADD_FAILURE() << "no temporary folder: " << ec.message();
    return;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    snprintf(name, sizeof name, "pelmarin-test.%08x", static_cast<unsigned>(random()));
    const std::filesystem::path candidate = base / name;
    // create_directory returns false without an error when the name is already taken, so the loop
    // draws another; a real error ends it below.
    if (std::filesystem::create_directory(candidate, ec)) {
      // Kept as UTF-8, which the destructor turns back with u8path.
      path_ = candidate.u8string();
      return;
    }
    if (ec) break;
  }
  ADD_FAILURE() << "cannot make a temporary folder in " << base.u8string() << ": " << ec.message();
}

TempDir::~TempDir() {
  // Empty when the constructor failed, and then there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

void SetField(void* field, std::size_t width, const std::string& text) {
  char* out = static_cast<char*>(field);
  // With width 5, "abc" copies 3 bytes and adds 2 spaces; "abcdefg" copies 5 and adds none. No
  // terminating null is written.
  std::size_t n = text.size() < width ? text.size() : width;
  std::memcpy(out, text.data(), n);
  std::memset(out + n, ' ', width - n);
}

std::string FieldBytes(const void* field, std::size_t width) {
  return std::string(static_cast<const char*>(field), width);
}

std::string Padded(const std::string& text, std::size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

bool AllZero(const void* p, std::size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

std::vector<unsigned char> TagChain(const std::vector<TagEntry>& entries) {
  std::vector<unsigned char> area;
  for (const TagEntry& e : entries) {
    area.push_back(e.tag);
    // Low byte first: 300 bytes of data (0x012C) give 0x2C, 0x01. Data must stay within 65535
    // bytes to fit the two length bytes.
    area.push_back(static_cast<unsigned char>(e.data.size() & 0xFF));
    area.push_back(static_cast<unsigned char>(e.data.size() >> 8));
    area.insert(area.end(), e.data.begin(), e.data.end());
  }
  return area;
}

void CreateStandardFilesOrFail(const std::string& dir) {
  std::string failed;
  int32_t status = pelmarin_tools::CreateStandardFiles(dir, &failed);
  // ASSERT_EQ returns from this function only; the caller runs on unless it checks for a fatal
  // failure.
  ASSERT_EQ(status, 0) << "creating " << failed << " in " << dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace pelmarin_test
