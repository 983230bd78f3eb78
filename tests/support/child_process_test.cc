// The tests' child processes (common/process.h): a child role gets its
// arguments as they were given, talks to the parent over its pipes, and
// reports its exit status or its death by Kill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.h"

namespace {

using pelmarin_test::Child;

// Sends back each argument as its length (4 bytes) and its bytes; exits 7.
PELMARIN_CHILD_ROLE(EchoArguments) {
  for (const std::string& a : args) {
    const uint32_t n = static_cast<uint32_t>(a.size());
    if (!pelmarin_test::parent::Send(&n, sizeof n) || !pelmarin_test::parent::Send(a.data(), n)) {
      return 3;
    }
  }
  return 7;
}

// Sends back every byte it gets, each plus one, until its input ends; then
// says "end" and waits to be killed.
PELMARIN_CHILD_ROLE(AddOne) {
  unsigned char b;
  while (pelmarin_test::parent::Receive(&b, 1)) {
    if (!pelmarin_test::parent::SendByte(static_cast<unsigned char>(b + 1))) return 3;
  }
  if (!pelmarin_test::parent::Send("end", 3)) return 3;
  pelmarin_test::parent::WaitToBeKilled();
}

// Counts until the parent closes its input without reading from it, then
// says "closed".
PELMARIN_CHILD_ROLE(UntilInputCloses) {
  if (!pelmarin_test::parent::SendByte('R')) return 3;
  while (!pelmarin_test::parent::InputClosed()) {
  }
  return pelmarin_test::parent::Send("closed", 6) ? 0 : 3;
}

TEST(ChildProcessTest, ARoleGetsItsArgumentsAsGivenAndItsStatusComesBack) {
  std::vector<std::string> args = {"plain",
                                   "",
                                   "two words",
                                   "tab\there",
                                   "\"quoted\"",
                                   "back\\slash\\",
                                   "trailing \\",
                                   "\\\"mixed\\\\\" \\",
                                   "--gtest_filter=*",
                                   "UTF-8 \xC3\xA9\xE2\x82\xAC"};
  Child child;
  ASSERT_TRUE(child.StartRole("EchoArguments", args));
  std::vector<std::string> got;
  uint32_t n;
  while (child.ReadExactly(&n, sizeof n)) {
    std::string a(n, '\0');
    ASSERT_TRUE(n == 0 || child.ReadExactly(&a[0], n));
    got.push_back(a);
  }
  EXPECT_EQ(child.Wait(), 7);
  EXPECT_EQ(got, args);
}

TEST(ChildProcessTest, PipesBothWaysTheEndOfInputAndKill) {
  Child child;
  ASSERT_TRUE(child.StartRole("AddOne"));
  for (unsigned char b : {0, 41, 254}) {
    ASSERT_TRUE(child.WriteByte(b));
    EXPECT_EQ(child.ReadByte(), b + 1);
  }
  child.CloseInput();
  char end[3];
  ASSERT_TRUE(child.ReadExactly(end, 3));
  EXPECT_EQ(std::string(end, 3), "end");
  EXPECT_TRUE(child.Kill());
  EXPECT_EQ(child.ReadByte(), -1);
  EXPECT_EQ(child.Wait(), pelmarin_test::kKilledStatus);
  EXPECT_FALSE(child.WriteByte(1));

  Child polling;
  ASSERT_TRUE(polling.StartRole("UntilInputCloses"));
  ASSERT_EQ(polling.ReadByte(), 'R');
  ASSERT_TRUE(polling.WriteByte(1));  // dropped: not the end
  polling.CloseInput();
  EXPECT_EQ(polling.ReadToEnd(), "closed");
  EXPECT_EQ(polling.Wait(), 0);

  Child missing;
  EXPECT_EQ(missing.Wait(), -1);
  Child unknown;
  ASSERT_TRUE(unknown.StartRole("NoSuchRole"));
  EXPECT_EQ(unknown.Wait(), 126);
}

}  // namespace
