#pragma once
// Reads of the window tree, batched: the requests for every window go out
// together and their replies are collected after, so a read costs a round
// trip per step instead of one or two per window. While another client
// keeps the server busy (a screen grabber, say), each round trip waits its
// turn, and a capture reads the whole tree.

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/types.h"
#include "platform/window_server.h"

namespace tessel::x11 {

// A rectangle in root pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  Box intersect(const Box& o) const;
  Box unite(const Box& o) const;  // the bounding box of both (an empty one counts as nothing)
};

// A viewable child of the root, as the server stacks it.
struct TopLevel {
  Window window = 0;
  Box outer;  // border included, root coordinates
  int border = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool overrideRedirect = false;
};

// The root's viewable InputOutput children, bottom to top.
std::vector<TopLevel> viewableTopLevels(Display* display);

// A window the window manager manages.
struct ManagedWindow {
  Window client = 0;
  Window frame = 0;  // the root's child that holds it (itself when not reparented)
  std::optional<Pid> pid;
  platform::PointRect bounds;  // the frame, border included
  bool viewable = false;
};

// The managed windows, front to back (_NET_CLIENT_LIST_STACKING); empty
// without a window manager.
std::vector<ManagedWindow> managedWindows(Display* display);

// Each window's owner, as windowPid tells it, in the order given.
std::vector<std::optional<Pid>> ownersOf(Display* display, const std::vector<Window>& windows);

}  // namespace tessel::x11
