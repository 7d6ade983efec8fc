/*
 * Turns the seam's keys and typed text into keysyms. codePoints joins UTF-16 units into code
 * points, keysymForCodePoint gives the keysym that types each of them, and keysymFor gives a key's
 * keysym from a fixed table or, for letters, digits and function keys, from its place in a run.
 */
#include "platform/linux/keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <unordered_map>

namespace tessel::linuxdesk {

std::vector<char32_t> codePoints(const std::u16string& units) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // A high surrogate followed by a low one makes one code point, and both units are consumed:
    // 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

std::uint32_t keysymForCodePoint(char32_t cp) {
  if (cp == U'\t') return XKB_KEY_Tab;
  if (cp == U'\b') return XKB_KEY_BackSpace;
  if (cp == 0x1B) return XKB_KEY_Escape;
  // Printable ASCII and Latin-1 keysyms equal their code points ('A' is 0x41); any other
  // character, 0x20AC for one, becomes the Unicode keysym 0x010020AC.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

std::uint32_t keysymFor(platform::Key key) {
  using K = platform::Key;
  // Built once, on the first call; keys missing from it fall through to the runs below.
  static const std::unordered_map<K, std::uint32_t> table = {
      {K::returnKey, XKB_KEY_Return},
      {K::tab, XKB_KEY_Tab},
      {K::space, XKB_KEY_space},
      {K::backspace, XKB_KEY_BackSpace},
      {K::forwardDelete, XKB_KEY_Delete},
      {K::escape, XKB_KEY_Escape},
      {K::left, XKB_KEY_Left},
      {K::right, XKB_KEY_Right},
      {K::down, XKB_KEY_Down},
      {K::up, XKB_KEY_Up},
      {K::home, XKB_KEY_Home},
      {K::end, XKB_KEY_End},
      {K::pageUp, XKB_KEY_Prior},
      {K::pageDown, XKB_KEY_Next},
      {K::insert, XKB_KEY_Insert},
      {K::keypadEnter, XKB_KEY_KP_Enter},
      {K::capsLock, XKB_KEY_Caps_Lock},
      {K::minus, XKB_KEY_minus},
      {K::equal, XKB_KEY_equal},
      {K::leftBracket, XKB_KEY_bracketleft},
      {K::rightBracket, XKB_KEY_bracketright},
      {K::backslash, XKB_KEY_backslash},
      {K::semicolon, XKB_KEY_semicolon},
      {K::apostrophe, XKB_KEY_apostrophe},
      {K::grave, XKB_KEY_grave},
      {K::comma, XKB_KEY_comma},
      {K::period, XKB_KEY_period},
      {K::slash, XKB_KEY_slash},
  };
  if (auto it = table.find(key); it != table.end()) return it->second;
  // Letters, digits and function keys are runs in both vocabularies.
  auto offset = [&](K first) { return static_cast<std::uint32_t>(key) - static_cast<std::uint32_t>(first); };
  // Relies on keys.h listing a to z, digit0 to digit9 and f1 to f20 in order: Key::c is 2 past
  // Key::a, so it gives XKB_KEY_a + 2.
  if (key >= K::a && key <= K::z) return XKB_KEY_a + offset(K::a);
  if (key >= K::digit0 && key <= K::digit9) return XKB_KEY_0 + offset(K::digit0);
  if (key >= K::f1 && key <= K::f20) return XKB_KEY_F1 + offset(K::f1);
  // Key::none and any key outside the table and the runs.
  return 0;
}

}  // namespace tessel::linuxdesk
