// OpenSSL's reason for the last failure on this thread's error queue, which it then clears.
#pragma once

#include <string>

namespace ovx::wg_psk {

std::string take_openssl_reason();

}  // namespace ovx::wg_psk
