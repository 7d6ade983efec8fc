#pragma once
// Keysyms: the numbers X11 and xkbcommon both give keys and characters,
// for the seam's keys and for the text a keyboard types.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/keys.h"

namespace tessel::linuxdesk {

// The keysym a key produces without modifiers; 0 for a key that has none.
std::uint32_t keysymFor(platform::Key key);
// The keysym that types a character: Latin-1 by its own number, a few
// control characters by their keys, the rest as Unicode keysyms.
std::uint32_t keysymForCodePoint(char32_t cp);
// UTF-16 as code points; an unpaired surrogate stays as it is.
std::vector<char32_t> codePoints(const std::u16string& units);

}  // namespace tessel::linuxdesk
