// The shared part of the test processes: child roles and their start, and
// reads built on each platform's one read call.
#include "common/process.h"

#include <cstdio>
#include <map>

#include "common/process_internal.h"

namespace pelmarin_test {
namespace {

// The argument that starts a test program in a child role; the role's name
// and arguments follow it.
constexpr char kRoleArgument[] = "--pelmarin-child-role";

std::map<std::string, ChildRoleFunction>& Roles() {
  static std::map<std::string, ChildRoleFunction> roles;
  return roles;
}

}  // namespace

ChildRoleRegistration::ChildRoleRegistration(const char* name, ChildRoleFunction function) {
  Roles()[name] = function;
}

void RunChildRoleIfAsked(int argc, char** argv) {
  if (argc < 3) return;
  const std::vector<std::string> args = internal::Arguments(argc, argv);
  if (args.size() < 3 || args[1] != kRoleArgument) return;
  const auto role = Roles().find(args[2]);
  if (role == Roles().end()) {
    std::fprintf(stderr, "no child role %s in this test program\n", args[2].c_str());
    internal::ExitNow(126);
  }
  internal::ExitNow(role->second(std::vector<std::string>(args.begin() + 3, args.end())));
}

bool Child::StartRole(const std::string& role, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  std::vector<std::string> all = {kRoleArgument, role};
  all.insert(all.end(), args.begin(), args.end());
  return Start(internal::SelfPath(), all, env);
}

bool Child::ReadExactly(void* data, std::size_t n) {
  char* at = static_cast<char*>(data);
  while (n > 0) {
    const std::size_t got = ReadSome(at, n);
    if (got == 0) return false;
    at += got;
    n -= got;
  }
  return true;
}

int Child::ReadByte() {
  unsigned char b = 0;
  return ReadExactly(&b, 1) ? b : -1;
}

std::string Child::ReadToEnd() {
  std::string out;
  char buf[4096];
  std::size_t got;
  while ((got = ReadSome(buf, sizeof buf)) > 0) out.append(buf, got);
  return out;
}

namespace parent {

bool Receive(void* data, std::size_t n) {
  char* at = static_cast<char*>(data);
  while (n > 0) {
    const std::size_t got = internal::ReadInput(at, n);
    if (got == 0) return false;
    at += got;
    n -= got;
  }
  return true;
}

void Exit(int status) { internal::ExitNow(status); }

}  // namespace parent
}  // namespace pelmarin_test
