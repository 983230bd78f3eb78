/*
 * Starts each test from a freshly loaded library by sending it a detach and then an attach
 * in-process, after the data directory has been pointed at the new files.
 */
#include "common/library_fixture.h"

#include "frame/frame.h"
#include "pelmarin_support.h"

namespace pelmarin_test {

void LibraryTest::SetUp() {
  PELMARIN_REQUIRE_BACKEND();
  ASSERT_FALSE(dir_.path().empty());
  CreateStandardFilesOrFail(data_.name());
  data_dir_ = data_.name();
  pelmarin_support_set_data_directory(data_dir_.c_str());
  ReloadLibrary();
  // Drops whatever the reload recorded.
  faults_.ClearCalls();
  faults_.ClearNotices();
}

void LibraryTest::TearDown() {
  faults_.ClearFaults();
  ReloadLibrary();
  pelmarin_support_set_data_directory(nullptr);
}

void LibraryTest::ReloadLibrary() {
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
}

}  // namespace pelmarin_test
