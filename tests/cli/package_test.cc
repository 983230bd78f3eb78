// The Debian packages made by scripts/package: unpacked into a scratch root,
// checked for their names, versioned dependencies, control files, hardening,
// run paths and files (and by lintian, where it is installed), the example
// host built against them with pkg-config and with find_package, and the
// Python module run from them. As root in CI (or with
// PELMARIN_PACKAGE_INSTALL=1) they are also installed with apt-get, used from
// their system places and purged again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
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

// scripts/package builds the PostgreSQL backend's module too (it installs
// libpq-dev for it).
const char* const kPackages[] = {"libpelmarin1", "libpelmarin-dev", "pelmarin", "python3-pelmarin",
                                 "libpelmarin1-postgresql"};
const std::string kDebianVersion = PELMARIN_VERSION_STRING "-1";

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

// A control file of the package ("shlibs", "triggers"), "" when it has none.
std::string ControlFile(const std::string& deb, const std::string& name) {
  ShellResult r =
      Sh("dpkg-deb --ctrl-tarfile " + Quote(deb) + " | tar -xOf - ./" + name + " 2>/dev/null");
  return r.status == 0 ? r.output : "";
}

// The Python module, imported by Debian's Python from where env says, reads
// the demo practice, which the pelmarin command given imports into a new data
// directory.
void RunPythonModule(const std::string& env, const std::string& pelmarin, const std::string& data) {
  ShellResult r = Sh(env + " " + pelmarin + " init " + Quote(data) + " && " + env + " " + pelmarin +
                     " --data " + Quote(data) + " import " +
                     Quote(std::string(PELMARIN_SOURCE_DIR) + "/examples/practice.json"));
  ASSERT_EQ(r.status, 0) << r.output;
  r = Sh(env + " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c " +
         Quote("import sys, pelmarin\n"
               "practice = pelmarin.open(sys.argv[1])\n"
               "print(practice.doctor('DR01').text_a)\n"
               "print(' '.join(l.code for l in practice.locations(page_size=4)))\n") +
         " " + Quote(data));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "Haugen, Siri\nANNEX1 ANNEX2 LAB RECEP ROOM1 ROOM2 ROOM3 ROOM5 WAIT XRAY\n");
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
  ASSERT_EQ(debs.size(), 5u) << "expected one .deb of each package in " << dir;
  std::set<std::string> summaries;
  for (const std::string& deb : debs) {
    EXPECT_EQ(Field(deb, "Version"), kDebianVersion) << deb;
    const std::string description = Field(deb, "Description");
    summaries.insert(description.substr(0, description.find('\n')));
  }
  EXPECT_EQ(summaries.size(), debs.size()) << "each package has a summary of its own";
  // The libraries' package depends on every library they load, with the
  // versions their symbols need (an older release would install and fail to
  // load).
  const std::string depends = Field(debs[0], "Depends");
  for (const char* lib : {"libc6 (>= ", "libsqlite3-0 (>= "}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  }
  // Neither libpq nor anything it brings (that is the backend module's),
  // nor the C++ runtime, whose parts the support library carries.
  for (const char* lib : {"libpq", "libstdc++"}) {
    EXPECT_EQ(depends.find(lib), std::string::npos) << depends;
  }
  const std::string pg_depends = Field(debs[4], "Depends");
  EXPECT_NE(pg_depends.find("libpq5 (>= "), std::string::npos) << pg_depends;
  EXPECT_NE(pg_depends.find("libpelmarin1 (= " + kDebianVersion + ")"), std::string::npos)
      << pg_depends;
  EXPECT_EQ(ControlFile(debs[4], "triggers"), "activate-noawait ldconfig\n");
  EXPECT_EQ(Field(debs[1], "Depends"), "libpelmarin1 (= " + kDebianVersion + ")");
  EXPECT_NE(Field(debs[2], "Depends").find("libpelmarin1 (>= " PELMARIN_VERSION_STRING ")"),
            std::string::npos);
  EXPECT_NE(Field(debs[2], "Depends").find("libc6 (>= "), std::string::npos);
  EXPECT_EQ(Field(debs[3], "Architecture"), "all");
  EXPECT_NE(Field(debs[3], "Depends").find("libpelmarin1 (>= " PELMARIN_VERSION_STRING ")"),
            std::string::npos);
  // Hosts built against this version accept any later one; the loader's
  // cache is refreshed by a trigger, not by maintainer scripts.
  EXPECT_EQ(ControlFile(debs[0], "shlibs"),
            "libpelmarin 1 libpelmarin1 (>= " PELMARIN_VERSION_STRING
            ")\n"
            "libpelmarin_support 1 libpelmarin1 (>= " PELMARIN_VERSION_STRING ")\n");
  EXPECT_EQ(ControlFile(debs[0], "triggers"), "activate-noawait ldconfig\n");
  for (const char* script : {"postinst", "postrm", "preinst", "prerm"}) {
    EXPECT_EQ(ControlFile(debs[0], script), "") << script;
  }

  // lintian accepts them: no error, no warning.
  if (Sh("command -v lintian").status == 0) {
    std::string files;
    for (const std::string& deb : debs) files += " " + Quote(deb);
    ShellResult r = Sh("lintian --fail-on error,warning" + files + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("E: "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("W: "), std::string::npos) << r.output;
  } else {
    std::printf("lintian is not installed: the packages are not checked with it\n");
  }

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
        "/usr/lib/python3/dist-packages/pelmarin/__init__.py",
        "/usr/share/doc/python3-pelmarin/examples/practice_report.py"}) {
    EXPECT_TRUE(fs::exists(root + file)) << file;
  }
  for (const char* package : kPackages) {
    const std::string doc = root + "/usr/share/doc/" + package;
    r = Sh("head -1 " + Quote(doc + "/copyright") + "; zcat " +
           Quote(doc + "/changelog.Debian.gz") + " | head -1");
    EXPECT_EQ(r.output,
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
              "pelmarin (" +
                  kDebianVersion + ") unstable; urgency=medium\n")
        << package;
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
  // Built hardened: read-only relocations bound at load, stack protector,
  // fortified functions.
  // The module sits beside the support library, without an unversioned link.
  EXPECT_TRUE(fs::exists(libdir + "/libpelmarin_pg.so.1"));
  EXPECT_FALSE(fs::exists(libdir + "/libpelmarin_pg.so"));
  for (const std::string& file :
       {root + "/usr/bin/pelmarin", libdir + "/libpelmarin.so.1",
        libdir + "/libpelmarin_support.so.1", libdir + "/libpelmarin_pg.so.1"}) {
    r = Sh("readelf -d " + Quote(file) + " | grep -c 'BIND_NOW'; readelf -lW " + Quote(file) +
           " | grep -c GNU_RELRO; readelf --dyn-syms -W " + Quote(file) +
           " | grep -c -e __stack_chk_fail -e '__.*_chk@'");
    EXPECT_EQ(r.output.substr(0, 4), "1\n1\n") << file << ": " << r.output;
    EXPECT_NE(r.output.substr(4), "0\n") << file << " calls no fortified function";
  }

  // Hosts find the unpacked files through PKG_CONFIG_PATH and the libraries
  // through LD_LIBRARY_PATH.
  const std::string env =
      "env PKG_CONFIG_PATH=" + Quote(pkgconfig) + " LD_LIBRARY_PATH=" + Quote(libdir);
  const std::string pelmarin = Quote(root + "/usr/bin/pelmarin");
  r = Sh(env + " " + pelmarin + " --version");
  EXPECT_EQ(r.output, "pelmarin " PELMARIN_VERSION_STRING "\n");
  // The unpacked module is found beside the unpacked support library: a
  // server name gets as far as its (unknown) service.
  r = Sh(env + " PGSERVICEFILE=/dev/null " + pelmarin +
         " --data pg:pm_no_such_service/ location list");
  EXPECT_NE(r.output.find("status 95"), std::string::npos) << r.output;
  BuildAndRunHost(env, pelmarin, tmp, "unpacked");
  RunPythonModule(env + " PYTHONPATH=" + Quote(root + "/usr/lib/python3/dist-packages"), pelmarin,
                  tmp.File("python-unpacked"));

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
  if (Sh("dpkg-query -W -f='${Status}' libpelmarin1 pelmarin libpelmarin-dev python3-pelmarin "
         "libpelmarin1-postgresql 2>/dev/null | grep -q 'ok installed'")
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
  RunPythonModule("env -u LD_LIBRARY_PATH -u PYTHONPATH -u PELMARIN_LIBRARY", "pelmarin",
                  tmp.File("python-installed"));
  r =
      Sh("env -u LD_LIBRARY_PATH PGSERVICEFILE=/dev/null pelmarin --data pg:pm_no_such_service/ "
         "location list");
  EXPECT_NE(r.output.find("status 95"), std::string::npos) << r.output;
  // Byte-compiled as root by the module's first import or by py3compile:
  // the purge removes those files too.
  r = Sh("env -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 -c 'import pelmarin'");
  EXPECT_EQ(r.status, 0) << r.output;
  r =
      Sh("DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q python3-pelmarin pelmarin "
         "libpelmarin-dev libpelmarin1-postgresql libpelmarin1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("not empty"), std::string::npos) << r.output;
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
        libdir.substr(root.size()) + "/libpelmarin_pg.so.1",
        std::string("/usr/share/man/man1/pelmarin.1.gz"),
        std::string("/usr/lib/python3/dist-packages/pelmarin"),
        std::string("/usr/share/doc/python3-pelmarin")}) {
    EXPECT_FALSE(fs::exists(file)) << file << " is left after removal";
  }
}

}  // namespace
