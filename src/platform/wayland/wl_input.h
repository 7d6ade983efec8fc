#pragma once
// Input on a wlroots compositor: one virtual pointer and one virtual
// keyboard, made once and kept for the helper's life (clients bind a new
// device's capability only after a while, and events sent before that are
// lost). The keyboard's keymap is the US layout with real modifier keys,
// so shortcuts reach toolkits as a person's would; a character the layout
// lacks is typed through keys added to the keymap for it.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/wayland/wl_connection.h"
#include "platform/window_server.h"

struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_v1;

namespace tessel::wayland {

class WlInput {
 public:
  explicit WlInput(WlConnection& wl) : wl_(wl) {}
  ~WlInput();
  WlInput(const WlInput&) = delete;
  WlInput& operator=(const WlInput&) = delete;

  // Makes the devices (once); false when the compositor offers none.
  bool prepare();
  // Posts one event; the modifier keys it names are held (or released)
  // first, and stay so in `held` until the sequence's source lets go.
  bool post(const platform::InputEvent& e, std::set<std::uint32_t>& held);
  // Releases keys a sequence still holds.
  void release(std::set<std::uint32_t>& held);
  std::optional<platform::PointF> lastPointer() const;

 private:
  struct KeyPlace {
    std::uint32_t code = 0;  // evdev code (xkb keycode - 8)
    bool shift = false;
  };
  bool ready(const WlConnection::Lock& c);
  bool sendKeymap(const std::string& text);
  void key(std::uint32_t code, bool down);
  bool move(const platform::PointF& at);
  bool typeText(const std::u16string& units);
  // The keymap's keys for keysyms (level 1 and 2 of the first layout),
  // and the codes that produce nothing (spares for other characters).
  void learnKeymap(xkb_keymap* keymap);
  std::uint32_t now() const;

  WlConnection& wl_;
  bool tried_ = false;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_context* xkb_ = nullptr;
  // The keyboard's state as the compositor keeps it: a virtual keyboard's
  // keys do not change the modifiers the compositor tells clients about,
  // the modifiers it is sent do.
  xkb_state* state_ = nullptr;
  std::uint32_t sentMods_[4] = {};
  std::string baseKeymap_;
  std::map<std::uint32_t, KeyPlace> keys_;        // keysym -> key
  std::vector<std::uint32_t> spare_;              // xkb keycodes with no symbols
  std::vector<std::string> spareNames_;           // their names in the keymap
  std::map<std::uint32_t, std::uint32_t> added_;  // keysym -> xkb keycode in the current keymap
  std::optional<platform::PointF> last_;
};

}  // namespace tessel::wayland
