/*
 * Checks chord parsing and the Linux keysym table. Keyboard::parse splits a chord on '+', trims
 * and lower-cases the parts, and takes the last non-empty part as the key and the rest as modifier
 * names. It throws with a message naming the bad part. keysymFor then maps each Key to the X11
 * keysym used to press it.
 */
#include "core/keyboard.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "platform/linux/keysyms.h"
#include "test_support.h"

namespace tessel {
namespace {

using platform::Key;
using testing::failureOf;
namespace M = platform::ModifierKeys;
// The modifier constants are combined with |, so a repeated modifier adds nothing.
constexpr std::uint32_t cmd = M::meta, shift = M::shift, ctrl = M::control, alt = M::alt, fn = M::fn;

TEST(Keyboard, ChordsBecomeAKeyAndModifierKeys) {
  struct Case {
    std::string chord;
    Key key;
    std::uint32_t modifiers;
  };
  // Aliases fold together: meta, super, win, cmd and command all give meta, and option, opt and
  // alt give alt. Spaces and tabs around parts are trimmed, but a lone line feed is the return
  // key. "delete" is backspace, "del" is forward delete, and "help" gives insert.
  const Case cases[] = {
      {"cmd+c", Key::c, cmd},
      {" Cmd + Shift + T ", Key::t, cmd | shift},
      {"ctrl+alt+delete", Key::backspace, ctrl | alt},
      {"F5", Key::f5, 0},
      {"fn+left", Key::left, fn},
      {"shift+=", Key::equal, shift},
      {"meta+x", Key::x, cmd},
      {"super+x", Key::x, cmd},
      {"win+x", Key::x, cmd},
      {"\n", Key::returnKey, 0},
      {"option+opt+alt+z", Key::z, alt},
      {"command+command+1", Key::digit1, cmd},
      {"f20", Key::f20, 0},
      {"pgdn", Key::pageDown, 0},
      {"help", Key::insert, 0},
      {"del", Key::forwardDelete, 0},
      {"`", Key::grave, 0},
      {"\\", Key::backslash, 0},
      {"control+\tescape\t", Key::escape, ctrl},
  };
  for (const auto& c : cases) {
    auto chord = Keyboard::parse(c.chord);
    EXPECT_EQ(chord.key, c.key) << c.chord;
    EXPECT_EQ(chord.modifiers, c.modifiers) << c.chord;
  }
}

TEST(Keyboard, RefusedChordsSayWhatIsWrong) {
  struct Case {
    std::string chord;
    std::string failure;
  };
  // Parts that are empty after trimming are dropped, so "cmd+" keeps only "cmd", which is then
  // read as the key. An unknown modifier is reported ahead of an unknown key, as hyper+nokey
  // shows. The quoted part is lower-cased, beyond ASCII too, while the chord is quoted as given.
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
      {"\xC3\x89", "internal: unknown key '\xC3\xA9' in chord '\xC3\x89'"},          // É, lower-cased
      {"CMD+\xD0\x96", "internal: unknown key '\xD0\xB6' in chord 'CMD+\xD0\x96'"},  // Cyrillic Ж
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { Keyboard::parse(c.chord); }), c.failure) << c.chord;
}

TEST(Keyboard, NamedKeysReachableOnlyDirectly) {
  // key() looks the name up as given, with no trimming or lower-casing, so " " reaches space even
  // though parse trims it to nothing.
  EXPECT_EQ(Keyboard::key(" "), Key::space) << "the space entry, reached without trimming";
  EXPECT_EQ(Keyboard::key("A"), std::nullopt) << "upper case is not a key; parse lower-cases first";
  EXPECT_EQ(Keyboard::parse("A").key, Key::a) << "an upper-case A is the key a without shift";
  EXPECT_EQ(Keyboard::parse("A").modifiers, 0u);
}

// X11 and Wayland press each key through its keysym: every key has one, and the runs
// (letters, digits, function keys) land on the right ones.
TEST(Keyboard, EveryKeyHasAKeysym) {
  // Walks Key by integer from a to f20, so every enumerator between those two must get a non-zero
  // keysym.
  for (int k = static_cast<int>(Key::a); k <= static_cast<int>(Key::f20); ++k)
    EXPECT_NE(linuxdesk::keysymFor(static_cast<Key>(k)), 0u) << Keyboard::name(static_cast<Key>(k));
  const std::pair<Key, unsigned long> cases[] = {
      {Key::a, XK_a},         {Key::z, XK_z},     {Key::digit0, XK_0},         {Key::digit9, XK_9},
      {Key::f1, XK_F1},       {Key::f20, XK_F20}, {Key::returnKey, XK_Return}, {Key::insert, XK_Insert},
      {Key::slash, XK_slash}, {Key::none, 0},
  };
  // Key::none maps to 0, the value the loop above refuses for real keys.
  for (const auto& [key, sym] : cases) EXPECT_EQ(linuxdesk::keysymFor(key), sym) << Keyboard::name(key);
}

}  // namespace
}  // namespace tessel
