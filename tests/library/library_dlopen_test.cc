// The shared library end to end: loaded and unloaded with dlopen and dlclose,
// talking to the real support library.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/dataset_faults.h"
#include "common/process.h"
#include "common/test_util.h"
#include "pelmarin.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::Padded;
using pelmarin_test::SetField;
using pelmarin_test::TempDir;

using ReadFn = int32_t (*)(char*, LocationRecord*);
using WriteFn = int32_t (*)(char*, LocationRecord*);
using DeleteFn = int32_t (*)(char*);

struct Captured {
  int16_t kind;
  std::string source;
  int32_t code;
  std::string message;
};

std::mutex g_mu;
std::vector<Captured> g_notices;

void Capture(const pelmarin_notice* notice, void*) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_notices.push_back(Captured{notice->kind, notice->source, notice->code, notice->message});
}

std::vector<Captured> Notices() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_notices;
}

// Open descriptors of this process on files inside dir.
int OpenFilesIn(const std::string& dir) {
  std::string prefix = std::filesystem::canonical(dir).string() + "/";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

class LibraryDlopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mu);
    g_notices.clear();
    pelmarin_support_set_notice_handler(&Capture, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
    pelmarin_support_set_notice_handler(nullptr, nullptr);
    pelmarin_support_set_data_directory(nullptr);
  }

  void Load() {
    ASSERT_EQ(handle_, nullptr);
    handle_ = dlopen(PELMARIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    read_ = reinterpret_cast<ReadFn>(dlsym(handle_, "location_read1by_code"));
    write_ = reinterpret_cast<WriteFn>(dlsym(handle_, "location_write1_code"));
    delete_ = reinterpret_cast<DeleteFn>(dlsym(handle_, "location_delete_code"));
    ASSERT_NE(read_, nullptr);
    ASSERT_NE(write_, nullptr);
    ASSERT_NE(delete_, nullptr);
  }

  void Unload() {
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(dlclose(handle_), 0) << dlerror();
    handle_ = nullptr;
    // Really gone, so that the next load starts afresh.
    void* again = dlopen(PELMARIN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "the library stayed loaded after dlclose";
    if (again != nullptr) dlclose(again);
  }

  int32_t Read(const std::string& code, LocationRecord* out) {
    char key[8];
    SetField(key, 8, code);
    return read_(key, out);
  }

  void* handle_ = nullptr;
  ReadFn read_ = nullptr;
  WriteFn write_ = nullptr;
  DeleteFn delete_ = nullptr;
};

TEST_F(LibraryDlopenTest, ExportsTheLocationFunctionsAndHidesTheFrame) {
  Load();
  const char* hidden[] = {"AcquireFiles",
                          "ReleaseFiles",
                          "FileCall",
                          "TrimmedLength",
                          "ReportFailure",
                          "LibraryEntry",
                          "_ZN8pelmarin12AcquireFilesEv",
                          "_ZN8pelmarin12ReleaseFilesEv",
                          "_ZN8pelmarin8FileCallENS_6FileIdEiPvi",
                          "_ZN8pelmarin13TrimmedLengthEPKvi",
                          "_ZN8pelmarin13ReportFailureEPKciS1_",
                          "_ZN8pelmarin12LibraryEntryEPvjS0_",
                          "_ZN8pelmarin20CopyLocationToCallerEP14LocationRecord"};
  for (const char* name : hidden) {
    EXPECT_EQ(dlsym(handle_, name), nullptr) << name << " is exported";
  }
}

TEST_F(LibraryDlopenTest, LoadFailUnloadLoadAgain) {
  TempDir full;
  pelmarin_test::CreateStandardFilesOrFail(full.path());
  TempDir partial;
  pelmarin_test::CreateStandardFilesOrFail(partial.path());
  ASSERT_EQ(pelmarin_test::RemoveRecordFile(partial.path(), "LOCATS2.DBF"), "");

  // A data set missing one file: one report, then 3 on every call.
  ASSERT_EQ(pelmarin_support_set_data_directory(partial.path().c_str()), 0);
  Load();
  EXPECT_TRUE(Notices().empty());  // nothing opens at load
  EXPECT_EQ(OpenFilesIn(partial.path()), 0);
  LocationRecord out;
  EXPECT_EQ(Read("A", &out), 3);
  EXPECT_EQ(Read("A", &out), 3);
  EXPECT_EQ(Read("", &out), 4);
  std::vector<Captured> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, 5);
  EXPECT_EQ(notices[0].source, "Pelmarin");
  EXPECT_LT(notices[0].code, 0);  // bit 31
  EXPECT_GE(static_cast<uint32_t>(notices[0].code) & 0x7FFFFFFFu, 40000u);
  EXPECT_EQ(notices[0].message, "Pelmarin files not opened");
  // The data set of the four files that opened stays open until unload.
  EXPECT_GT(OpenFilesIn(partial.path()), 0);
  Unload();
  EXPECT_EQ(OpenFilesIn(partial.path()), 0);

  // A new load starts afresh, here with every file present.
  ASSERT_EQ(pelmarin_support_set_data_directory(full.path().c_str()), 0);
  Load();
  LocationRecord record;
  SetField(record.code, 8, "LX1");
  record.flags = 0x4242;
  SetField(record.text, 30, "Over the bridge");
  char blank[8];
  SetField(blank, 8, "");
  EXPECT_EQ(write_(blank, &record), 0);
  EXPECT_EQ(Read("LX1", &out), 0);
  EXPECT_EQ(out.flags, 0x4242);
  EXPECT_EQ(std::string(out.text, 30), Padded("Over the bridge", 30));
  Unload();
  EXPECT_EQ(OpenFilesIn(full.path()), 0);

  // The location is in the file, read by a third load.
  Load();
  EXPECT_EQ(Read("LX1", &out), 0);
  char code[8];
  SetField(code, 8, "LX1");
  EXPECT_EQ(delete_(code), 0);
  EXPECT_EQ(Read("LX1", &out), 6);
  Unload();
  EXPECT_EQ(Notices().size(), 1u);
}

// A host that loads the library with dlopen (so the support library comes in
// only then) and ends through exit() with the files open: the library closes
// them from its unload code after the support library's static objects are
// destroyed, which must not touch freed memory (the sanitizer builds tell).
TEST_F(LibraryDlopenTest, AHostEndingWithTheFilesOpenExitsCleanly) {
  TempDir dir;
  pelmarin_test::CreateStandardFilesOrFail(dir.path());
  const pelmarin_test::RunResult run =
      pelmarin_test::RunProcess(PELMARIN_DLOPEN_HOST_PATH, {PELMARIN_LIBRARY_PATH, dir.path()});
  ASSERT_EQ(run.status, 0) << run;
  ASSERT_EQ(pelmarin_support_set_data_directory(dir.path().c_str()), 0);
  Load();
  LocationRecord out;
  EXPECT_EQ(Read("EXIT", &out), 0);
  Unload();
}

}  // namespace
