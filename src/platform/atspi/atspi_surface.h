#pragma once
// A top-level client window as the toolkit that drew it sees it. Toolkits
// that place their accessible elements relative to their own window (GTK 4)
// need this to put those elements on the screen.

#include <array>
#include <optional>
#include <string>

#include "platform/window_server.h"

namespace tessel::atspi {

struct ClientSurface {
  std::string title;
  platform::PointRect bounds;  // the client window on screen, decorations drawn by the toolkit included
  // The window manager's frame around it (the client window itself when
  // undecorated): GTK 3 gives its windows' extents as this rectangle.
  platform::PointRect frame;
  // The margins the toolkit declares around its content (_GTK_FRAME_EXTENTS:
  // left, right, top, bottom), when it declares them.
  std::optional<std::array<int, 4>> frameExtents;
  // A window the window manager does not manage (a popover, a menu, a
  // tooltip), placed by the toolkit itself.
  bool popup = false;
};

}  // namespace tessel::atspi
