// The command's --version when the support library loaded at run time is of
// another version than the one it was built with: a stand-in for
// pelmarin_support_version, preloaded ahead of the support library, names
// that other version.
#include <gtest/gtest.h>

#include <string>

#include "cli/shell.h"
#include "common/test_util.h"
#include "pelmarin.h"

namespace {

using pelmarin_test::Quote;
using pelmarin_test::Sh;
using pelmarin_test::ShellResult;
using pelmarin_test::TempDir;

// Under AddressSanitizer the runtime insists on coming first among the
// preloaded libraries; the stand-in is not instrumented and may come first.
std::string SanitizerEnv() {
#if defined(__SANITIZE_ADDRESS__)
  return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ";
#else
  return "";
#endif
}

TEST(SupportVersionTest, VersionNamesTheLoadedSupportLibraryWhenItDiffers) {
  if (Sh("cc --version").status != 0) {
    GTEST_SKIP() << "needs a POSIX shell, a C compiler and LD_PRELOAD to put a stand-in "
                    "support library version in place";
  }
  struct Case {
    const char* support_version;  // what the stand-in reports
    const char* args;
    std::string expected;
  };
  const Case cases[] = {
      {"9.8.7", "--version", "pelmarin " PELMARIN_VERSION_STRING " (support library 9.8.7)\n"},
      {"9.8.7", "--json --version",
       "{\"version\": \"" PELMARIN_VERSION_STRING "\", \"support_version\": \"9.8.7\"}\n"},
      // The same version as the header's is not named twice.
      {PELMARIN_VERSION_STRING, "--version", "pelmarin " PELMARIN_VERSION_STRING "\n"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.support_version) + " " + c.args);
    const std::string source = tmp.File("standin.c");
    const std::string lib = tmp.File("standin.so");
    ShellResult r =
        Sh("printf '%s\\n' " +
           Quote("const char* pelmarin_support_version(void) { return \"" +
                 std::string(c.support_version) + "\"; }") +
           " >" + Quote(source) + " && cc -shared -fPIC -o " + Quote(lib) + " " + Quote(source));
    ASSERT_EQ(r.status, 0) << r.output;
    r = Sh(SanitizerEnv() + "LD_PRELOAD=" + Quote(lib) + " " + Quote(PELMARIN_CLI_PATH) + " " +
           c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, c.expected);
  }
}

}  // namespace
