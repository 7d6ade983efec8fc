// Where an application's extents go on screen.
#include "platform/atspi/atspi_places.h"

#include <algorithm>
#include <limits>

#include "platform/atspi/atspi_names.h"

namespace tessel::atspi {

// All five maps are cleared under a single hold of the lock, so no other thread sees some of them
// emptied and others still full.
void Places::forget() {
  known_.with([](Known& k) {
    k.parentOf.clear();
    k.anchorOf.clear();
    k.originOfTop.clear();
    k.scaleOfBus.clear();
    k.relativeOfBus.clear();
  });
}

void Places::noteChildren(const Element& parent, const std::vector<AxElement>& kids) {
  // Nothing is noted for an empty list, or for an application that is neither surface-relative nor
  // scaled: originOf returns before asking for anchors on such a bus, so its parents would never
  // be used.
  if (kids.empty() || (!surfaceRelative(parent.bus) && scaleOf(parent.bus) == 1)) return;
  auto k = known_.lock();
  // Parents and anchors are dropped together once the map passes kRememberedParents entries,
  // because each anchor was found by walking up through remembered parents.
  if (k->parentOf.size() > kRememberedParents) {
    k->parentOf.clear();
    k->anchorOf.clear();
  }
  for (const auto& kid : kids)
    if (const Element* e = asElement(kid)) k->parentOf.insert_or_assign(e->key(), Element(parent.bus, parent.path));
}

std::optional<Element> Places::parentOf(const Element& e) {
  // The lock covers only the lookup; the D-Bus call below runs with it released.
  std::optional<Element> known = known_.with([&](Known& k) -> std::optional<Element> {
    if (auto it = k.parentOf.find(e.key()); it != k.parentOf.end()) return it->second;
    return std::nullopt;
  });
  if (known) return known;
  if (e.path == kRootPath) return std::nullopt;
  AxError error = E::success;
  // Accessible.Parent comes boxed in a variant; unboxed takes the inner value, which must be
  // "(so)" to be read.
  auto reply = reads_.call(e, kProperties, "Get", g_variant_new("(ss)", kAccessible, "Parent"), "(v)", &error);
  if (!reply) return std::nullopt;
  std::optional<Element> parent;
  if (Var inner = unboxed(reply); holds(inner, G_VARIANT_TYPE("(so)"))) {
    const gchar *bus, *path;
    g_variant_get(inner.get(), "(&s&o)", &bus, &path);
    // An empty bus name in the reply means the child's own bus. The null path means there is no
    // parent, and that answer is not remembered, so a later ask calls again.
    if (std::string_view(path) != kNullPath) parent = Element(*bus ? bus : e.bus.c_str(), path);
  }
  if (parent) known_.with([&](Known& k) { k.parentOf.insert_or_assign(e.key(), *parent); });
  return parent;
}

// Walks up until it reaches a child of the root or a popup, and remembers the result at every
// level. For root > window W > panel P > button B, anchorFor(B) recurses through P to W, whose
// parent is the root, giving Anchor{W, false}; B, P and W then all resolve from anchorOf.
std::optional<Places::Anchor> Places::anchorFor(const Element& e, const std::string* roleName) {
  if (e.path == kRootPath) return std::nullopt;
  std::optional<Anchor> known = known_.with([&](Known& k) -> std::optional<Anchor> {
    if (auto it = k.anchorOf.find(e.key()); it != k.anchorOf.end()) return it->second;
    return std::nullopt;
  });
  if (known) return known;
  auto parent = parentOf(e);
  if (!parent) return std::nullopt;
  std::optional<Anchor> anchor;
  if (parent->path == kRootPath) {
    anchor = Anchor{e, false};
  } else {
    // A role passed by the caller is used only for e itself; the recursive call on the parent
    // passes none, so each ancestor's role is fetched.
    std::string role = roleName ? *roleName : reads_.fetch(e)->roleName();
    if (atspi::isPopupRole(role))
      anchor = Anchor{e, true};
    else
      anchor = anchorFor(*parent);
  }
  if (anchor) {
    auto k = known_.lock();
    if (k->anchorOf.size() > kRememberedParents) k->anchorOf.clear();
    k->anchorOf.insert_or_assign(e.key(), *anchor);
  }
  return anchor;
}

std::optional<Placement> Places::placeOf(const Anchor& anchor, const std::vector<ClientSurface>& surfaces,
                                         double scale) {
  auto n = reads_.fetch(anchor.element);
  auto r = n->extents();
  if (!r) return std::nullopt;
  const std::string title = n->property("Name").value_or("");
  // Only a top-level of a bus that is surface-relative but not window-relative tries its
  // children's union first. That union is used only when it fits a surface at this scale;
  // otherwise the anchor's own extents are placed.
  if (!anchor.popup && !bus_.windowRelative(anchor.element.bus) && surfaceRelative(anchor.element.bus)) {
    if (auto content = contentOf(anchor.element); content && placement::fitsASurface(*content, surfaces, scale))
      return placement::placeOf(*content, title, false, surfaces, scale);
  }
  return placement::placeOf(*r, title, anchor.popup, surfaces, scale);
}

std::optional<placement::Extents> Places::contentOf(const Element& topLevel) {
  std::optional<placement::Extents> box;
  for (const auto& kid : reads_.fetch(topLevel, true, true)->children()) {
    const Element* e = asElement(kid);
    if (!e) continue;
    auto k = reads_.fetch(*e)->extents();
    // Children with no area, or with x at the most negative gint32, have no place and do not widen
    // the box.
    if (!k || (*k)[2] <= 0 || (*k)[3] <= 0 || (*k)[0] == std::numeric_limits<gint32>::min()) continue;
    if (!box) {
      box = *k;
      continue;
    }
    // Union of two boxes: (10,20,100,50) and (50,0,100,30) give x0=10, y0=0, x1=150, y1=70, so the
    // box becomes (10,0,140,70).
    const int x0 = std::min((*box)[0], (*k)[0]), y0 = std::min((*box)[1], (*k)[1]);
    const int x1 = std::max((*box)[0] + (*box)[2], (*k)[0] + (*k)[2]);
    const int y1 = std::max((*box)[1] + (*box)[3], (*k)[1] + (*k)[3]);
    box = placement::Extents{x0, y0, x1 - x0, y1 - y0};
  }
  return box;
}

bool Places::surfaceRelative(const std::string& busName) {
  // A window-relative bus answers true at once and never enters relativeOfBus.
  if (bus_.windowRelative(busName)) return true;
  std::optional<bool> known = known_.with([&](Known& k) -> std::optional<bool> {
    if (auto it = k.relativeOfBus.find(busName);
        it != k.relativeOfBus.end() && Clock::now() - it->second.takenAt < kScaleLifetime)
      return it->second.relative;
    return std::nullopt;
  });
  if (known) return *known;
  auto pid = bus_.pidOfName(busName);
  // With no pid the answer is false, and it is remembered as such until kScaleLifetime passes.
  const bool relative = pid && surfaces_.extentsRelativeToSurfaces(*pid);
  known_.with([&](Known& k) { k.relativeOfBus[busName] = Relative{relative, Clock::now()}; });
  return relative;
}

double Places::scaleOf(const std::string& busName) {
  std::optional<double> known = known_.with([&](Known& k) -> std::optional<double> {
    if (auto it = k.scaleOfBus.find(busName);
        it != k.scaleOfBus.end() && Clock::now() - it->second.takenAt < kScaleLifetime)
      return it->second.factor;
    return std::nullopt;
  });
  if (known) return *known;
  // The factor stays 1 when the bus has no pid or no top-level reports extents; that 1 is cached
  // like a measured factor.
  double factor = 1;
  if (auto pid = bus_.pidOfName(busName)) {
    std::vector<std::pair<std::string, std::array<int, 4>>> windows;
    // Every top-level counts, whatever its role: Qt's windows are fillers.
    for (const auto& w : reads_.topLevelsOf(Element(busName, kRootPath))) {
      auto n = reads_.fetch(*asElement(w));
      if (auto r = n->extents()) windows.emplace_back(n->property("Name").value_or(""), *r);
    }
    if (!windows.empty()) factor = placement::scaleFrom(windows, surfaces_.surfacesOf(*pid));
  }
  known_.with([&](Known& k) { k.scaleOfBus[busName] = Scale{factor, Clock::now()}; });
  return factor;
}

std::optional<std::optional<Placement>> Places::freshOrigin(const std::string& key) {
  // The outer optional says whether a fresh entry exists; the inner one is the entry itself, which
  // may be nullopt for an anchor remembered as off screen.
  return known_.with([&](Known& k) -> std::optional<std::optional<Placement>> {
    if (auto it = k.originOfTop.find(key);
        it != k.originOfTop.end() && Clock::now() - it->second.takenAt < kOriginLifetime)
      return it->second.at;
    return std::nullopt;
  });
}

void Places::rememberOrigin(const std::string& key, const std::optional<Placement>& at) {
  known_.with([&](Known& k) { k.originOfTop[key] = Origin{at, Clock::now()}; });
}

std::optional<Placement> Places::originOf(const Element& e, const std::string* roleName) {
  // The root, and any application placed at scale one in screen coordinates, get the identity
  // Placement with no lookups.
  if (e.path == kRootPath) return Placement{};
  const bool relative = surfaceRelative(e.bus);
  const double scale = scaleOf(e.bus);
  if (!relative && scale == 1) return Placement{};
  auto anchor = anchorFor(e, roleName);
  // Without an anchor, a surface-relative element cannot be placed at all; otherwise only the
  // scale is applied, around (0,0).
  if (!anchor) return relative ? std::nullopt : std::optional<Placement>(Placement{scale, 0, 0});
  // Origins are keyed by anchor, so every element in one window or popup shares a single surface
  // match.
  std::string key = anchor->element.key();
  if (auto fresh = freshOrigin(key)) return *fresh;
  auto pid = bus_.pidOfName(e.bus);
  std::optional<Placement> place;
  if (pid) place = placeOf(*anchor, surfaces_.surfacesOf(*pid), scale);
  if (!place && !relative) place = Placement{scale, 0, 0};
  // A failed match is remembered as well: every element of a window
  // that is not on screen would otherwise list the surfaces again.
  rememberOrigin(key, place);
  return place;
}

std::optional<Placement> Places::windowOriginOf(const Anchor& anchor) {
  // The suffix keeps this origin apart from originOf's entry for the same anchor in originOfTop.
  std::string key = anchor.element.key() + "\n(window)";
  if (auto fresh = freshOrigin(key)) return *fresh;
  std::optional<Placement> place;
  AxError error = E::success;
  auto inWindow =
      reads_.call(anchor.element, kComponent, "GetExtents", g_variant_new("(u)", kCoordWindow), "((iiii))", &error);
  if (inWindow) {
    placement::Extents a{};
    g_variant_get(inWindow.get(), "((iiii))", &a[0], &a[1], &a[2], &a[3]);
    auto n = reads_.fetch(anchor.element);
    auto onScreen = n->extents();
    const double scale = scaleOf(anchor.element.bus);
    if (onScreen && (*onScreen)[2] > 0 && (*onScreen)[3] > 0 && (*onScreen)[0] != std::numeric_limits<gint32>::min()) {
      // The window's own corner both ways: where window coordinates start.
      place = Placement{scale, (*onScreen)[0] - scale * a[0], (*onScreen)[1] - scale * a[1]};
    } else if (auto pid = bus_.pidOfName(anchor.element.bus)) {
      // When the anchor's screen extents are unusable, its window-coordinate box is matched
      // against the surfaces instead.
      place = placement::placeOf(a, n->property("Name").value_or(""), anchor.popup, surfaces_.surfacesOf(*pid), scale);
    }
  }
  rememberOrigin(key, place);
  return place;
}

std::optional<std::array<int, 4>> Places::placedByWindow(const ElementRead& n) {
  // The result is kept on the read, a failure included, so a read asks for its window place at
  // most once.
  if (!n.placedByWindow) n.placedByWindow = windowPlaceOf(n);
  return *n.placedByWindow;
}

std::optional<std::array<int, 4>> Places::windowPlaceOf(const ElementRead& n) {
  const Element e(n.bus, n.path);
  AxError error = E::success;
  auto reply = reads_.call(e, kComponent, "GetExtents", g_variant_new("(u)", kCoordWindow), "((iiii))", &error);
  if (!reply) return std::nullopt;
  placement::Extents r{};
  g_variant_get(reply.get(), "((iiii))", &r[0], &r[1], &r[2], &r[3]);
  // Only a negative size is refused here; a zero-sized box is still placed.
  if (r[2] < 0 || r[3] < 0) return std::nullopt;
  std::string role = n.roleName();
  auto anchor = anchorFor(e, &role);
  if (!anchor) return std::nullopt;
  auto origin = windowOriginOf(*anchor);
  if (!origin) return std::nullopt;
  return origin->apply(r);
}

std::optional<std::array<int, 4>> Places::screenExtents(const ElementRead& n) {
  auto r = n.extents();
  // A missing box, or one at the most negative gint32 on either axis, is returned without
  // placement.
  if (!r || (*r)[0] == std::numeric_limits<gint32>::min() || (*r)[1] == std::numeric_limits<gint32>::min()) return r;
  r = unwrapped(*r);
  // Gecko answers some web elements' screen extents as (-1, -1, -1, -1)
  // while it still knows where they are in their window.
  if ((*r)[2] < 0 || (*r)[3] < 0) return placedByWindow(n);
  std::string role = n.roleName();
  // The role is passed along so that anchorFor does not fetch it a second time.
  auto o = originOf(Element(n.bus, n.path), &role);
  if (!o) return std::nullopt;
  return o->apply(*r);
}

}  // namespace tessel::atspi
