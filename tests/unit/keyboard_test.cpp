#include "core/keyboard.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessel {
namespace {

using testing::failureOf;
constexpr std::uint64_t cmd = 0x100000, shift = 0x20000, ctrl = 0x40000, alt = 0x80000, fn = 0x800000;

TEST(Keyboard, ChordsBecomeKeyCodesAndFlags) {
  struct Case {
    std::string chord;
    std::uint16_t code;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {"cmd+c", 8, cmd},
      {" Cmd + Shift + T ", 17, cmd | shift},
      {"ctrl+alt+delete", 51, ctrl | alt},
      {"F5", 96, 0},
      {"fn+left", 123, fn},
      {"shift+=", 24, shift},
      {"meta+x", 7, cmd},
      {"super+x", 7, cmd},
      {"win+x", 7, cmd},
      {"\n", 36, 0},
      {"option+opt+alt+z", 6, alt},
      {"command+command+1", 18, cmd},
      {"f20", 90, 0},
      {"pgdn", 121, 0},
      {"`", 50, 0},
      {"\\", 42, 0},
      {"control+\tescape\t", 53, ctrl},
  };
  for (const auto& c : cases) {
    auto chord = Keyboard::parse(c.chord);
    EXPECT_EQ(chord.keyCode, c.code) << c.chord;
    EXPECT_EQ(chord.flags, c.flags) << c.chord;
  }
}

TEST(Keyboard, RefusedChordsSayWhatIsWrong) {
  struct Case {
    std::string chord;
    std::string failure;
  };
  const Case cases[] = {
      {"", "internal: empty key chord"},
      {"+++", "internal: empty key chord"},
      {" ", "internal: empty key chord"},
      {" + + ", "internal: empty key chord"},
      {std::string(10000, '+'), "internal: empty key chord"},
      {"cmd+", "internal: unknown key 'cmd' in chord 'cmd+'"},
      {"hyper+a", "internal: unknown modifier 'hyper' in chord 'hyper+a'"},
      {"hyper+nokey", "internal: unknown modifier 'hyper' in chord 'hyper+nokey'"},
      {"cmd+ab", "internal: unknown key 'ab' in chord 'cmd+ab'"},
      {"a++b", "internal: unknown modifier 'a' in chord 'a++b'"},
      {"shift+!", "internal: unknown key '!' in chord 'shift+!'"},
      {"\xC3\x89", "internal: unknown key '\xC3\xA9' in chord '\xC3\x89'"},  // É, lower-cased
      {"CMD+\xD0\x96", "internal: unknown key '\xD0\xB6' in chord 'CMD+\xD0\x96'"},  // Cyrillic Ж
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { Keyboard::parse(c.chord); }), c.failure) << c.chord;
}

TEST(Keyboard, NamedKeysReachableOnlyDirectly) {
  EXPECT_EQ(Keyboard::keyCode(" "), 49) << "the space entry, reached without trimming";
  EXPECT_EQ(Keyboard::keyCode("A"), std::nullopt) << "upper case is not a key; parse lower-cases first";
  EXPECT_EQ(Keyboard::parse("A").keyCode, 0) << "an upper-case A is the key a without shift";
  EXPECT_EQ(Keyboard::parse("A").flags, 0u);
}

}  // namespace
}  // namespace tessel
