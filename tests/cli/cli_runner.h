// Runs the pelmarin command as a child process and collects its exit status,
// standard output and standard error.
#ifndef PELMARIN_TESTS_CLI_CLI_RUNNER_H_
#define PELMARIN_TESTS_CLI_CLI_RUNNER_H_

#include <map>
#include <string>
#include <vector>

#include "common/process.h"

namespace pelmarin_test {

// Runs the command with args; env entries are set (an empty value unsets).
// The data directory and notice log of the test's own environment do not
// reach it.
inline RunResult RunCli(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& cwd = std::string()) {
  std::map<std::string, std::string> child_env = {{"PELMARIN_DATA_DIR", ""},
                                                  {"PELMARIN_NOTICE_LOG", ""}};
  for (const auto& e : env) child_env[e.first] = e.second;
  return RunProcess(PELMARIN_CLI_PATH, args, child_env, cwd);
}

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_CLI_CLI_RUNNER_H_
