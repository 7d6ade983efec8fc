/*
 * Tests the UTF-8 helpers: validating and sanitising ill-formed input, stepping through code
 * points, encoding code points, counting UTF-16 units, converting to and from UTF-16, and counting
 * and cutting user-perceived characters. The cases fix one rule that every helper must share. A
 * truncated run that could still have begun a valid sequence becomes a single U+FFFD. A byte that
 * fits no sequence, such as an overlong or surrogate encoding or one beyond U+10FFFF, becomes a
 * U+FFFD of its own. The code-point walk, appendUtf8 and the UTF-16 functions are checked to agree
 * with sanitizedUtf8 byte for byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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
      {"a\xFF"
       "b",
       "a" + fffd + "b", "a stray byte"},
      {"\xC3", fffd, "truncated two-byte sequence"},
      {"\xE2\x82", fffd, "truncated three-byte sequence is one replacement"},
      {"\xC0\xAF", fffd + fffd, "overlong encoding"},
      {"\xED\xA0\x80", fffd + fffd + fffd, "UTF-16 surrogate"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, "above U+10FFFF"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizedUtf8(c.in), c.out) << c.why;
    // isValidUtf8 must hold exactly when sanitising changes nothing, so the two functions never
    // disagree.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.why;
    EXPECT_TRUE(isValidUtf8(sanitizedUtf8(c.in))) << c.why;
  }
}

// A bad byte counts as one unit, the length of the replacement it becomes.
TEST(Utf8, CountsUtf16Units) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1u);
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u) << "outside the BMP takes a surrogate pair";
  EXPECT_EQ(utf16Length("a\xFF"), 2u) << "a bad byte counts as its replacement";
}

// Every walk reads an ill-formed run as the one U+FFFD sanitising makes of
// it, so counts, prefixes and conversions agree with what the host receives.
TEST(Utf8, WalksCodePointsAsSanitisingReadsThem) {
  struct Case {
    std::string in;
    std::vector<char32_t> codePoints;
    std::vector<std::size_t> lengths;
    const char* why;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}, {1, 2, 3, 4}, "one of each length"},
      {"\xE2\x82"
       "a",
       {0xFFFD, U'a'},
       {2, 1},
       "a truncated sequence is one step"},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}, {1, 1}, "overlong bytes are a step each"},
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {1, 1, 1}, "an encoded surrogate"},
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, {1, 1, 1, 1}, "above U+10FFFF"},
      {"\xF0\x9F\x98", {0xFFFD}, {3}, "a four-byte sequence cut short at the end"},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> cps;
    std::vector<std::size_t> lengths;
    std::string rebuilt;
    // i advances by step.length, so every step must consume at least one byte; the lengths must
    // add up to the input's size.
    for (std::size_t i = 0; i < c.in.size();) {
      auto step = utf8Next(c.in, i);
      EXPECT_EQ(step.wellFormed, step.codePoint != 0xFFFD) << c.why;
      cps.push_back(step.codePoint);
      lengths.push_back(step.length);
      // Re-encoding each stepped code point must rebuild sanitizedUtf8's output, which ties the
      // walk to the sanitiser.
      appendUtf8(rebuilt, step.codePoint);
      i += step.length;
    }
    EXPECT_EQ(cps, c.codePoints) << c.why;
    EXPECT_EQ(lengths, c.lengths) << c.why;
    EXPECT_EQ(rebuilt, sanitizedUtf8(c.in)) << c.why;
  }
}

// Covers the first and last code point of each encoded length; surrogates and values above
// 0x10FFFF encode as the replacement character.
TEST(Utf8, AppendsCodePoints) {
  struct Case {
    char32_t cp;
    std::string out;
  };
  const Case cases[] = {
      {0x24, "$"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendUtf8(out, c.cp);
    // On failure the code point is printed in hex.
    EXPECT_EQ(out, c.out) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

// Combining marks join the character before them, and a trailing joiner stays with its character;
// a prefix keeps the input's own bytes, ill-formed ones included, and returns everything when n is
// larger than the count.
TEST(Utf8, CountsAndCutsUserPerceivedCharacters) {
  const std::string e = "e\xCC\x81";           // e + combining acute
  const std::string flagged = "\xE2\x83\x9D";  // combining enclosing circle (U+20DD)
  struct Case {
    std::string in;
    std::size_t characters;
    std::size_t n;
    std::string prefix;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 9, "abc"},
      {e + e + "x", 3, 1, e},
      {e + e + "x", 3, 2, e + e},
      {"a" + flagged + "b", 2, 1, "a" + flagged},
      {"\xF0\x9F\x91\x8D\xE2\x80\x8D"
       "x",
       2, 1, "\xF0\x9F\x91\x8D\xE2\x80\x8D"},  // joiner stays
      {"a\xFF"
       "b",
       3, 2, "a\xFF"},  // the original bytes, not their replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Characters(c.in), c.characters) << c.in;
    EXPECT_EQ(utf8PrefixCharacters(c.in, c.n), c.prefix) << c.in << " " << c.n;
  }
}

// For well-formed text the conversions round-trip, and utf16Length matches the converted size.
TEST(Utf8, ConvertsToAndFromUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case both[] = {
      {"", u""},
      {"a\xC3\xA9", u"a\u00E9"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\U0010FFFF"},
  };
  for (const auto& c : both) {
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(utf16Length(c.utf8), c.utf16.size()) << c.utf8;
  }
  // The stray byte and the truncated run each become one U+FFFD.
  EXPECT_EQ(utf16FromUtf8("a\xFF\xE2\x82"
                          "b"),
            u"a\uFFFD\uFFFDb")
      << "ill-formed runs become U+FFFD";
  // Neither surrogate is followed by its partner, so each becomes a U+FFFD.
  const std::u16string lone = {u'a', 0xD83D, u'b', 0xDE00};
  EXPECT_EQ(utf8FromUtf16(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD")
      << "unpaired surrogates";
  const std::u16string swapped = {0xDE00, 0xD83D};
  EXPECT_EQ(utf8FromUtf16(swapped), "\xEF\xBF\xBD\xEF\xBF\xBD") << "a low before a high is no pair";
}

}  // namespace
}  // namespace tessel
