#pragma once
// UTF-8 hygiene for text that crosses to the host. Platform strings (window
// titles, element values) can carry ill-formed bytes; a response line that is
// not valid UTF-8 would not parse on the other side, so every string is
// checked on its way out and bad bytes become U+FFFD.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessel {

// One step of a walk over UTF-8 text: the code point that starts at a byte
// offset and how many bytes it takes. An ill-formed sequence is one maximal
// subpart (the bytes one U+FFFD replaces when sanitising), read as U+FFFD
// with wellFormed false, so every walk agrees with sanitizedUtf8.
struct Utf8Step {
  char32_t codePoint = 0;
  std::size_t length = 0;
  bool wellFormed = true;
};

// The step at text[offset]; offset must be below text.size().
Utf8Step utf8Next(std::string_view text, std::size_t offset);

// Appends the UTF-8 bytes of a code point; a surrogate or a value above
// U+10FFFF is appended as U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

// Combining marks, joiners and variation selectors: code points that belong
// to the character before them.
bool isCombiningMark(char32_t codePoint);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Appends text to out, replacing every maximal ill-formed subsequence with
// U+FFFD (the substitution practice of the Unicode standard).
void appendSanitizedUtf8(std::string& out, std::string_view text);

std::string sanitizedUtf8(std::string_view text);

// User-perceived characters, approximated as code points that are not
// combining marks or joiners (counted on the sanitised text).
std::size_t utf8Characters(std::string_view text);

// The leading bytes of text that hold its first n user-perceived
// characters (as utf8Characters counts them), with the marks that follow
// the last one.
std::string_view utf8PrefixCharacters(std::string_view text, std::size_t n);

// The longest leading part of text, in whole user-perceived characters,
// that with an ellipsis ("\u2026") after it measures at most maxWidth;
// text itself when it fits whole. measure gives a text's width and is
// asked O(log n) times, never in a loop that the text's content can keep
// going (a caption is shortened on the thread that draws). Ill-formed
// bytes are replaced first, as every string shown is sanitised. When not
// even the ellipsis fits, the answer is the ellipsis alone.
std::string utf8FitWithEllipsis(std::string_view text, double maxWidth,
                                const std::function<double(std::string_view)>& measure);

// Number of UTF-16 code units the (sanitised) text occupies.
std::size_t utf16Length(std::string_view text);

// The (sanitised) text as UTF-16 code units.
std::u16string utf16FromUtf8(std::string_view text);

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view units);

}  // namespace tessel
