#pragma once
// The Wayland desktop's prerequisites: the compositor, each protocol the
// helper uses with what is lost without it, sway's IPC, and the
// accessibility bus.

#include <vector>

#include "platform/diagnostics.h"

namespace tessel::wayland {

class WlConnection;
class SwayIpc;

std::vector<platform::Check> diagnoseWayland(WlConnection& wl, SwayIpc& sway);

// The desktop the session runs, from its environment, when it is one the
// helper does not drive natively yet ("GNOME", "KDE"); empty otherwise.
std::string unsupportedDesktop();

}  // namespace tessel::wayland
