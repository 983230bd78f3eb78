// The Debian packages made by scripts/package: unpacked into a scratch root,
// checked for their names, links, run paths and files, and the example host
// built against them with pkg-config and with find_package. As root in CI
// (or with PELMARIN_PACKAGE_INSTALL=1) they are also installed with apt-get,
// used from their system places and removed again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/shell.h"
#include "common/test_util.h"
#include "pelmarin.h"

namespace {

namespace fs = std::filesystem;
using pelmarin_test::Quote;
using pelmarin_test::Sh;
using pelmarin_test::ShellResult;
using pelmarin_test::TempDir;

const char* const kPackages[] = {"libpelmarin1", "libpelmarin-dev", "pelmarin"};

// The .deb file of each package in dir, in the order of kPackages.
std::vector<std::string> PackageFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const char* name : kPackages) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(std::string(name) + "_", 0) == 0 && entry.path().extension() == ".deb") {
        files.push_back(entry.path().string());
      }
    }
  }
  return files;
}

std::string Field(const std::string& deb, const char* field) {
  ShellResult r = Sh("dpkg-deb -f " + Quote(deb) + " " + field);
  return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
}

// Builds the example host with pkg-config (env says where) and runs it on a
// data directory made by the pelmarin command given.
void BuildAndRunHost(const std::string& env, const std::string& pelmarin, const TempDir& tmp,
                     const std::string& tag) {
  const std::string source = std::string(PELMARIN_SOURCE_DIR) + "/examples/host.c";
  const std::string host = tmp.File("host-" + tag);
  const std::string data = tmp.File("data-" + tag);
  ShellResult r = Sh(env + " " + pelmarin + " init " + Quote(data));
  ASSERT_EQ(r.status, 0) << r.output;
  r = Sh(env + " sh -c " +
         Quote("cc -std=c99 -Wall -Wextra -Werror -o " + Quote(host) + " " + Quote(source) +
               " $(pkg-config --cflags --libs pelmarin)"));
  ASSERT_EQ(r.status, 0) << r.output;
  r = Sh(env + " " + Quote(host) + " " + Quote(data));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("read: HOST1 flags 5: Written by the example host"), std::string::npos)
      << r.output;
  r = Sh(env + " " + pelmarin + " --data " + Quote(data) + " location get HOST1");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(PackageTest, PackagesUnpackWithoutRunPathsAndBuildTheExampleHost) {
  const char* dir = std::getenv("PELMARIN_PACKAGE_DIR");
  if (dir == nullptr || *dir == '\0') {
    GTEST_SKIP() << "no packages to test: scripts/test builds them with scripts/package and "
                    "names their directory in PELMARIN_PACKAGE_DIR";
  }
  const std::vector<std::string> debs = PackageFiles(dir);
  ASSERT_EQ(debs.size(), 3u) << "expected one .deb of each package in " << dir;
  EXPECT_EQ(Field(debs[0], "Version"), PELMARIN_VERSION_STRING);
  // The libraries' package depends on every library they load.
  const std::string depends = Field(debs[0], "Depends");
  for (const char* lib : {"libsqlite3-0", "libstdc++6"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  }
#if defined(PELMARIN_WITH_POSTGRES)
  EXPECT_NE(depends.find("libpq5"), std::string::npos) << depends;
#endif
  EXPECT_NE(Field(debs[1], "Depends").find("libpelmarin1 (= " PELMARIN_VERSION_STRING ")"),
            std::string::npos);
  EXPECT_NE(Field(debs[2], "Depends").find("libpelmarin1 (= " PELMARIN_VERSION_STRING ")"),
            std::string::npos);

  TempDir tmp;
  const std::string root = tmp.File("root");
  for (const std::string& deb : debs) {
    ShellResult r = Sh("dpkg -x " + Quote(deb) + " " + Quote(root));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  ShellResult r = Sh("dirname \"$(find " + Quote(root) + " -name pelmarin.pc)\"");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string pkgconfig = r.output.substr(0, r.output.find('\n'));
  const std::string libdir = fs::path(pkgconfig).parent_path().string();
  for (const char* file :
       {"/usr/bin/pelmarin", "/usr/include/pelmarin.h", "/usr/include/pelmarin_support.h",
        "/usr/share/man/man1/pelmarin.1.gz", "/usr/share/bash-completion/completions/pelmarin",
        "/usr/share/doc/libpelmarin1/copyright"}) {
    EXPECT_TRUE(fs::exists(root + file)) << file;
  }
  EXPECT_TRUE(fs::exists(libdir + "/cmake/Pelmarin/PelmarinConfig.cmake"));
  // The unversioned names are links in the -dev package; the libraries carry
  // the major version as their SONAME.
  for (const char* lib : {"libpelmarin", "libpelmarin_support"}) {
    const std::string base = libdir + "/" + lib + ".so";
    EXPECT_TRUE(fs::is_symlink(base)) << base;
    EXPECT_EQ(fs::read_symlink(base).string(), std::string(lib) + ".so.1");
    r = Sh("readelf -d " + Quote(base + ".1"));
    EXPECT_NE(r.output.find("Library soname: [" + std::string(lib) + ".so.1]"), std::string::npos)
        << r.output;
  }
  // No installed file carries a run path.
  r = Sh("for f in " + Quote(root + "/usr/bin") + "/* " + Quote(libdir) +
         "/*.so.*; do readelf -d \"$f\" | grep -E 'RPATH|RUNPATH' && echo \"in $f\"; done; true");
  EXPECT_EQ(r.output, "");
  r = Sh("zcat " + Quote(root + "/usr/share/man/man1/pelmarin.1.gz") +
         " | grep -c '^\\.TH PELMARIN'");
  EXPECT_EQ(r.output, "1\n");

  // Hosts find the unpacked files through PKG_CONFIG_PATH and the libraries
  // through LD_LIBRARY_PATH.
  const std::string env =
      "env PKG_CONFIG_PATH=" + Quote(pkgconfig) + " LD_LIBRARY_PATH=" + Quote(libdir);
  const std::string pelmarin = Quote(root + "/usr/bin/pelmarin");
  r = Sh(env + " " + pelmarin + " --version");
  EXPECT_EQ(r.output, "pelmarin " PELMARIN_VERSION_STRING "\n");
  BuildAndRunHost(env, pelmarin, tmp, "unpacked");

  // find_package(Pelmarin) through CMAKE_PREFIX_PATH.
  const std::string build = tmp.File("build-example");
  r = Sh("cmake -S " + Quote(std::string(PELMARIN_SOURCE_DIR) + "/examples") + " -B " +
         Quote(build) + " -DCMAKE_PREFIX_PATH=" + Quote(root + "/usr") + " && cmake --build " +
         Quote(build));
  ASSERT_EQ(r.status, 0) << r.output;
  r = Sh(env + " " + pelmarin + " init " + Quote(tmp.File("data-cmake")) + " && " + env + " " +
         Quote(build + "/host") + " " + Quote(tmp.File("data-cmake")));
  EXPECT_EQ(r.status, 0) << r.output;

  const char* ci = std::getenv("CI");
  const char* install = std::getenv("PELMARIN_PACKAGE_INSTALL");
  bool want_install = (ci != nullptr && std::string(ci) == "true") ||
                      (install != nullptr && std::string(install) == "1");
  if (!want_install || geteuid() != 0) return;
  if (Sh("dpkg-query -W -f='${Status}' libpelmarin1 pelmarin libpelmarin-dev 2>/dev/null | grep -q "
         "'ok "
         "installed'")
          .status == 0) {
    ADD_FAILURE() << "a Pelmarin package is installed already; not installing over it";
    return;
  }
  std::string files;
  for (const std::string& deb : debs) files += " " + Quote(deb);
  r = Sh("DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends" + files);
  ASSERT_EQ(r.status, 0) << r.output;
  // Installed under /usr, everything is found without help.
  r = Sh("env -u LD_LIBRARY_PATH pelmarin --version");
  EXPECT_EQ(r.output, "pelmarin " PELMARIN_VERSION_STRING "\n");
  BuildAndRunHost("env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH", "pelmarin", tmp, "installed");
  r =
      Sh("DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q pelmarin libpelmarin-dev "
         "libpelmarin1");
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* name : kPackages) {
    EXPECT_NE(Sh(std::string("dpkg-query -W -f='${Status}' ") + name +
                 " 2>/dev/null | grep -q 'ok installed'")
                  .status,
              0)
        << name << " is still installed";
  }
  for (const std::string& file :
       {std::string("/usr/bin/pelmarin"), std::string("/usr/include/pelmarin.h"),
        libdir.substr(root.size()) + "/libpelmarin.so.1",
        std::string("/usr/share/man/man1/pelmarin.1.gz")}) {
    EXPECT_FALSE(fs::exists(file)) << file << " is left after removal";
  }
}

}  // namespace
