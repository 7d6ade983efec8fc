#include "core/keyboard.h"

#include <unordered_map>

#include "base/utf8.h"

namespace tessel::Keyboard {
namespace {

using platform::Key;
namespace M = platform::ModifierKeys;

const std::unordered_map<std::string, std::uint32_t>& modifierKeys() {
  static const std::unordered_map<std::string, std::uint32_t> table = {
      {"cmd", M::meta},     {"command", M::meta},    {"meta", M::meta},   {"super", M::meta}, {"win", M::meta},
      {"ctrl", M::control}, {"control", M::control}, {"alt", M::alt},     {"option", M::alt}, {"opt", M::alt},
      {"shift", M::shift},  {"fn", M::fn},           {"function", M::fn},
  };
  return table;
}

// Every name a chord may give a key, the key's own name first.
struct KeyName {
  std::string_view name;
  Key key;
};
constexpr KeyName kNames[] = {
    {"return", Key::returnKey},
    {"enter", Key::returnKey},
    {"\n", Key::returnKey},
    {"tab", Key::tab},
    {"space", Key::space},
    {"spacebar", Key::space},
    {" ", Key::space},
    {"delete", Key::backspace},
    {"backspace", Key::backspace},
    {"forwarddelete", Key::forwardDelete},
    {"del", Key::forwardDelete},
    {"escape", Key::escape},
    {"esc", Key::escape},
    {"left", Key::left},
    {"arrowleft", Key::left},
    {"right", Key::right},
    {"arrowright", Key::right},
    {"down", Key::down},
    {"arrowdown", Key::down},
    {"up", Key::up},
    {"arrowup", Key::up},
    {"home", Key::home},
    {"end", Key::end},
    {"pageup", Key::pageUp},
    {"pgup", Key::pageUp},
    {"pagedown", Key::pageDown},
    {"pgdn", Key::pageDown},
    {"insert", Key::insert},
    {"help", Key::insert},
    {"keypadenter", Key::keypadEnter},
    {"capslock", Key::capsLock},
    {"f1", Key::f1},
    {"f2", Key::f2},
    {"f3", Key::f3},
    {"f4", Key::f4},
    {"f5", Key::f5},
    {"f6", Key::f6},
    {"f7", Key::f7},
    {"f8", Key::f8},
    {"f9", Key::f9},
    {"f10", Key::f10},
    {"f11", Key::f11},
    {"f12", Key::f12},
    {"f13", Key::f13},
    {"f14", Key::f14},
    {"f15", Key::f15},
    {"f16", Key::f16},
    {"f17", Key::f17},
    {"f18", Key::f18},
    {"f19", Key::f19},
    {"f20", Key::f20},
    {"a", Key::a},
    {"b", Key::b},
    {"c", Key::c},
    {"d", Key::d},
    {"e", Key::e},
    {"f", Key::f},
    {"g", Key::g},
    {"h", Key::h},
    {"i", Key::i},
    {"j", Key::j},
    {"k", Key::k},
    {"l", Key::l},
    {"m", Key::m},
    {"n", Key::n},
    {"o", Key::o},
    {"p", Key::p},
    {"q", Key::q},
    {"r", Key::r},
    {"s", Key::s},
    {"t", Key::t},
    {"u", Key::u},
    {"v", Key::v},
    {"w", Key::w},
    {"x", Key::x},
    {"y", Key::y},
    {"z", Key::z},
    {"0", Key::digit0},
    {"1", Key::digit1},
    {"2", Key::digit2},
    {"3", Key::digit3},
    {"4", Key::digit4},
    {"5", Key::digit5},
    {"6", Key::digit6},
    {"7", Key::digit7},
    {"8", Key::digit8},
    {"9", Key::digit9},
    {"-", Key::minus},
    {"=", Key::equal},
    {"[", Key::leftBracket},
    {"]", Key::rightBracket},
    {"\\", Key::backslash},
    {";", Key::semicolon},
    {"'", Key::apostrophe},
    {"`", Key::grave},
    {",", Key::comma},
    {".", Key::period},
    {"/", Key::slash},
};

const std::unordered_map<std::string_view, Key>& keysByName() {
  static const std::unordered_map<std::string_view, Key> table = [] {
    std::unordered_map<std::string_view, Key> t;
    for (const auto& n : kNames) t.emplace(n.name, n.key);
    return t;
  }();
  return table;
}

// Decodes one code point; advances i. Ill-formed bytes come back as -1.
long decode(std::string_view s, std::size_t& i) {
  auto step = utf8Next(s, i);
  i += step.length;
  return step.wellFormed ? static_cast<long>(step.codePoint) : -1;
}

void encode(std::string& out, long cp) { appendUtf8(out, static_cast<char32_t>(cp)); }

long lower(long cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
    // Latin Extended-A pairs upper/lower as even/odd, with a shifted run
    // between U+0139 and U+0148 and between U+0179 and U+017E.
    bool shifted = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    bool isUpper = shifted ? (cp % 2 == 1) : (cp % 2 == 0);
    if (cp == 0x178) return 0xFF;
    return isUpper ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

// Horizontal white space: Unicode space separators and tab.
bool isHorizontalSpace(long cp) {
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string trimAndLower(std::string_view piece) {
  std::vector<long> cps;
  for (std::size_t i = 0; i < piece.size();) cps.push_back(decode(piece, i));
  std::size_t b = 0, e = cps.size();
  while (b < e && isHorizontalSpace(cps[b])) ++b;
  while (e > b && isHorizontalSpace(cps[e - 1])) --e;
  std::string out;
  for (std::size_t k = b; k < e; ++k) encode(out, cps[k] < 0 ? 0xFFFD : lower(cps[k]));
  return out;
}

[[noreturn]] void fail(std::string message) { throw HelperError(ErrorCode::internalError, std::move(message)); }

}  // namespace

std::string lowercase(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    long cp = decode(text, i);
    encode(out, cp < 0 ? 0xFFFD : lower(cp));
  }
  return out;
}

std::optional<Key> key(std::string_view name) {
  auto n = keysByName().find(name);
  if (n == keysByName().end()) return std::nullopt;
  return n->second;
}

std::string_view name(Key key) {
  for (const auto& n : kNames)
    if (n.key == key) return n.name;
  return "none";
}

Chord parse(std::string_view chord) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= chord.size()) {
    std::size_t plus = chord.find('+', start);
    std::string_view raw = chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (!raw.empty()) {
      std::string piece = trimAndLower(raw);
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty()) fail("empty key chord");
  Chord out;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto m = modifierKeys().find(pieces[i]);
    if (m == modifierKeys().end()) fail("unknown modifier '" + pieces[i] + "' in chord '" + std::string(chord) + "'");
    out.modifiers |= m->second;
  }
  auto k = key(pieces.back());
  if (!k) fail("unknown key '" + pieces.back() + "' in chord '" + std::string(chord) + "'");
  out.key = *k;
  return out;
}

}  // namespace tessel::Keyboard
