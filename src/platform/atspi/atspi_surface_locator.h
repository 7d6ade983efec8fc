#pragma once
// What the window system must answer so that the AT-SPI layer can put
// accessible extents on screen and find what lies at a point. AT-SPI says
// where an element is in its toolkit's own terms: in root pixels (GTK 3 and
// Qt on X11), in the toolkit's logical pixels (an application drawing at a
// scale of its own), or relative to the top-level window or popup that
// shows it (GTK 4 everywhere; every toolkit under Wayland). Only the window
// system knows where those windows are: each backend implements this.
//
// The contract, for every implementation:
// - Coordinates are global points: the same space the seam's displays,
//   window descriptions and synthesized events use.
// - Calls come from any of the helper's threads, concurrently; each answers
//   what the window system shows now, without caching beyond a request, and
//   never waits on the AT-SPI layer (it holds none of that layer's locks
//   while it asks, and it must not ask back).
// - A window system that cannot say (connection lost, a protocol it lacks)
//   answers empty or nullopt; it never throws.
//
// On X11: every managed top-level client window with its frame and the
// toolkit's declared margins, and override-redirect windows as popups.
// On a Wayland compositor: each toplevel's window geometry as the
// compositor places it (sway's `rect`), `frame` the same (there is no
// server-side frame), no `frameExtents` unless a protocol declares them,
// and popups only where the compositor lists them (sway lists none: such a
// popup has no surface, and placement answers that it is not on screen).
// Where a toolkit's accessible frame is larger than the window geometry
// (GTK 3's client-side shadow), the offset between them is placement's to
// learn from the accessible tree, not the locator's to guess.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_server.h"

namespace tessel::atspi {

// A top-level client window or popup as the toolkit that drew it sees it.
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

class SurfaceLocator {
 public:
  virtual ~SurfaceLocator() = default;

  // The windows on screen, front to back (the stacking order a hit test
  // follows), each with its owner's pid and its bounds. A window system
  // that keeps no stacking order (sway) answers its best guess: the
  // focused window first.
  virtual std::vector<platform::WindowDescription> windowsFrontToBack() = 0;

  // The process that owns the active window; nullopt when none is active
  // or the window system does not say.
  virtual std::optional<Pid> frontmostPid() = 0;

  // The process's top-level windows and popups that are on screen, front
  // to back. Placement matches them to the application's accessible
  // top-levels by size (a title match first), so a surface must be the
  // window the toolkit drew, not a compositor's container around it.
  virtual std::vector<ClientSurface> surfacesOf(Pid pid) = 0;

  // Whether the process's toolkit is told nothing of where its windows
  // are, so that every extent it reports is relative to the window (or
  // popup) that shows it, whatever coordinate type is asked for: every
  // native client of a Wayland compositor. False on X11, where only a
  // toolkit's own habits (ToolkitTraits) make extents relative.
  virtual bool extentsRelativeToSurfaces(Pid pid) {
    (void)pid;
    return false;
  }
};

}  // namespace tessel::atspi
