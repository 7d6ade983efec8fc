/*
 * Validates, repairs and decodes UTF-8, encodes code points back to UTF-8, and converts to and
 * from UTF-16. The work rests on two helpers: sequenceLength accepts only well-formed sequences,
 * and maximalSubpart sizes the ill-formed run that one U+FFFD replaces. utf8Next combines them
 * into one decoding step. The counting, prefix and UTF-16 functions all walk the text with it, so
 * an ill-formed run counts as one U+FFFD wherever it appears. Character counts skip combining
 * marks, so a mark stays with the character before it.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tessel {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there do not begin one. Follows the table of well-formed byte sequences.
std::size_t sequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char b0 = s[i];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    // Each continuation byte is bounds-checked, so a sequence cut off by the end of the text gives
    // 0.
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). C0, C1, F5 to FF and lone continuation bytes fall through to 0.
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// How many bytes of an ill-formed sequence make up one maximal subpart, so
// that it is replaced by exactly one U+FFFD.
std::size_t maximalSubpart(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char b0 = s[i];
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    need = 1;
  else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
    need = 2;
  else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3)
    need = 3;
  else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else
    return 1;
  // Counts the lead byte and each following byte that could still continue it. E2 82 at the end of
  // the text gives 2, one U+FFFD. E0 80 gives 1 because 80 is below E0's A0 floor, so the 80 gets
  // its own U+FFFD.
  std::size_t len = 1;
  for (std::size_t k = 1; k <= need && i + k < n; ++k) {
    unsigned char c = s[i + k];
    bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++len;
  }
  return len;
}

std::size_t asciiRun(const unsigned char* s, std::size_t i, std::size_t n) {
  std::size_t start = i;
  while (i + 8 <= n) {
    std::uint64_t word;
    // memcpy reads eight bytes with no alignment requirement; any set high bit means a non-ASCII
    // byte in the word, and the byte loop below finds exactly where.
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i - start;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    // Skips ASCII in bulk, then checks one multi-byte sequence.
    i += asciiRun(s, i, n);
    if (i >= n) break;
    std::size_t len = sequenceLength(s, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void appendSanitizedUtf8(std::string& out, std::string_view text) {
  // Valid input is appended in one piece; only invalid input is walked sequence by sequence.
  if (isValidUtf8(text)) {
    out.append(text);
    return;
  }
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    std::size_t len = sequenceLength(s, i, n);
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximalSubpart(s, i, n);
    }
  }
}

std::string sanitizedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendSanitizedUtf8(out, text);
  return out;
}

Utf8Step utf8Next(std::string_view text, std::size_t offset) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  // offset must be below text.size(), since the lead byte is read without a check; an ill-formed
  // run gives U+FFFD with its maximal-subpart length.
  std::size_t len = sequenceLength(s, offset, n);
  if (len == 0) return Utf8Step{U'\uFFFD', maximalSubpart(s, offset, n), false};
  const unsigned char b = s[offset];
  // Example: for E2 82 AC the lead keeps 0x2, then (0x2 << 6) | 0x02 = 0x82 and (0x82 << 6) | 0x2C
  // = 0x20AC.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[offset + k] & 0x3Fu);
  return Utf8Step{cp, len, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they become U+FFFD. For example,
  // 0x20AC encodes as E2 82 AC.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  auto c = [](char32_t v) { return static_cast<char>(v); };
  if (cp < 0x80) {
    out += c(cp);
  } else if (cp < 0x800) {
    out += c(0xC0 | (cp >> 6));
    out += c(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += c(0xE0 | (cp >> 12));
    out += c(0x80 | ((cp >> 6) & 0x3F));
    out += c(0x80 | (cp & 0x3F));
  } else {
    out += c(0xF0 | (cp >> 18));
    out += c(0x80 | ((cp >> 12) & 0x3F));
    out += c(0x80 | ((cp >> 6) & 0x3F));
    out += c(0x80 | (cp & 0x3F));
  }
}

bool isCombiningMark(char32_t cp) {
  // The zero-width joiner and the variation selectors count as marks too, so they attach to the
  // preceding character.
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F);
}

std::size_t utf8Characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto step = utf8Next(text, i);
    // For example "e" followed by U+0301 counts as 1, and an ill-formed run counts as one
    // character.
    if (!isCombiningMark(step.codePoint)) ++count;
    i += step.length;
  }
  return count;
}

std::string_view utf8PrefixCharacters(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    auto step = utf8Next(text, i);
    if (!isCombiningMark(step.codePoint)) {
      // Stops at the start of the (n+1)th base character, so marks after the nth stay in the
      // prefix. For example, "e", U+0301, "x" with n = 1 gives the first two.
      if (count == n) break;
      ++count;
    }
    i += step.length;
  }
  return text.substr(0, i);
}

std::string utf8FitWithEllipsis(std::string_view text, double maxWidth,
                                const std::function<double(std::string_view)>& measure) {
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string clean = sanitizedUtf8(text);
  if (measure(clean) <= maxWidth) return clean;
  // The widest prefix of k characters that fits with the ellipsis: widths
  // grow with k, so a binary search over k finds it.
  auto shortened = [&](std::size_t k) {
    std::string out(utf8PrefixCharacters(clean, k));
    out += kEllipsis;
    return out;
  };
  // tooWide starts at the full count, which is known to be too wide because the whole text alone
  // did not fit; fits starts at 0 without being measured. Each step halves the gap until tooWide =
  // fits + 1. With 10 characters: mid 5 fits, then mid 7 is too wide, then mid 6 decides.
  std::size_t fits = 0, tooWide = utf8Characters(clean);
  while (tooWide - fits > 1) {
    std::size_t mid = fits + (tooWide - fits) / 2;
    if (measure(shortened(mid)) <= maxWidth)
      fits = mid;
    else
      tooWide = mid;
  }
  return shortened(fits);
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto step = utf8Next(text, i);
    // Code points from U+10000 up need a surrogate pair; an ill-formed run counts as one unit, as
    // it becomes one U+FFFD in utf16FromUtf8.
    units += step.codePoint >= 0x10000 ? 2 : 1;
    i += step.length;
  }
  return units;
}

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto step = utf8Next(text, i);
    i += step.length;
    char32_t cp = step.codePoint;
    if (cp >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 =
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf8FromUtf16(std::u16string_view units) {
  std::string out;
  // Each unit yields at least one byte, so the unit count is a lower bound for the reserve.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // Only a high surrogate directly followed by a low one is joined, and the pair consumes both
    // units.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      ++i;
    }
    appendUtf8(out, cp);  // an unpaired surrogate becomes U+FFFD there
  }
  return out;
}

}  // namespace tessel
