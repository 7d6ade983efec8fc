#include "platform/wayland/wl_input.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>
#include "base/log.h"
#include "platform/linux/keysyms.h"

namespace tessel::wayland {
namespace {

using platform::InputEvent;
using platform::MouseEventType;
using std::chrono::milliseconds;

// Sub-point precision for absolute motion: the layout is divided into this
// many steps per point.
constexpr double kStepsPerPoint = 8;
// One wheel notch, in the axis units clients expect from a mouse.
constexpr double kAxisPerLine = 15;
// How long a keymap change is given to reach the focused client before the
// keys that need it are pressed.
constexpr milliseconds kKeymapSettles{40};

std::uint32_t buttonOf(platform::MouseButtonNumber b) {
  switch (b) {
    case platform::MouseButtonNumber::left:
      return BTN_LEFT;
    case platform::MouseButtonNumber::right:
      return BTN_RIGHT;
    case platform::MouseButtonNumber::center:
      return BTN_MIDDLE;
  }
  return BTN_LEFT;
}

// The layout's bounding box in points.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};
Box layoutOf(const std::vector<Output>& outputs) {
  bool any = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const auto& o : outputs) {
    if (!o.described()) continue;
    if (!any) {
      x0 = o.x, y0 = o.y, x1 = o.x + o.logicalWidth, y1 = o.y + o.logicalHeight;
      any = true;
    }
    x0 = std::min<double>(x0, o.x), y0 = std::min<double>(y0, o.y);
    x1 = std::max<double>(x1, o.x + o.logicalWidth), y1 = std::max<double>(y1, o.y + o.logicalHeight);
  }
  return any ? Box{x0, y0, x1 - x0, y1 - y0} : Box{};
}

// A file holding the keymap for the compositor to map.
int keymapFile(const std::string& text) {
  int fd = ::memfd_create("tessel-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const std::size_t size = text.size() + 1;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, text.c_str() + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The keymap with extra keys: each spare key name given the keysym.
std::string keymapWith(const std::string& base, const std::vector<std::pair<std::string, std::uint32_t>>& extra) {
  auto symbols = base.find("xkb_symbols");
  if (symbols == std::string::npos) return base;
  auto end = base.find("\n};", symbols);
  if (end == std::string::npos) return base;
  std::string keys;
  for (const auto& [name, sym] : extra) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", sym);
    keys += "\n\tkey <" + name + "> { [ " + buf + " ] };";
  }
  return base.substr(0, end) + keys + base.substr(end);
}

}  // namespace

WlInput::~WlInput() {
  WlConnection::Lock c(wl_);
  if (c) {
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    wl_display_flush(c->display());
  }
  if (state_) xkb_state_unref(state_);
  if (xkb_) xkb_context_unref(xkb_);
}

std::uint32_t WlInput::now() const {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void WlInput::learnKeymap(xkb_keymap* keymap) {
  keys_.clear();
  spare_.clear();
  spareNames_.clear();
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap),
                      last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
  for (xkb_keycode_t code = first; code <= last; ++code) {
    bool any = false;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
      if (n > 0) any = true;
      if (level > 1 || n != 1) continue;
      if (!keys_.count(syms[0])) keys_[syms[0]] = KeyPlace{code - 8, level == 1};
    }
    const char* name = xkb_keymap_key_get_name(keymap, code);
    // Codes above 8 + 247 are not deliverable to X11 clients.
    if (!any && name && code >= 9) {
      spare_.push_back(code);
      spareNames_.push_back(name);
    }
  }
}

bool WlInput::prepare() {
  WlConnection::Lock c(wl_);
  return ready(c);
}

bool WlInput::ready(const WlConnection::Lock& c) {
  if (!c) return false;
  if (tried_) return pointer_ || keyboard_;
  tried_ = true;
  if (c->virtualPointers())
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c->virtualPointers(), c->seat());
  if (c->virtualKeyboards() && c->seat()) {
    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_ ? xkb_keymap_new_from_names(xkb_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (keymap) {
      char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
      if (text) {
        baseKeymap_ = text;
        std::free(text);
      }
      learnKeymap(keymap);
      state_ = xkb_state_new(keymap);
      xkb_keymap_unref(keymap);
    }
    if (!baseKeymap_.empty()) {
      keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->virtualKeyboards(), c->seat());
      if (!sendKeymap(baseKeymap_)) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        keyboard_ = nullptr;
      }
    } else {
      Log::warn("could not make a US keymap for the virtual keyboard (xkbcommon)");
    }
  }
  wl_.roundTrip();
  return pointer_ || keyboard_;
}

bool WlInput::sendKeymap(const std::string& text) {
  int fd = keymapFile(text);
  if (fd < 0) return false;
  zwp_virtual_keyboard_v1_keymap(keyboard_, XKB_KEYMAP_FORMAT_TEXT_V1, fd, static_cast<std::uint32_t>(text.size() + 1));
  ::close(fd);
  return true;
}

void WlInput::key(std::uint32_t code, bool down) {
  zwp_virtual_keyboard_v1_key(keyboard_, now(), code,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (!state_) return;
  xkb_state_update_key(state_, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  const std::uint32_t mods[4] = {xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                 xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                 xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                 xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
  if (std::equal(std::begin(mods), std::end(mods), std::begin(sentMods_))) return;
  std::copy(std::begin(mods), std::end(mods), std::begin(sentMods_));
  zwp_virtual_keyboard_v1_modifiers(keyboard_, mods[0], mods[1], mods[2], mods[3]);
}

bool WlInput::move(const platform::PointF& at) {
  if (!pointer_ || !std::isfinite(at.x) || !std::isfinite(at.y)) return false;
  Box box = layoutOf(wl_.outputs());
  if (box.w <= 0 || box.h <= 0) return false;
  const double x = std::clamp(at.x - box.x, 0.0, box.w - 1.0 / kStepsPerPoint);
  const double y = std::clamp(at.y - box.y, 0.0, box.h - 1.0 / kStepsPerPoint);
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, now(), static_cast<std::uint32_t>(std::lround(x * kStepsPerPoint)),
                                          static_cast<std::uint32_t>(std::lround(y * kStepsPerPoint)),
                                          static_cast<std::uint32_t>(std::lround(box.w * kStepsPerPoint)),
                                          static_cast<std::uint32_t>(std::lround(box.h * kStepsPerPoint)));
  last_ = platform::PointF{box.x + x, box.y + y};
  return true;
}

bool WlInput::typeText(const std::u16string& units) {
  const auto cps = linuxdesk::codePoints(units);
  auto placeOf = [&](std::uint32_t sym) -> std::optional<KeyPlace> {
    if (auto it = keys_.find(sym); it != keys_.end()) return it->second;
    if (auto it = added_.find(sym); it != added_.end()) return KeyPlace{it->second - 8, false};
    return std::nullopt;
  };
  const auto shift = keys_.find(XKB_KEY_Shift_L);
  std::size_t i = 0;
  while (i < cps.size()) {
    // The characters up to the next one the keymap lacks; then a keymap
    // with the next run's missing characters on spare keys.
    std::vector<std::uint32_t> missing;
    std::size_t end = i;
    for (; end < cps.size(); ++end) {
      const std::uint32_t sym = linuxdesk::keysymForCodePoint(cps[end]);
      if (placeOf(sym)) continue;
      if (std::find(missing.begin(), missing.end(), sym) != missing.end()) continue;
      if (missing.size() == spare_.size()) break;
      missing.push_back(sym);
    }
    if (!missing.empty()) {
      if (spare_.empty()) return false;
      std::vector<std::pair<std::string, std::uint32_t>> extra;
      added_.clear();
      for (std::size_t k = 0; k < missing.size(); ++k) {
        extra.emplace_back(spareNames_[k], missing[k]);
        added_[missing[k]] = spare_[k];
      }
      if (!sendKeymap(keymapWith(baseKeymap_, extra))) return false;
      wl_.roundTrip();
      std::this_thread::sleep_for(kKeymapSettles);
    }
    if (end == i) return false;
    for (; i < end; ++i) {
      auto place = placeOf(linuxdesk::keysymForCodePoint(cps[i]));
      if (!place) return false;
      const bool withShift = place->shift && shift != keys_.end();
      if (withShift) key(shift->second.code, true);
      key(place->code, true);
      key(place->code, false);
      if (withShift) key(shift->second.code, false);
    }
  }
  return true;
}

bool WlInput::post(const InputEvent& e, std::set<std::uint32_t>& held) {
  WlConnection::Lock c(wl_);
  if (!ready(c)) return false;
  // The modifier keys the event names, held as a person holds them.
  if (keyboard_) {
    namespace M = platform::ModifierKeys;
    static const std::pair<std::uint32_t, std::uint32_t> table[] = {
        {M::shift, XKB_KEY_Shift_L},
        {M::control, XKB_KEY_Control_L},
        {M::alt, XKB_KEY_Alt_L},
        {M::meta, XKB_KEY_Super_L},
    };
    for (const auto& [flag, sym] : table) {
      auto it = keys_.find(sym);
      if (it == keys_.end()) continue;
      const std::uint32_t code = it->second.code;
      const bool want = (e.modifiers & flag) != 0;
      if (want && !held.count(code)) {
        key(code, true);
        held.insert(code);
      } else if (!want && held.count(code)) {
        key(code, false);
        held.erase(code);
      }
    }
  }
  bool ok = true;
  switch (e.kind) {
    case InputEvent::Kind::mouse: {
      ok = move(e.location);
      if (!ok) break;
      switch (e.mouseType) {
        case MouseEventType::leftDown:
        case MouseEventType::rightDown:
        case MouseEventType::otherDown:
          zwlr_virtual_pointer_v1_button(pointer_, now(), buttonOf(e.button), WL_POINTER_BUTTON_STATE_PRESSED);
          break;
        case MouseEventType::leftUp:
        case MouseEventType::rightUp:
        case MouseEventType::otherUp:
          zwlr_virtual_pointer_v1_button(pointer_, now(), buttonOf(e.button), WL_POINTER_BUTTON_STATE_RELEASED);
          break;
        default:
          break;
      }
      zwlr_virtual_pointer_v1_frame(pointer_);
      break;
    }
    case InputEvent::Kind::scrollWheel: {
      ok = move(e.location);
      if (!ok) break;
      zwlr_virtual_pointer_v1_frame(pointer_);
      // Lines up are negative on Wayland's axes.
      auto wheel = [&](std::int32_t lines, std::uint32_t axis) {
        if (lines == 0) return;
        zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(pointer_, now(), axis, wl_fixed_from_double(-lines * kAxisPerLine),
                                              -lines);
        zwlr_virtual_pointer_v1_frame(pointer_);
      };
      wheel(e.verticalLines, WL_POINTER_AXIS_VERTICAL_SCROLL);
      wheel(e.horizontalLines, WL_POINTER_AXIS_HORIZONTAL_SCROLL);
      break;
    }
    case InputEvent::Kind::keyboard: {
      if (!keyboard_) {
        ok = false;
        break;
      }
      if (!e.unicode.empty()) {
        ok = !e.keyDown || typeText(e.unicode);
        break;
      }
      const std::uint32_t sym = linuxdesk::keysymFor(e.key);
      auto it = sym ? keys_.find(sym) : keys_.end();
      if (it == keys_.end()) {
        ok = false;
        break;
      }
      key(it->second.code, e.keyDown);
      break;
    }
  }
  if (wl_display_flush(c->display()) < 0 && errno != EAGAIN) return false;
  return ok;
}

void WlInput::release(std::set<std::uint32_t>& held) {
  WlConnection::Lock c(wl_);
  if (!c || !keyboard_ || held.empty()) return;
  for (std::uint32_t code : held) key(code, false);
  held.clear();
  wl_display_flush(c->display());
}

std::optional<platform::PointF> WlInput::lastPointer() const {
  WlConnection::Lock c(wl_);
  return last_;
}

}  // namespace tessel::wayland
