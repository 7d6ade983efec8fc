#include "core/keyboard.h"

#include <unordered_map>

#include "base/utf8.h"
#include "platform/window_server.h"

namespace tessel::Keyboard {
namespace {

namespace F = platform::EventFlags;

const std::unordered_map<std::string, std::uint64_t>& modifierFlags() {
  static const std::unordered_map<std::string, std::uint64_t> table = {
      {"cmd", F::command},   {"command", F::command}, {"meta", F::command},  {"super", F::command},
      {"win", F::command},   {"ctrl", F::control},    {"control", F::control}, {"alt", F::option},
      {"option", F::option}, {"opt", F::option},      {"shift", F::shift},   {"fn", F::secondaryFn},
      {"function", F::secondaryFn},
  };
  return table;
}

const std::unordered_map<std::string, std::uint16_t>& named() {
  static const std::unordered_map<std::string, std::uint16_t> table = [] {
    std::unordered_map<std::string, std::uint16_t> t = {
        {"return", 36}, {"enter", 36}, {"\n", 36},
        {"tab", 48},
        {"space", 49}, {"spacebar", 49}, {" ", 49},
        {"delete", 51}, {"backspace", 51},
        {"forwarddelete", 117}, {"del", 117},
        {"escape", 53}, {"esc", 53},
        {"left", 123}, {"arrowleft", 123},
        {"right", 124}, {"arrowright", 124},
        {"down", 125}, {"arrowdown", 125},
        {"up", 126}, {"arrowup", 126},
        {"home", 115}, {"end", 119},
        {"pageup", 116}, {"pgup", 116},
        {"pagedown", 121}, {"pgdn", 121},
        {"help", 114}, {"insert", 114},
        {"keypadenter", 76},
        {"capslock", 57},
    };
    const std::uint16_t f[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                               103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
    for (int i = 0; i < 20; ++i) t["f" + std::to_string(i + 1)] = f[i];
    return t;
  }();
  return table;
}

const std::unordered_map<char, std::uint16_t>& printable() {
  static const std::unordered_map<char, std::uint16_t> table = [] {
    std::unordered_map<char, std::uint16_t> t;
    auto put = [&](const char* chars, std::initializer_list<std::uint16_t> codes) {
      auto c = codes.begin();
      for (const char* p = chars; *p; ++p, ++c) t[*p] = *c;
    };
    put("asdfhgzxcv", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    put("bqweryt", {11, 12, 13, 14, 15, 16, 17});
    put("123465=97-80", {18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
    put("]ou[ip", {30, 31, 32, 33, 34, 35});
    put("lj'k;", {37, 38, 39, 40, 41});
    put("\\,/nm.", {42, 43, 44, 45, 46, 47});
    put("`", {50});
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
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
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

std::optional<std::uint16_t> keyCode(std::string_view name) {
  auto n = named().find(std::string(name));
  if (n != named().end()) return n->second;
  if (name.size() == 1) {
    auto p = printable().find(name[0]);
    if (p != printable().end()) return p->second;
  }
  return std::nullopt;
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
    auto m = modifierFlags().find(pieces[i]);
    if (m == modifierFlags().end())
      fail("unknown modifier '" + pieces[i] + "' in chord '" + std::string(chord) + "'");
    out.flags |= m->second;
  }
  auto code = keyCode(pieces.back());
  if (!code) fail("unknown key '" + pieces.back() + "' in chord '" + std::string(chord) + "'");
  out.keyCode = *code;
  return out;
}

}  // namespace tessel::Keyboard
