#include "core/utf8.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(Utf8, SanitisesIllFormedSequences) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  const Case cases[] = {
      {"plain", "plain", "ASCII passes"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "two-byte letters pass"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "four-byte emoji passes"},
      {"a\xFF" "b", "a" + fffd + "b", "a stray byte"},
      {"\xC3", fffd, "truncated two-byte sequence"},
      {"\xE2\x82", fffd, "truncated three-byte sequence is one replacement"},
      {"\xC0\xAF", fffd + fffd, "overlong encoding"},
      {"\xED\xA0\x80", fffd + fffd + fffd, "UTF-16 surrogate"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, "above U+10FFFF"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizedUtf8(c.in), c.out) << c.why;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.why;
    EXPECT_TRUE(isValidUtf8(sanitizedUtf8(c.in))) << c.why;
  }
}

TEST(Utf8, CountsUtf16Units) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1u);
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u) << "outside the BMP takes a surrogate pair";
  EXPECT_EQ(utf16Length("a\xFF"), 2u) << "a bad byte counts as its replacement";
}

}  // namespace
}  // namespace tessel
