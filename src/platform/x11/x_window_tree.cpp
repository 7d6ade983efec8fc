#include "platform/x11/x_window_tree.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/x11/x_display.h"

namespace tessel::x11 {
namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// A reply, or null when the request failed (a window that went away
// meanwhile); the error is dropped here rather than left for Xlib's queue.
template <class T, class Cookie>
Reply<T> take(xcb_connection_t* c, Cookie cookie, T* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> r(read(c, cookie, &error));
  std::free(error);
  return r;
}

Visual* visualById(Display* d, xcb_visualid_t id) {
  Screen* s = DefaultScreenOfDisplay(d);
  for (int i = 0; i < s->ndepths; ++i)
    for (int j = 0; j < s->depths[i].nvisuals; ++j)
      if (s->depths[i].visuals[j].visualid == id) return &s->depths[i].visuals[j];
  return nullptr;
}

// Attributes and geometry of each window, both asked for every window
// before any reply is read.
struct Described {
  Reply<xcb_get_window_attributes_reply_t> attributes;
  Reply<xcb_get_geometry_reply_t> geometry;
};
std::vector<Described> describe(xcb_connection_t* c, const std::vector<Window>& windows) {
  std::vector<xcb_get_window_attributes_cookie_t> a(windows.size());
  std::vector<xcb_get_geometry_cookie_t> g(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    a[i] = xcb_get_window_attributes(c, static_cast<xcb_window_t>(windows[i]));
    g[i] = xcb_get_geometry(c, static_cast<xcb_drawable_t>(windows[i]));
  }
  std::vector<Described> out(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    out[i].attributes = take(c, a[i], xcb_get_window_attributes_reply);
    out[i].geometry = take(c, g[i], xcb_get_geometry_reply);
  }
  return out;
}

Box outerOf(const xcb_get_geometry_reply_t& g) {
  return Box{g.x, g.y, g.width + 2 * g.border_width, g.height + 2 * g.border_width};
}

}  // namespace

Box Box::intersect(const Box& o) const {
  int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  int x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
  if (x1 <= x0 || y1 <= y0) return Box{};
  return Box{x0, y0, x1 - x0, y1 - y0};
}

Box Box::unite(const Box& o) const {
  if (o.empty()) return *this;
  if (empty()) return o;
  int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
  int x1 = std::max(x + width, o.x + o.width), y1 = std::max(y + height, o.y + o.height);
  return Box{x0, y0, x1 - x0, y1 - y0};
}

std::vector<TopLevel> viewableTopLevels(Display* d) {
  std::vector<TopLevel> out;
  xcb_connection_t* c = XGetXCBConnection(d);
  auto tree = take(c, xcb_query_tree(c, static_cast<xcb_window_t>(DefaultRootWindow(d))), xcb_query_tree_reply);
  if (!tree) return out;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  std::vector<Window> children(kids, kids + xcb_query_tree_children_length(tree.get()));
  auto described = describe(c, children);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& a = described[i].attributes;
    const auto& g = described[i].geometry;
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    TopLevel t;
    t.window = children[i];
    t.outer = outerOf(*g);
    t.border = g->border_width;
    t.visual = visualById(d, a->visual);
    t.depth = g->depth;
    t.overrideRedirect = a->override_redirect != 0;
    out.push_back(t);
  }
  return out;
}

std::vector<ManagedWindow> managedWindows(Display* d) {
  std::vector<ManagedWindow> out;
  const Window root = DefaultRootWindow(d);
  auto stacking = cardinalProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
  if (!stacking || stacking->empty()) return out;
  xcb_connection_t* c = XGetXCBConnection(d);
  std::vector<Window> clients(stacking->rbegin(), stacking->rend());  // front to back
  // Up to the root's child, a level for every window at once.
  std::vector<Window> frames = clients;
  std::vector<bool> found(clients.size(), false);
  for (int level = 0; level < 8 && std::find(found.begin(), found.end(), false) != found.end(); ++level) {
    std::vector<xcb_query_tree_cookie_t> asked(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (!found[i]) asked[i] = xcb_query_tree(c, static_cast<xcb_window_t>(frames[i]));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (found[i]) continue;
      auto tree = take(c, asked[i], xcb_query_tree_reply);
      if (!tree || tree->parent == root || tree->parent == 0)
        found[i] = true;
      else
        frames[i] = tree->parent;
    }
  }
  auto described = describe(c, frames);
  auto owners = ownersOf(d, clients);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& a = described[i].attributes;
    const auto& g = described[i].geometry;
    if (!a || !g) continue;
    ManagedWindow w;
    w.client = clients[i];
    w.frame = frames[i];
    w.pid = owners[i];
    Box b = outerOf(*g);
    w.bounds = platform::PointRect{static_cast<double>(b.x), static_cast<double>(b.y), static_cast<double>(b.width),
                                   static_cast<double>(b.height)};
    w.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
    out.push_back(w);
  }
  return out;
}

std::vector<std::optional<Pid>> ownersOf(Display* d, const std::vector<Window>& windows) {
  std::vector<std::optional<Pid>> out(windows.size());
  xcb_connection_t* c = XGetXCBConnection(d);
  const auto pidAtom = static_cast<xcb_atom_t>(XInternAtom(d, "_NET_WM_PID", False));
  std::vector<xcb_get_property_cookie_t> asked(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i)
    asked[i] = xcb_get_property(c, 0, static_cast<xcb_window_t>(windows[i]), pidAtom, XCB_ATOM_CARDINAL, 0, 1);
  std::vector<std::size_t> unsaid;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto r = take(c, asked[i], xcb_get_property_reply);
    if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
      std::uint32_t pid;
      std::memcpy(&pid, xcb_get_property_value(r.get()), 4);
      out[i] = static_cast<Pid>(pid);
    } else {
      unsaid.push_back(i);
    }
  }
  // Clients that do not say who they are: the server knows (one call each;
  // few windows lack the property).
  for (std::size_t i : unsaid)
    if (auto pid = windowPid(d, windows[i])) out[i] = static_cast<Pid>(*pid);
  return out;
}

}  // namespace tessel::x11
