// The shared text helpers: every reader of configuration, environment, request bodies and the
// device file trusts them, so each malformed shape is checked at each position the ASCII
// fast path can skip over.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ovx/ascii.h"
#include "ovx/utf8.h"

namespace {

TEST(Utf8, FirstInvalidByteAtEveryAlignment) {
  struct Case {
    const char* name;
    std::string bad;  // a malformed piece; its first byte is the reported offset
  };
  const Case cases[] = {
      {"lone continuation", "\x80"},
      {"overlong two-byte", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead F5", "\xF5\x80\x80\x80"},
      {"truncated at end", "\xE2\x82"},
      {"bad continuation", "\xE2\x28\xA1"},
  };
  for (const Case& c : cases) {
    for (std::size_t prefix = 0; prefix < 17; ++prefix) {
      const std::string text = std::string(prefix, 'a') + c.bad;
      EXPECT_EQ(ovx::find_invalid_utf8(text), std::optional<std::size_t>(prefix))
          << c.name << " after " << prefix << " ASCII bytes";
    }
  }
}

TEST(Utf8, WellFormedTextAcrossWordBoundaries) {
  // One of each sequence length, shifted across the eight-byte stride.
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  for (std::size_t prefix = 0; prefix < 9; ++prefix) {
    const std::string text = std::string(prefix, 'x') + mixed + std::string(prefix, 'y');
    EXPECT_TRUE(ovx::is_valid_utf8(text)) << prefix;
  }
  EXPECT_TRUE(ovx::is_valid_utf8(""));
  EXPECT_EQ(ovx::utf8_sequence_length("\xF0\x9F\x94\x91", 0), 4u);
  EXPECT_EQ(ovx::utf8_sequence_length("\xF0\x9F\x94", 0), 0u);
}

TEST(Utf8, LineAndColumnOfAByte) {
  const std::string text = "ab\ncd\n\nx";
  struct Case {
    std::size_t offset, line, column;
  };
  const Case cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {5, 2, 3}, {6, 3, 1}, {7, 4, 1}, {8, 4, 2},
                        {99, 4, 2}};
  for (const Case& c : cases) {
    const ovx::LineColumn where = ovx::line_and_column(text, c.offset);
    EXPECT_EQ(where.line, c.line) << c.offset;
    EXPECT_EQ(where.column, c.column) << c.offset;
  }
}

TEST(Ascii, TrimAndCaseFolding) {
  EXPECT_EQ(ovx::trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(ovx::trim_blanks(" \t "), "");
  EXPECT_EQ(ovx::trim_blanks("\na\r"), "\na\r");  // only spaces and tabs are blanks
  EXPECT_TRUE(ovx::iequals_ascii("Application/JSON", "application/json"));
  EXPECT_FALSE(ovx::iequals_ascii("json", "jsonx"));
  EXPECT_FALSE(ovx::iequals_ascii("\xC3\x89", "\xC3\xA9"));  // no folding beyond ASCII
  EXPECT_FALSE(ovx::iequals_ascii("[", "{"));                // only letters fold
}

// The top bit found wherever it is: in a whole word, or in the bytes after the last one.
TEST(Ascii, AnyByteAboveAsciiAtEveryPlace) {
  EXPECT_TRUE(ovx::is_ascii(""));
  const std::string plain(19, '\x7f');
  EXPECT_TRUE(ovx::is_ascii(plain));
  for (std::size_t at = 0; at < plain.size(); ++at) {
    std::string text = plain;
    text[at] = '\x80';
    EXPECT_FALSE(ovx::is_ascii(text)) << at;
  }
}

}  // namespace
