// psk-identity, psk-fingerprint, psk-exchange in ovx-vpn-cli: the command line is parsed here
// (so help and usage errors are this program's), then ovx-vpn-psk takes over the process with
// the same arguments. It is looked for beside this program (the build tree) and then in
// ../lib/ovx (the installed layout, /usr/bin and /usr/lib/ovx).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "commands.h"
#include "output.h"

namespace ovx::cli {
namespace {

constexpr const char* kPskProgram = "ovx-vpn-psk";

// The directory this program was started from, without a trailing slash; "" when unknown.
std::string own_directory() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  const std::string self(path, static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/'));
}

}  // namespace

int run_psk_program(char** argv) {
  const std::string dir = own_directory();
  std::string tried;
  for (const std::string& candidate :
       {dir + "/" + kPskProgram, dir + "/../lib/ovx/" + kPskProgram}) {
    ::execv(candidate.c_str(), argv);
    // Only a program that is not there sends us on to the next place.
    if (errno != ENOENT) {
      return fail_input(Error("Cannot run `" + candidate + "`", Error(std::strerror(errno))));
    }
    tried += (tried.empty() ? "" : ", ") + candidate;
  }
  return fail_input(Error(std::string("The psk-* commands need ") + kPskProgram +
                          ", which is installed with ovx-vpn-cli; not found at " + tried));
}

}  // namespace ovx::cli
