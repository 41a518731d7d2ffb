// Access to the ML-KEM-768 known-answer files, which live outside the repository.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ovx::mlkem::testing {

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::filesystem::path vectors_dir() {
  if (const char* env = std::getenv("OVX_MLKEM_VECTORS"); env != nullptr && *env != '\0') {
    return env;
  }
  return std::filesystem::path(OVX_SOURCE_DIR) / "tests" / "mlkem" / "vectors";
}

inline bool vectors_required() {
  const char* env = std::getenv("OVX_REQUIRE_VECTORS");
  return env != nullptr && std::string(env) == "1";
}

// The path of a vector file, or nullopt after skipping (or failing, when the vectors are
// required) the current test.
inline std::optional<std::filesystem::path> vector_file(const std::string& name) {
  const auto path = vectors_dir() / name;
  if (std::filesystem::exists(path)) return path;
  if (vectors_required()) {
    ADD_FAILURE() << "ML-KEM vector file " << path << " is missing and OVX_REQUIRE_VECTORS=1";
  }
  return std::nullopt;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline rapidjson::Document read_json(const std::filesystem::path& path) {
  rapidjson::Document doc;
  doc.Parse(read_text(path).c_str());
  EXPECT_FALSE(doc.HasParseError()) << path;
  EXPECT_TRUE(doc.IsArray()) << path;
  return doc;
}

inline std::vector<std::uint8_t> hex_member(const rapidjson::Value& v, const char* name) {
  EXPECT_TRUE(v.HasMember(name)) << name;
  return from_hex(v[name].GetString());
}

// "name = hex" lines of a plain-text vector file.
inline std::optional<std::vector<std::uint8_t>> text_field(const std::string& text,
                                                           const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = name + " = ";
    if (line.rfind(prefix, 0) == 0) return from_hex(line.substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace ovx::mlkem::testing

// Skips the test when the vector file is absent (fails instead when vectors are required).
#define OVX_VECTOR_FILE_OR_SKIP(var, name)                                          \
  const auto var##_opt = ::ovx::mlkem::testing::vector_file(name);                  \
  if (!var##_opt) {                                                                 \
    if (::ovx::mlkem::testing::vectors_required()) return;                          \
    GTEST_SKIP() << "ML-KEM vectors not found at "                                  \
                 << ::ovx::mlkem::testing::vectors_dir()                            \
                 << " (set OVX_MLKEM_VECTORS to the folder)";                       \
  }                                                                                 \
  const std::filesystem::path& var = *var##_opt
