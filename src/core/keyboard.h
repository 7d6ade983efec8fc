#pragma once
// Key chords ("cmd+shift+t") to a key and the modifier keys held with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.h"
#include "platform/keys.h"

namespace tessel::Keyboard {

struct Chord {
  platform::Key key = platform::Key::none;
  std::uint32_t modifiers = 0;  // platform::ModifierKeys
  bool operator==(const Chord&) const = default;
};

// Throws internalError with "empty key chord", "unknown modifier '{m}' in
// chord '{chord}'" or "unknown key '{k}' in chord '{chord}'". Modifiers are
// checked before the key.
Chord parse(std::string_view chord);

// A named key ("return", "f5", ...) or a single unshifted US character.
std::optional<platform::Key> key(std::string_view name);

// The key's name in chords ("return", "f5", "a", "="), for logs and tests.
std::string_view name(platform::Key key);

// Lower-cases with the Unicode case mapping of the scripts keyboards name
// keys in (Latin, Greek, Cyrillic); other characters pass unchanged.
std::string lowercase(std::string_view text);

}  // namespace tessel::Keyboard
