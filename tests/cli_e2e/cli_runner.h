// Runs the built ovx-vpn-cli in a child process and captures what it leaves behind.
#pragma once

#include <string>
#include <vector>

namespace ovx::test {

struct CliRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the program did not exit normally
};

// Runs the program with `args` in directory `cwd`; `env` entries ("NAME=value") are added to the
// inherited environment. A run that takes longer than 20 s is killed.
CliRun run_cli(const std::vector<std::string>& args, const std::string& cwd = ".",
               const std::vector<std::string>& env = {});

}  // namespace ovx::test
