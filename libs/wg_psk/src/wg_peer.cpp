#include "ovx/wg_psk/wg_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "ovx/encoding/base64.h"

extern char** environ;

namespace ovx::wg_psk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 1024;

// What the child said, on one line, for a log field.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from /dev/null, standard output and error into `output_fd`; the child starts
  // with no signal blocked and the signals the caller handles or ignores back at their defaults.
  bool prepare(int output_fd) {
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, signal);
    return posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, output_fd, 1) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, output_fd, 2) == 0 &&
           posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<WgPeer> parse_wg_peer(std::string_view interface, std::string_view public_key) {
  const std::string name(interface);
  bool usable = !name.empty() && name.size() <= 15 && name != "." && name != "..";
  for (const char c : name) usable = usable && c > ' ' && c != '/' && c != ':' && c != 0x7f;
  if (!usable) {
    return Error("WireGuard interface name `" + name +
                 "` is not usable: 1-15 characters without '/', ':' or spaces");
  }
  auto decoded = base64::decode(public_key);
  if (!decoded || decoded->size() != 32) {
    return Error("WireGuard public key `" + std::string(public_key) +
                 "` is not Base64 of 32 bytes (as `wg pubkey` and `wg show` print keys)");
  }
  return WgPeer{name, std::string(public_key)};
}

Result<void> apply_psk_with_wg(const WgPeer& peer, const std::string& psk_path,
                               SignalEvents* signals) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Error("Cannot run wg", Error(std::strerror(errno)));
  }
  SpawnSetup setup;
  std::vector<std::string> words = {"wg", "set", peer.interface, "peer", peer.public_key,
                                    "preshared-key", psk_path};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = setup.prepare(pipe_fds[1])
                          ? ::posix_spawnp(&pid, "wg", setup.actions(), setup.attributes(),
                                           argv.data(), environ)
                          : EINVAL;
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return Error("Cannot run wg", Error(std::strerror(spawned)));
  }

  const auto deadline = Clock::now() + std::chrono::seconds(kWgSeconds);
  std::string output;
  bool output_open = true;
  int status = 0;
  bool exited = false;
  std::string cut_short;
  const int signal_fd = signals != nullptr ? signals->fd() : -1;
  while (!exited) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      cut_short = "wg did not finish within " + std::to_string(kWgSeconds) + " s";
      break;
    }
    // Once the child has closed its output only its exit is awaited, in short steps.
    pollfd fds[2] = {{output_open ? pipe_fds[0] : -1, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int timeout = output_open ? static_cast<int>(left.count())
                                    : static_cast<int>(std::min<long>(left.count(), 10));
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      cut_short = "cannot wait for wg";
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      signals->collect();
      if (signals->stop_requested()) {
        cut_short = "wg was stopped: the program is ending";
        break;
      }
    }
    if (output_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[512];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t room = kOutputLimit - std::min(kOutputLimit, output.size());
        output.append(buffer, std::min(static_cast<std::size_t>(n), room));
      } else if (n == 0 || errno != EINTR) {
        output_open = false;
      }
    }
  }
  ::close(pipe_fds[0]);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return Error(cut_short);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string how = WIFEXITED(status)
                              ? "wg exited with status " + std::to_string(WEXITSTATUS(status))
                              : "wg ended by signal " + std::to_string(WTERMSIG(status));
  output = one_line(std::move(output));
  return output.empty() ? Error(how) : Error(how, Error(output));
}

}  // namespace ovx::wg_psk
