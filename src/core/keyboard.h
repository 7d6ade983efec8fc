#pragma once
// Key chords ("cmd+shift+t") to a macOS virtual key code and event flags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace tessel::Keyboard {

struct Chord {
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  bool operator==(const Chord&) const = default;
};

// Throws internalError with "empty key chord", "unknown modifier '{m}' in
// chord '{chord}'" or "unknown key '{k}' in chord '{chord}'". Modifiers are
// checked before the key.
Chord parse(std::string_view chord);

// A named key ("return", "f5", ...) or a single unshifted US character.
std::optional<std::uint16_t> keyCode(std::string_view name);

// Lower-cases with the Unicode case mapping of the scripts keyboards name
// keys in (Latin, Greek, Cyrillic); other characters pass unchanged.
std::string lowercase(std::string_view text);

}  // namespace tessel::Keyboard
