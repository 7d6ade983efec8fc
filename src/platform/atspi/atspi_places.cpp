// Where an application's extents go on screen.
#include "platform/atspi/atspi_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tessel::atspi {

int AtspiSession::gtkMajor(const std::string& busName, const Connection& c) {
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = gtkMajorOfBus.find(busName); it != gtkMajorOfBus.end()) return it->second;
    if (auto it = versionUnansweredAt.find(busName);
        it != versionUnansweredAt.end() && Clock::now() - it->second < kToolkitRetry)
      return 0;
  }
  AxError error = E::success;
  auto reply = callOn(c.get(), busName.c_str(), kRootPath, kProperties, "Get",
                      g_variant_new("(ss)", kApplication, "Version"), "(v)", kProbeTimeoutMs, &error);
  std::lock_guard<std::mutex> g(mutex);
  if (!reply && error != E::attributeUnsupported) {
    versionUnansweredAt[busName] = Clock::now();
    return 0;
  }
  Var v = unboxed(reply);
  int major = holds(v, G_VARIANT_TYPE_STRING) ? std::atoi(g_variant_get_string(v.get(), nullptr)) : 0;
  gtkMajorOfBus[busName] = major;
  return major;
}

int AtspiSession::gtkMajorIfGtk(const std::string& busName, const std::string& toolkit, const Connection& c) {
  return ToolkitTraits::of(toolkit, 0).gtk ? gtkMajor(busName, c) : 0;
}

ToolkitTraits AtspiSession::traitsOf(const std::string& busName) {
  auto toolkit = toolkitOf(busName);
  Connection c = toolkit ? bus() : nullptr;
  return ToolkitTraits::of(toolkit, c ? gtkMajorIfGtk(busName, *toolkit, c) : 0);
}

void AtspiSession::noteChildren(const Element& parent, const std::vector<AxElement>& kids) {
  if (kids.empty() || (!windowRelative(parent.bus) && scaleOf(parent.bus) == 1)) return;
  std::lock_guard<std::mutex> g(mutex);
  if (parentOf.size() > kRememberedParents) {
    parentOf.clear();
    anchorOf.clear();
  }
  for (const auto& k : kids)
    if (const Element* e = asElement(k)) parentOf.insert_or_assign(e->key(), Element(parent.bus, parent.path));
}

std::optional<Element> AtspiSession::parentOfElement(const Element& e) {
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = parentOf.find(e.key()); it != parentOf.end()) return it->second;
  }
  if (e.path == kRootPath) return std::nullopt;
  AxError error = E::success;
  auto reply = call(e, kProperties, "Get", g_variant_new("(ss)", kAccessible, "Parent"), "(v)", &error);
  if (!reply) return std::nullopt;
  std::optional<Element> parent;
  if (Var inner = unboxed(reply); holds(inner, G_VARIANT_TYPE("(so)"))) {
    const gchar *bus, *path;
    g_variant_get(inner.get(), "(&s&o)", &bus, &path);
    if (std::string_view(path) != kNullPath) parent = Element(*bus ? bus : e.bus.c_str(), path);
  }
  if (parent) {
    std::lock_guard<std::mutex> g(mutex);
    parentOf.insert_or_assign(e.key(), *parent);
  }
  return parent;
}

std::optional<AtspiSession::Anchor> AtspiSession::anchorFor(const Element& e, const std::string* roleName) {
  if (e.path == kRootPath) return std::nullopt;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = anchorOf.find(e.key()); it != anchorOf.end()) return it->second;
  }
  auto parent = parentOfElement(e);
  if (!parent) return std::nullopt;
  std::optional<Anchor> anchor;
  if (parent->path == kRootPath) {
    anchor = Anchor{e, false};
  } else {
    std::string role = roleName ? *roleName : fetch(e)->roleName();
    if (atspi::isPopupRole(role)) anchor = Anchor{e, true};
    else anchor = anchorFor(*parent);
  }
  if (anchor) {
    std::lock_guard<std::mutex> g(mutex);
    if (anchorOf.size() > kRememberedParents) anchorOf.clear();
    anchorOf.insert_or_assign(e.key(), *anchor);
  }
  return anchor;
}

std::optional<Placement> AtspiSession::placeOf(const Anchor& anchor, const std::vector<ClientSurface>& surfaces, double scale) {
  auto n = fetch(anchor.element);
  auto r = n->extents();
  if (!r) return std::nullopt;
  return placement::placeOf(*r, n->property("Name").value_or(""), anchor.popup, surfaces, scale);
}

double AtspiSession::scaleOf(const std::string& busName) {
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = scaleOfBus.find(busName); it != scaleOfBus.end() && Clock::now() - it->second.takenAt < kScaleLifetime)
      return it->second.factor;
  }
  double factor = 1;
  auto pid = pidOfName(busName);
  if (pid && desktop.surfaces) {
    std::vector<std::pair<std::string, std::array<int, 4>>> windows;
    // Every top-level counts, whatever its role: Qt's windows are fillers.
    for (const auto& w : topLevelsOf(Element(busName, kRootPath))) {
      auto n = fetch(*asElement(w));
      if (auto r = n->extents()) windows.emplace_back(n->property("Name").value_or(""), *r);
    }
    if (!windows.empty()) factor = placement::scaleFrom(windows, desktop.surfaces(*pid));
  }
  std::lock_guard<std::mutex> g(mutex);
  scaleOfBus[busName] = Scale{factor, Clock::now()};
  return factor;
}

std::optional<Placement> AtspiSession::originOf(const Element& e, const std::string* roleName) {
  if (e.path == kRootPath) return Placement{};
  const bool relative = windowRelative(e.bus);
  const double scale = scaleOf(e.bus);
  if (!relative && scale == 1) return Placement{};
  auto anchor = anchorFor(e, roleName);
  if (!anchor) return relative ? std::nullopt : std::optional<Placement>(Placement{scale, 0, 0});
  std::string key = anchor->element.key();
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = originOfTop.find(key); it != originOfTop.end() && Clock::now() - it->second.takenAt < kOriginLifetime)
      return it->second.at;
  }
  auto pid = pidOfName(e.bus);
  std::optional<Placement> place;
  if (pid && desktop.surfaces) place = placeOf(*anchor, desktop.surfaces(*pid), scale);
  if (!place && !relative) place = Placement{scale, 0, 0};
  // A failed match is remembered as well: every element of a window
  // that is not on screen would otherwise list the surfaces again.
  std::lock_guard<std::mutex> g(mutex);
  originOfTop[key] = Origin{place, Clock::now()};
  return place;
}

std::optional<Placement> AtspiSession::windowOriginOf(const Anchor& anchor) {
  std::string key = anchor.element.key() + "\n(window)";
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = originOfTop.find(key); it != originOfTop.end() && Clock::now() - it->second.takenAt < kOriginLifetime)
      return it->second.at;
  }
  std::optional<Placement> place;
  AxError error = E::success;
  auto inWindow = call(anchor.element, kComponent, "GetExtents", g_variant_new("(u)", kCoordWindow), "((iiii))", &error);
  if (inWindow) {
    placement::Extents a{};
    g_variant_get(inWindow.get(), "((iiii))", &a[0], &a[1], &a[2], &a[3]);
    auto n = fetch(anchor.element);
    auto onScreen = n->extents();
    const double scale = scaleOf(anchor.element.bus);
    if (onScreen && (*onScreen)[2] > 0 && (*onScreen)[3] > 0 && (*onScreen)[0] != std::numeric_limits<gint32>::min()) {
      // The window's own corner both ways: where window coordinates start.
      place = Placement{scale, (*onScreen)[0] - scale * a[0], (*onScreen)[1] - scale * a[1]};
    } else if (auto pid = pidOfName(anchor.element.bus); pid && desktop.surfaces) {
      place = placement::placeOf(a, n->property("Name").value_or(""), anchor.popup, desktop.surfaces(*pid), scale);
    }
  }
  std::lock_guard<std::mutex> g(mutex);
  originOfTop[key] = Origin{place, Clock::now()};
  return place;
}

std::optional<std::array<int, 4>> AtspiSession::placedByWindow(const ElementRead& n) {
  if (!n.placedByWindow) n.placedByWindow = windowPlaceOf(n);
  return *n.placedByWindow;
}

std::optional<std::array<int, 4>> AtspiSession::windowPlaceOf(const ElementRead& n) {
  const Element e(n.bus, n.path);
  AxError error = E::success;
  auto reply = call(e, kComponent, "GetExtents", g_variant_new("(u)", kCoordWindow), "((iiii))", &error);
  if (!reply) return std::nullopt;
  placement::Extents r{};
  g_variant_get(reply.get(), "((iiii))", &r[0], &r[1], &r[2], &r[3]);
  if (r[2] < 0 || r[3] < 0) return std::nullopt;
  std::string role = n.roleName();
  auto anchor = anchorFor(e, &role);
  if (!anchor) return std::nullopt;
  auto origin = windowOriginOf(*anchor);
  if (!origin) return std::nullopt;
  return origin->apply(r);
}

std::optional<std::array<int, 4>> AtspiSession::screenExtents(const ElementRead& n) {
  auto r = n.extents();
  if (!r || (*r)[0] == std::numeric_limits<gint32>::min() || (*r)[1] == std::numeric_limits<gint32>::min()) return r;
  r = unwrapped(*r);
  // Gecko answers some web elements' screen extents as (-1, -1, -1, -1)
  // while it still knows where they are in their window.
  if ((*r)[2] < 0 || (*r)[3] < 0) return placedByWindow(n);
  std::string role = n.roleName();
  auto o = originOf(Element(n.bus, n.path), &role);
  if (!o) return std::nullopt;
  return o->apply(*r);
}

}  // namespace tessel::atspi
