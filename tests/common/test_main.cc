// main() of every test program: a process started in a child role runs it
// and ends; any other runs the tests.
#include <gtest/gtest.h>

#include "common/process.h"

int main(int argc, char** argv) {
  pelmarin_test::RunChildRoleIfAsked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
