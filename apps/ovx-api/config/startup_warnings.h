// Settings that start a server an operator probably did not mean to run: they change nothing,
// but each is worth one warning line at startup.
#pragma once

#include <string>
#include <vector>

#include "config/api_config.h"

namespace ovx::api {

struct StartupWarning {
  std::string message;
  std::string value;  // the offending setting as found (escaped when not printable); may be empty
};

// The master key (empty: admin endpoints refuse everything; under 16 characters: guessable)
// and the OVX_PORT / OVX_HOST variables that are set but were ignored.
std::vector<StartupWarning> startup_warnings(const ApiConfig& config);

}  // namespace ovx::api
