// Small helpers shared by the tests.
#ifndef PELMARIN_TESTS_COMMON_TEST_UTIL_H_
#define PELMARIN_TESTS_COMMON_TEST_UTIL_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace pelmarin_test {

// A temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Copies text into a fixed field of width bytes, filling the rest with spaces
// (text longer than width is cut).
void SetField(void* field, std::size_t width, const std::string& text);

// The field's bytes as a string of exactly width bytes.
std::string FieldBytes(const void* field, std::size_t width);

// The whole content of a file ("" when it cannot be read), and a file
// written anew with text; both byte for byte.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// text padded with spaces to width bytes.
std::string Padded(const std::string& text, std::size_t width);

// True when all n bytes are zero.
bool AllZero(const void* p, std::size_t n);

// One entry of a tagged-field area: tag byte, 16-bit little-endian length,
// data.
struct TagEntry {
  unsigned char tag;
  std::string data;
};

// The bytes of a tagged-field area holding these entries back to back.
std::vector<unsigned char> TagChain(const std::vector<TagEntry>& entries);

// Creates the five record files in dir (fails the current test otherwise).
void CreateStandardFilesOrFail(const std::string& dir);

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_TEST_UTIL_H_
