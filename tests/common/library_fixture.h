// Fixture for tests of the library's functions on real record files: a fresh
// data set (a temporary directory, or a schema on the PostgreSQL test
// server) with the five files, the library unloaded and
// loaded again so that the test starts from "loaded, files closed", and the
// fault-injecting record manager installed over the real one.
#ifndef PELMARIN_TESTS_COMMON_LIBRARY_FIXTURE_H_
#define PELMARIN_TESTS_COMMON_LIBRARY_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "common/fault_record_manager.h"
#include "common/test_backend.h"
#include "common/test_util.h"

namespace pelmarin_test {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;     // files created, data directory set, library reloaded
  void TearDown() override;  // library reloaded (files closed), data directory cleared

  // Unloads and loads the library again (closes the files that were open).
  void ReloadLibrary();

  // The data directory, ending in '/'.
  const std::string& data_dir() const { return data_dir_; }

  TempDir dir_;
  ScratchDataSet data_;  // the five files, on the backend the tests run on
  std::string data_dir_;
  FaultRecordManager faults_;
};

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_LIBRARY_FIXTURE_H_
