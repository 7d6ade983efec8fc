#pragma once
// Keys and modifier keys of synthesized keyboard input, named by what they
// are on a US keyboard, not by how one platform numbers them: each backend
// turns them into its own key codes or symbols.

#include <cstdint>

namespace tessel::platform {

enum class Key : std::uint8_t {
  none,  // no key: the event types its Unicode string instead
  // The keys that type a character on a US layout.
  a,
  b,
  c,
  d,
  e,
  f,
  g,
  h,
  i,
  j,
  k,
  l,
  m,
  n,
  o,
  p,
  q,
  r,
  s,
  t,
  u,
  v,
  w,
  x,
  y,
  z,
  digit0,
  digit1,
  digit2,
  digit3,
  digit4,
  digit5,
  digit6,
  digit7,
  digit8,
  digit9,
  minus,
  equal,
  leftBracket,
  rightBracket,
  backslash,
  semicolon,
  apostrophe,
  grave,
  comma,
  period,
  slash,
  space,
  // The keys that do not.
  returnKey,
  tab,
  backspace,
  forwardDelete,
  escape,
  left,
  right,
  down,
  up,
  home,
  end,
  pageUp,
  pageDown,
  insert,  // also the Help key of keyboards that have one in its place
  keypadEnter,
  capsLock,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
  f13,
  f14,
  f15,
  f16,
  f17,
  f18,
  f19,
  f20,
};

// Modifier keys held during an event, as a set: the OR of these.
namespace ModifierKeys {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t control = 1u << 1;
inline constexpr std::uint32_t alt = 1u << 2;   // Option on a Mac keyboard
inline constexpr std::uint32_t meta = 1u << 3;  // Command on a Mac keyboard, Super (Windows) on a PC's
inline constexpr std::uint32_t fn = 1u << 4;    // the function key; most desktops never see it
}  // namespace ModifierKeys

}  // namespace tessel::platform
