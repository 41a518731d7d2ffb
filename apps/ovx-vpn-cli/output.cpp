#include "output.h"

#include <cstdio>
#include <string>

namespace ovx::cli {
namespace {

void print_error_line(const std::string& line) {
  std::fflush(stdout);  // what the command printed so far comes first
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int fail_demo(std::string_view message, const Error* cause) {
  std::string line(message);
  if (cause != nullptr) line += ": " + cause->describe();
  print_error_line(line);
  return kExitDemoFailed;
}

int fail_register(const Error& error) {
  print_error_line("Error: " + error.describe());
  return kExitRegisterFailed;
}

int fail_input(const Error& error) {
  print_error_line("Error: " + error.describe());
  return kExitInputRefused;
}

}  // namespace ovx::cli
