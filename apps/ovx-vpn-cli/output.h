// Output helpers shared by the command runners.
#pragma once

#include <string_view>

#include "ovx/error.h"

namespace ovx::cli {

inline constexpr int kExitRegisterFailed = 1;
inline constexpr int kExitInputRefused = 1;
inline constexpr int kExitDemoFailed = 101;

// Writes text to standard output as is.
void print(std::string_view text);

// A failed demonstration step: "<message>: <cause>" (or the message alone) on standard error.
int fail_demo(std::string_view message, const Error* cause = nullptr);

// A failed registration: "Error: <message>: <causes>" on standard error.
int fail_register(const Error& error);

// Input a psk-* command refused, or a start that failed: "Error: <message>: <causes>" on
// standard error.
int fail_input(const Error& error);

}  // namespace ovx::cli
