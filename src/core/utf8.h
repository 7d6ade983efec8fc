#pragma once
// UTF-8 hygiene for text that crosses to the host. Platform strings (window
// titles, element values) can carry ill-formed bytes; a response line that is
// not valid UTF-8 would not parse on the other side, so every string is
// checked on its way out and bad bytes become U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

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

// Number of UTF-16 code units the (sanitised) text occupies.
std::size_t utf16Length(std::string_view text);

}  // namespace tessel
