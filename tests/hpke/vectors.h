// The HPKE and X-Wing known-answer files under tests/hpke/vectors/, and the parsing of their two
// layouts: JSON arrays, and the RFC's text appendix ("name: hex" lines whose long values run on
// over the following lines).
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ovx::hpke::testing {

using Buffer = std::vector<std::uint8_t>;

inline Buffer from_hex(const std::string& hex) {
  Buffer out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <typename Container>
Buffer bytes(const Container& c) {
  return Buffer(c.begin(), c.end());
}

inline std::string read_vector_file(const std::string& name) {
  const auto path = std::filesystem::path(OVX_SOURCE_DIR) / "tests" / "hpke" / "vectors" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing vector file " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline rapidjson::Document read_json_vectors(const std::string& name) {
  rapidjson::Document doc;
  doc.Parse(read_vector_file(name).c_str());
  EXPECT_FALSE(doc.HasParseError()) << name;
  EXPECT_TRUE(doc.IsArray()) << name;
  return doc;
}

inline Buffer hex_member(const rapidjson::Value& v, const char* name) {
  EXPECT_TRUE(v.HasMember(name)) << name;
  return v.HasMember(name) ? from_hex(v[name].GetString()) : Buffer{};
}

// One "name: value" group of the RFC text (a setup, an encryption or an export).
using Fields = std::map<std::string, std::string>;

// A setup of the RFC text with the encryptions and exports that follow it.
struct RfcVector {
  std::string title;  // e.g. "AES-128-GCM / PSK"
  Fields setup;
  std::vector<Fields> encryptions;
  std::vector<Fields> exports;
};

// Parses the appendix layout: "## <suite>" and "### <mode> Setup Information" headings, then
// "~~~" blocks of fields; a blank line inside a block starts the next group.
inline std::vector<RfcVector> parse_rfc_vectors(const std::string& text) {
  std::vector<RfcVector> out;
  std::istringstream lines(text);
  std::string line, suite, section, last_field;
  bool in_block = false;
  std::vector<Fields>* groups = nullptr;
  Fields* current = nullptr;
  for (; std::getline(lines, line);) {
    if (line.rfind("~~~", 0) == 0) {
      in_block = !in_block;
      current = nullptr;
      continue;
    }
    if (!in_block) {
      if (line.rfind("## ", 0) == 0) suite = line.substr(line.rfind(", ") + 2);
      if (line.rfind("### ", 0) == 0) {
        out.push_back({suite + " / " + line.substr(4, line.find(' ', 4) - 4), {}, {}, {}});
        section = "setup";
      }
      if (line == "#### Encryptions") section = "encryptions";
      if (line == "#### Exported Values") section = "exports";
      continue;
    }
    if (line.empty()) {
      current = nullptr;
      continue;
    }
    if (current == nullptr) {
      if (section == "setup") {
        current = &out.back().setup;
      } else {
        groups = section == "encryptions" ? &out.back().encryptions : &out.back().exports;
        groups->emplace_back();
        current = &groups->back();
      }
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      (*current)[last_field] += line;  // a value running on
      continue;
    }
    last_field = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' ') == std::string::npos
                       ? value.size()
                       : value.find_first_not_of(' '));
    (*current)[last_field] = value;
  }
  return out;
}

inline Buffer field(const Fields& f, const std::string& name) {
  const auto it = f.find(name);
  EXPECT_TRUE(it != f.end()) << name;
  return it == f.end() ? Buffer{} : from_hex(it->second);
}

inline unsigned long number(const Fields& f, const std::string& name) {
  const auto it = f.find(name);
  EXPECT_TRUE(it != f.end()) << name;
  return it == f.end() ? 0 : std::stoul(it->second);
}

inline bool has_field(const Fields& f, const std::string& name) { return f.count(name) != 0; }

}  // namespace ovx::hpke::testing
