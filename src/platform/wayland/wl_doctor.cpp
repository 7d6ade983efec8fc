#include "platform/wayland/wl_doctor.h"

#include <cstdlib>
#include <set>
#include <string>

#include "platform/linux/linux_doctor.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/wl_connection.h"

namespace tessel::wayland {
namespace {

using platform::Check;
using V = Check::Verdict;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string unsupportedDesktop() {
  const std::string desktop = lowered(env("XDG_CURRENT_DESKTOP") + ":" + env("XDG_SESSION_DESKTOP"));
  if (desktop.find("gnome") != std::string::npos) return "GNOME";
  if (desktop.find("kde") != std::string::npos || !env("KDE_FULL_SESSION").empty()) return "KDE";
  return "";
}

std::vector<Check> diagnoseWayland(WlConnection& wl, SwayIpc& sway) {
  std::vector<Check> checks;
  Offered offered;
  std::size_t outputs = 0;
  bool connected = false;
  {
    WlConnection::Lock c(wl);
    connected = static_cast<bool>(c);
    if (connected) {
      offered = c->offered();
      for (const auto& o : c->outputs())
        if (o.described()) ++outputs;
    }
  }
  const std::string other = unsupportedDesktop();
  if (!connected) {
    checks.push_back({"Wayland compositor", V::failure,
                      wl.socketName().empty() ? "WAYLAND_DISPLAY is not set"
                                              : "the compositor at " + wl.socketName() + " does not answer",
                      "run inside a sway session, or start one as an ordinary user (sway refuses root)"});
  } else if (!other.empty()) {
    checks.push_back({"Wayland compositor", V::warning,
                      other + " on Wayland is not driven natively yet: it offers none of the wlroots protocols",
                      "run applications through XWayland (GDK_BACKEND=x11, QT_QPA_PLATFORM=xcb) with "
                      "TESSEL_COMPUTER_USE_DESKTOP=x11, or log in to an X11 or sway session"});
  } else {
    checks.push_back(
        {"Wayland compositor", V::ok,
         "connected to " + wl.socketName() + ", " + std::to_string(outputs) + (outputs == 1 ? " output" : " outputs"),
         ""});
  }
  if (connected) {
    struct Need {
      const char* name;
      std::uint32_t version;
      const char* lost;
    };
    const Need needs[] = {
        {"xdg-output", offered.xdgOutput, "displays' positions and sizes in points"},
        {"wlr-screencopy", offered.screencopy, "every capture"},
        {"wlr-virtual-pointer", offered.virtualPointer, "clicks, scrolls and drags by point"},
        {"virtual-keyboard", offered.virtualKeyboard, "typing and key presses as keys"},
        {"wlr-data-control", offered.dataControl, "reading and setting the clipboard"},
        {"wlr-layer-shell", offered.layerShell, "the overlay that shows where the helper acts"},
    };
    for (const auto& n : needs) {
      if (n.version)
        checks.push_back(
            {std::string("protocol ") + n.name, V::ok, "offered (version " + std::to_string(n.version) + ")", ""});
      else
        checks.push_back({std::string("protocol ") + n.name, V::failure,
                          std::string("not offered: without it, no ") + n.lost,
                          "use a wlroots compositor (sway 1.7 or later) that offers it"});
    }
  }
  std::optional<std::set<Pid>> owners;
  if (auto version = sway.version()) {
    checks.push_back({"sway IPC", V::ok, "sway " + *version + " at " + sway.path(), ""});
    if (auto views = sway.views()) {
      owners.emplace();
      for (const auto& v : *views) owners->insert(v.pid);
    }
  } else {
    checks.push_back({"sway IPC", V::failure,
                      sway.path().empty() ? "no sway socket: SWAYSOCK is not set and none is in XDG_RUNTIME_DIR"
                                          : "sway does not answer at " + sway.path(),
                      "set SWAYSOCK to the session's sway socket; windows, the frontmost application and placing "
                      "accessible elements need it"});
  }
  linuxdesk::accessibilityChecks(checks, owners);
  return checks;
}

}  // namespace tessel::wayland
