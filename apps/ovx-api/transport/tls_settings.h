// What the TLS listener is built from.
#pragma once

#include <string>
#include <vector>

namespace ovx::api::transport {

struct TlsSettings {
  std::string cert_file;  // PEM certificate chain, leaf first
  std::string key_file;   // PEM private key
  std::vector<std::string> groups = {"X25519MLKEM768", "X25519", "P-256"};  // in preference order
  std::string min_version = "1.2";  // "1.2" or "1.3"
};

}  // namespace ovx::api::transport
