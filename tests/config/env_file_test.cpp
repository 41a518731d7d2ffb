#include "config/env_file.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace ovx::api {
namespace {

using testing_support::EnvGuard;
using testing_support::ScratchDir;

TEST(EnvLine, ParsesEntriesCommentsAndQuotes) {
  struct Case {
    const char* line;
    EnvLine expected;
  };
  const Case cases[] = {
      {"", EnvSkip{}},
      {"   \t", EnvSkip{}},
      {"# OVX_PORT=1", EnvSkip{}},
      {"  # indented comment", EnvSkip{}},
      {"OVX_PORT=9090", EnvEntry{"OVX_PORT", "9090"}},
      {"OVX_PORT=9090\r", EnvEntry{"OVX_PORT", "9090"}},
      {"  OVX_HOST = 127.0.0.1  ", EnvEntry{"OVX_HOST", "127.0.0.1"}},
      {"export OVX_HOST=::1", EnvEntry{"OVX_HOST", "::1"}},
      {"EMPTY=", EnvEntry{"EMPTY", ""}},
      {"A=b=c", EnvEntry{"A", "b=c"}},
      {"A=value # comment", EnvEntry{"A", "value"}},
      {"A=va#lue", EnvEntry{"A", "va#lue"}},
      {"A=#not a comment", EnvEntry{"A", "#not a comment"}},
      {"A='lit $x \\n \"q\"'", EnvEntry{"A", "lit $x \\n \"q\""}},
      {"A='with # hash' # comment", EnvEntry{"A", "with # hash"}},
      {"A=\"line\\nbreak \\\"q\\\" back\\\\slash \\t\"", EnvEntry{"A", "line\nbreak \"q\" back\\slash \\t"}},
      {"A=\"  spaced  \"", EnvEntry{"A", "  spaced  "}},
      {"A=\"\"", EnvEntry{"A", ""}},
      {"exported=1", EnvEntry{"exported", "1"}},
      {"_x1=1", EnvEntry{"_x1", "1"}},
      // Malformed lines.
      {"NO_EQUALS", EnvMalformed{}},
      {"=value", EnvMalformed{}},
      {"1ABC=x", EnvMalformed{}},
      {"MY-VAR=x", EnvMalformed{}},
      {"export =x", EnvMalformed{}},
      {"A='unterminated", EnvMalformed{}},
      {"A=\"unterminated", EnvMalformed{}},
      {"A=\"ends with escape\\\"", EnvMalformed{}},
      {"A='x'trailing", EnvMalformed{}},
      {"A=\"x\"#glued", EnvMalformed{}},
      {"A=bad\xff", EnvMalformed{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_env_line(c.line), c.expected) << "'" << c.line << "'";
  }
}

class EnvFileTest : public testing::Test {
 protected:
  EnvFileTest() {
    for (const char* name : {"OVX_T_A", "OVX_T_B", "OVX_T_C", "OVX_T_D"}) env_.unset(name);
  }
  static std::string value_of(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
  }
  ScratchDir dir_;
  EnvGuard env_;
};

TEST_F(EnvFileTest, ProcessEnvironmentWinsOverTheFile) {
  env_.set("OVX_T_A", "from-process");
  ScratchDir::write(".env", "OVX_T_A=from-file\nOVX_T_B=\"from file\"\n");
  load_env_file();
  EXPECT_EQ(value_of("OVX_T_A"), "from-process");
  EXPECT_EQ(value_of("OVX_T_B"), "from file");
}

TEST_F(EnvFileTest, EmptyProcessValueStillCountsAsSet) {
  env_.set("OVX_T_A", "");
  ScratchDir::write(".env", "OVX_T_A=from-file\n");
  load_env_file();
  EXPECT_EQ(value_of("OVX_T_A"), "");
}

TEST_F(EnvFileTest, MalformedLineStopsLoadingButKeepsEarlierVariables) {
  ScratchDir::write(".env", "OVX_T_A=1\n\n# note\nOVX_T_B=2\nthis is not an entry\nOVX_T_C=3\n");
  load_env_file();
  EXPECT_EQ(value_of("OVX_T_A"), "1");
  EXPECT_EQ(value_of("OVX_T_B"), "2");
  EXPECT_EQ(value_of("OVX_T_C"), "(unset)");
}

TEST_F(EnvFileTest, NearestFileInWorkingDirectoryOrAParentIsLoaded) {
  ScratchDir::write(dir_.root() / ".env", "OVX_T_A=root\nOVX_T_D=root-only\n");
  ScratchDir::write(dir_.root() / "a/.env", "OVX_T_A=middle\n");
  std::filesystem::create_directories(dir_.root() / "a/b/c");
  // A directory named .env is not a file: the search passes over it.
  std::filesystem::create_directories(dir_.root() / "a/b/.env");
  std::filesystem::current_path(dir_.root() / "a/b/c");

  EXPECT_EQ(find_env_file(std::filesystem::current_path()), dir_.root() / "a/.env");
  load_env_file();
  EXPECT_EQ(value_of("OVX_T_A"), "middle");
  EXPECT_EQ(value_of("OVX_T_D"), "(unset)");  // only the first file found is loaded
}

TEST_F(EnvFileTest, UnreadableFileIsIgnored) {
  ScratchDir::write(".env", "OVX_T_A=1\n");
  std::filesystem::permissions(".env", std::filesystem::perms::none);
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  load_env_file();
  EXPECT_EQ(value_of("OVX_T_A"), "(unset)");
}

}  // namespace
}  // namespace ovx::api
