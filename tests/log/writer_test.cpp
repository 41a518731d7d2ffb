// The installed logger, observed from outside: each case runs in a child process whose
// standard output is a pipe or a terminal, because a process installs its logger only once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ovx/log.h"

namespace ovx::log {
namespace {

enum class Stdout { Pipe, Terminal };

struct ChildRun {
  std::string output;
  int exit_status = -1;
};

// Opens the reading and writing ends that will stand in for the child's standard output.
bool open_output(Stdout kind, int& read_fd, int& write_fd) {
  if (kind == Stdout::Pipe) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    read_fd = fds[0];
    write_fd = fds[1];
    return true;
  }
  read_fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (read_fd < 0 || grantpt(read_fd) != 0 || unlockpt(read_fd) != 0) return false;
  write_fd = open(ptsname(read_fd), O_RDWR | O_NOCTTY);
  return write_fd >= 0;
}

// Runs `body` in a child with standard output redirected; the child's exit status is
// body's result. Carriage returns a terminal adds are dropped from the output.
ChildRun run_in_child(Stdout kind, const std::function<int()>& body) {
  int read_fd = -1;
  int write_fd = -1;
  if (!open_output(kind, read_fd, write_fd)) {
    ADD_FAILURE() << "cannot open output: " << errno;
    return {};
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(write_fd, STDOUT_FILENO);
    close(write_fd);
    close(read_fd);
    const int status = body();
    std::fflush(stdout);
    _exit(status);
  }
  close(write_fd);
  ChildRun run;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(read_fd, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of pipe, or EIO once the terminal's last writer is gone
    }
  }
  close(read_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::erase(run.output, '\r');
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kInfoLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ovx_api: ready port=8080)");

TEST(Writer, FilterVariableSelectsEventsAndDefaultAppliesWhenUnusable) {
  struct Case {
    const char* variable;  // nullptr: unset
    std::vector<std::string> expected_messages;
  };
  const Case cases[] = {
      {nullptr, {"api info", "auth error"}},
      {"not a filter", {"api info", "auth error"}},
      {"ovx_api::auth=off,ovx_api=debug", {"api debug", "api info"}},
      {"warn", {"auth error", "other warn"}},
  };
  for (const Case& c : cases) {
    const ChildRun run = run_in_child(Stdout::Pipe, [&] {
      if (!install(c.variable, "ovx_api=info")) return 3;
      debug("ovx_api", "api debug");
      info("ovx_api", "api info");
      error("ovx_api::auth", "auth error");
      warn("other", "other warn");
      return 0;
    });
    EXPECT_EQ(run.exit_status, 0);
    std::vector<std::string> messages;
    for (const std::string& line : lines_of(run.output)) {
      messages.push_back(line.substr(line.find(": ") + 2));
    }
    EXPECT_EQ(messages, c.expected_messages) << (c.variable ? c.variable : "(unset)");
  }
}

TEST(Writer, WritesOneFormattedLineAndRefusesASecondInstall) {
  const ChildRun run = run_in_child(Stdout::Pipe, [] {
    if (enabled(Level::Error, "ovx_api")) return 4;  // nothing passes before install
    if (!install(nullptr, "info")) return 3;
    if (install("trace", "trace")) return 5;
    if (enabled(Level::Debug, "ovx_api")) return 6;  // the first install's filter stays
    info("ovx_api", "ready", {{"port", "8080"}});
    write_plain_line("Self-Closing Trust Loop established successfully");
    return 0;
  });
  ASSERT_EQ(run.exit_status, 0);
  const auto lines = lines_of(run.output);
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_TRUE(std::regex_match(lines[0], kInfoLine)) << lines[0];
  EXPECT_EQ(lines[1], "Self-Closing Trust Loop established successfully");
}

TEST(Writer, ColoursTheLevelOnlyOnATerminalWithoutNoColor) {
  struct Case {
    Stdout output;
    const char* no_color;  // nullptr: unset
    bool coloured;
  };
  const Case cases[] = {
      {Stdout::Terminal, nullptr, true},
      {Stdout::Terminal, "", false},
      {Stdout::Terminal, "1", false},
      {Stdout::Pipe, nullptr, false},
  };
  for (const Case& c : cases) {
    const ChildRun run = run_in_child(c.output, [&] {
      if (c.no_color) {
        setenv("NO_COLOR", c.no_color, 1);
      } else {
        unsetenv("NO_COLOR");
      }
      if (!install(nullptr, "info")) return 3;
      info("ovx_api", "ready", {{"port", "8080"}});
      return 0;
    });
    ASSERT_EQ(run.exit_status, 0);
    const bool has_escape = run.output.find('\x1b') != std::string::npos;
    EXPECT_EQ(has_escape, c.coloured) << run.output;
    if (c.coloured) {
      EXPECT_NE(run.output.find("\x1b[32m INFO\x1b[0m ovx_api: ready port=8080\n"),
                std::string::npos)
          << run.output;
    }
  }
}

TEST(Writer, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 500;
  const std::string payload(300, 'x');
  const ChildRun run = run_in_child(Stdout::Pipe, [&] {
    if (!install("info", "info")) return 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          if (i % 50 == 0) {
            write_plain_line("plain " + payload);
          } else {
            info("ovx_api", payload, {{"thread", std::to_string(t)}});
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(run.exit_status, 0);
  const std::regex event(R"(\S+  INFO ovx_api: x{300} thread=[0-3])");
  const auto lines = lines_of(run.output);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (const std::string& line : lines) {
    ASSERT_TRUE(line == "plain " + payload || std::regex_match(line, event)) << line;
  }
}

}  // namespace
}  // namespace ovx::log
