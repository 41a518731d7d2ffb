// The log target of every line the exchange writes (OVX_LOG=ovx_psk=debug shows the details).
#pragma once

#include <string_view>

namespace ovx::wg_psk {

inline constexpr std::string_view kLogTarget = "ovx_psk";

}  // namespace ovx::wg_psk
