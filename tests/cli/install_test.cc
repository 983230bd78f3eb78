// The installed package: `cmake --install` into a temporary prefix, the
// example host built against it with pkg-config and with find_package, and
// run on a data directory made by the installed command; the installed
// Python module, which finds the installed library by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "cli/shell.h"
#include "common/test_util.h"

namespace {

namespace fs = std::filesystem;
using pelmarin_test::Quote;
using pelmarin_test::Sh;
using pelmarin_test::ShellResult;
using pelmarin_test::TempDir;

// Flags the example needs to load libraries built with sanitizers.
std::string SanitizerFlags() {
#if defined(__SANITIZE_ADDRESS__)
  return "-fsanitize=address,undefined";
#elif defined(__SANITIZE_THREAD__)
  return "-fsanitize=thread";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return "-fsanitize=address,undefined";
#elif __has_feature(thread_sanitizer)
  return "-fsanitize=thread";
#else
  return "";
#endif
#else
  return "";
#endif
}

fs::path FindFile(const fs::path& root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return fs::path();
}

TEST(InstallTest, ExampleHostBuildsAgainstTheInstalledPackageAndRuns) {
  TempDir tmp;
  const std::string prefix = tmp.File("prefix");
  ShellResult r =
      Sh("cmake --install " + Quote(PELMARIN_BINARY_DIR) + " --prefix " + Quote(prefix));
  ASSERT_EQ(r.status, 0) << r.output;

  for (const char* header : {"pelmarin.h", "pelmarin_support.h", "pelmarin_recordmgr.h"}) {
    EXPECT_TRUE(fs::exists(prefix + "/include/" + header)) << header;
  }
  const std::string cli = prefix + "/bin/pelmarin";
  ASSERT_TRUE(fs::exists(cli));
  fs::path pc = FindFile(prefix, "pelmarin.pc");
  ASSERT_FALSE(pc.empty()) << "no pelmarin.pc under " << prefix;
  ASSERT_FALSE(FindFile(prefix, "PelmarinConfig.cmake").empty());
  const std::string libdir = pc.parent_path().parent_path().string();
  EXPECT_TRUE(fs::exists(libdir + "/libpelmarin.so"));
  EXPECT_TRUE(fs::exists(libdir + "/libpelmarin_support.so"));

  // The installed command finds the installed libraries by its run path.
  r = Sh("env -u LD_LIBRARY_PATH ldd " + Quote(cli));
  for (const char* lib : {"libpelmarin.so.1 => ", "libpelmarin_support.so.1 => "}) {
    std::size_t at = r.output.find(lib);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.compare(at + std::strlen(lib), prefix.size(), prefix), 0) << r.output;
  }
  const std::string data_pc = tmp.File("data-pc");
  const std::string data_cmake = tmp.File("data-cmake");
  for (const std::string& data : {data_pc, data_cmake}) {
    r = Sh("env -u LD_LIBRARY_PATH " + Quote(cli) + " init " + Quote(data));
    ASSERT_EQ(r.status, 0) << r.output;
  }

  const std::string source = std::string(PELMARIN_SOURCE_DIR) + "/examples";
  const std::string sanitize = SanitizerFlags();

  // pkg-config
  const std::string host_pc = tmp.File("host-pc");
  r = Sh("PKG_CONFIG_PATH=" + Quote(pc.parent_path().string()) + " sh -c " +
         Quote("cc -std=c99 -Wall -Wextra -Werror " + sanitize + " -o " + Quote(host_pc) + " " +
               Quote(source + "/host.c") + " $(pkg-config --cflags --libs pelmarin) -Wl,-rpath," +
               Quote(libdir)));
  ASSERT_EQ(r.status, 0) << r.output;
  r = Sh(Quote(host_pc) + " " + Quote(data_pc));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("read: HOST1 flags 5: Written by the example host"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("listed: HOST1"), std::string::npos) << r.output;

  // find_package(Pelmarin)
  const std::string build = tmp.File("build-example");
  r = Sh("cmake -S " + Quote(source) + " -B " + Quote(build) +
         " -DCMAKE_PREFIX_PATH=" + Quote(prefix) + " -DCMAKE_C_FLAGS=" + Quote(sanitize) +
         " && cmake --build " + Quote(build));
  ASSERT_EQ(r.status, 0) << r.output;
  r = Sh(Quote(build + "/host") + " " + Quote(data_cmake));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("read: HOST1 flags 5"), std::string::npos) << r.output;

  // What the host wrote, read back by the installed command.
  r = Sh(Quote(cli) + " --data " + Quote(data_cmake) + " location get HOST1 --json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"text\": \"Written by the example host\""), std::string::npos)
      << r.output;

  // The Python module, imported from the prefix, finds the library beside
  // the command's (no LD_LIBRARY_PATH, no PELMARIN_LIBRARY) and reads what
  // the host wrote. Debian's Python; the module is not loaded into a
  // sanitized build's libraries (the interpreter is not built with them).
  if (sanitize.empty()) {
    const fs::path module = FindFile(prefix, "_install.py");
    ASSERT_FALSE(module.empty()) << "no Python module under " << prefix;
    r = Sh("env -u LD_LIBRARY_PATH -u PELMARIN_LIBRARY PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=" +
           Quote(module.parent_path().parent_path().string()) + " /usr/bin/python3 -c " +
           Quote("import sys, pelmarin\n"
                 "print(pelmarin.open(sys.argv[1]).location('HOST1').text)\n") +
           " " + Quote(data_cmake));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Written by the example host\n");
  }
}

}  // namespace
