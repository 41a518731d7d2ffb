// config.toml as the server reads it at start: the file goes through ApiConfig::load (the
// UTF-8 check, the guard in front of the TOML library, the library's parser, the record
// reader). Every input must end in a configuration or an error, with no sanitizer report:
// the TOML library is compiled into this build, so its own undefined paths are instrumented.
// Text the guard lets through must also be valid TOML to the library, which is left to refuse
// only a key defined twice.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/api_config.h"
#include "config/toml_guard.h"
#include "fuzz_check.h"
#include "ovx/utf8.h"
#include "scratch_dir.h"

namespace {

const std::string& config_path() {
  static const ovx::fuzz::ScratchDir dir;
  static const std::string path = (dir.path() / "config.toml").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only the file decides the outcome.
  for (const char* name : {"OVX_PORT", "OVX_HOST", "OVX_DB_PATH", "OVX_DATABASE_URL",
                           "OVX_MASTER_KEY", "OVX_TLS_CERT", "OVX_TLS_KEY", "OVX_METRICS_ADDR"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = config_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ovx::is_valid_utf8(text) && !ovx::api::find_toml_guard_fault(text)) {
    try {
      (void)toml::parse(text);
    } catch (const toml::parse_error& e) {
      FUZZ_CHECK(e.description().find("cannot redefine existing") != std::string_view::npos);
    }
  }

  auto config = ovx::api::ApiConfig::load(path);
  if (!config) {
    FUZZ_CHECK(!config.error().describe().empty());
    return 0;
  }
  // A loaded configuration keeps the documented ranges.
  FUZZ_CHECK(config->server.head_timeout_ms >= 1 && config->server.body_timeout_ms >= 1);
  FUZZ_CHECK(config->server.keep_alive_timeout_ms >= 1 && config->server.write_timeout_ms >= 1);
  FUZZ_CHECK(!config->tls || config->tls->min_version == "1.2" || config->tls->min_version == "1.3");
  return 0;
}
