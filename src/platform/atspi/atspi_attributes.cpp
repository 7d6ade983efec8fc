// Attribute values, selection and the focused element.
#include "platform/atspi/atspi_attributes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

namespace tessel::atspi {

namespace {

bool answeredTrue(const Var& reply) {
  gboolean ok = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &ok);
  return ok == TRUE;
}

}  // namespace

std::optional<gint32> Attributes::indexInParent(const Element& e, AxError* error) {
  auto reply = reads_.call(e, kAccessible, "GetIndexInParent", nullptr, "(i)", error);
  if (!reply) return std::nullopt;
  gint32 index = -1;
  g_variant_get(reply.get(), "(i)", &index);
  if (index < 0) return std::nullopt;
  return index;
}

std::optional<gint32> Attributes::selectedCount(const Element& container, AxError* error) {
  auto reply =
      reads_.call(container, kProperties, "Get", g_variant_new("(ss)", kSelection, "NSelectedChildren"), "(v)", error);
  Var inner = unboxed(reply);
  if (!holds(inner, G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(inner.get());
}

bool Attributes::childSelected(const Element& container, gint32 index) {
  AxError error = E::success;
  return answeredTrue(
      reads_.call(container, kSelection, "IsChildSelected", g_variant_new("(i)", index), "(b)", &error));
}

std::optional<Attributes::ComboItem> Attributes::comboItemOf(const Element& item) {
  auto holder = places_.parentOf(item);
  if (!holder || holder->path == kRootPath) return std::nullopt;
  auto above = places_.parentOf(*holder);
  std::vector<AxElement> asked{makeElement(holder->bus, holder->path)};
  if (above) asked.push_back(makeElement(above->bus, above->path));
  auto roles = reads_.identities(asked);
  ComboItem out{*holder, *holder, -1, std::nullopt, {}};
  if (roles[0]->roleName() != "combo box") {
    if (roles.size() < 2 || roles[1]->roleName() != "combo box") return std::nullopt;
    out.combo = *above;
  }
  AxError error = E::success;
  auto index = indexInParent(item, &error);
  if (!index) return std::nullopt;
  out.index = *index;
  auto combo = reads_.fetch(out.combo);
  if (combo->has(kSelection)) {
    out.chooser = out.combo;
  } else if (out.holder.key() != out.combo.key() && reads_.fetch(out.holder)->has(kSelection)) {
    out.chooser = out.holder;
  }
  out.itemName = nameOf(item).value_or("");
  return out;
}

std::optional<std::string> Attributes::nameOf(const Element& e) {
  AxError error = E::success;
  Var name = unboxed(reads_.call(e, kProperties, "Get", g_variant_new("(ss)", kAccessible, "Name"), "(v)", &error));
  if (!holds(name, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(name.get(), nullptr));
}

bool Attributes::chosen(const ComboItem& c) {
  if (c.chooser) return childSelected(*c.chooser, c.index);
  return !c.itemName.empty() && nameOf(c.combo) == c.itemName;
}

bool Attributes::becomesChosen(const ComboItem& c) {
  // Firefox shows a <select>'s choice a moment after it took it.
  const auto until = Clock::now() + kSelectionShowsAtMost;
  while (!chosen(c)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

AxError Attributes::choose(const ComboItem& c) {
  // Only a selection chooses: Qt's combo box has none, and selecting a row
  // of the list it pops up (its table) moves that list's highlight while
  // the combo box keeps its choice. GTK 3's combo box takes the item's
  // index in the menu it pops up; selecting in that menu only highlights
  // the item.
  if (!c.chooser) return E::cannotComplete;
  AxError error = E::success;
  if (!answeredTrue(reads_.call(*c.chooser, kSelection, "SelectChild", g_variant_new("(i)", c.index), "(b)", &error)))
    return error == E::success ? E::failure : error;
  return becomesChosen(c) ? E::success : E::cannotComplete;
}

AxError Attributes::selectChildren(const Element& container, const std::vector<AxElement>& items) {
  auto n = reads_.fetch(container);
  if (n->first() != E::success) return n->first();
  if (!n->has(kSelection)) return E::attributeUnsupported;
  const bool several = n->state(atspi::State::multiSelectable);
  if (items.size() > 1 && !several) return E::illegalArgument;
  // Each item's index among the container's children; a combo box's items
  // sit in the menu or list it pops up, and are counted there.
  const bool combo = n->roleName() == "combo box";
  std::vector<gint32> indices;
  AxError error = E::success;
  for (const auto& item : items) {
    const Element* e = asElement(item);
    if (!e || e->bus != container.bus) return E::illegalArgument;
    auto holder = places_.parentOf(*e);
    bool inside = holder && holder->key() == container.key();
    if (!inside && holder && combo) {
      auto above = places_.parentOf(*holder);
      inside = above && above->key() == container.key();
    }
    if (!inside) return E::illegalArgument;
    auto index = indexInParent(*e, &error);
    if (!index) return error == E::success ? E::cannotComplete : error;
    indices.push_back(*index);
  }
  // A list that holds several at once keeps what it held unless cleared;
  // one that holds one replaces it (a combo box cleared would show no
  // choice for a moment, and say so to the application).
  if (items.empty() || several) {
    if (!answeredTrue(reads_.call(container, kSelection, "ClearSelection", nullptr, "(b)", &error)))
      return error == E::success ? E::failure : error;
  }
  for (gint32 index : indices) {
    if (!answeredTrue(reads_.call(container, kSelection, "SelectChild", g_variant_new("(i)", index), "(b)", &error)))
      return error == E::success ? E::failure : error;
  }
  // Toolkits answer true for selections they did not make: it counts once
  // the container holds exactly what was asked.
  auto holds = [&] {
    if (indices.empty()) return selectedCount(container, &error) == 0;
    return std::all_of(indices.begin(), indices.end(), [&](gint32 i) { return childSelected(container, i); });
  };
  const auto until = Clock::now() + kSelectionShowsAtMost;
  while (!holds()) {
    if (Clock::now() >= until) return E::cannotComplete;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return E::success;
}

AxError Attributes::select(const Element& e, bool on) {
  // An item of a combo box is its choice, made through what chooses.
  if (on) {
    if (auto item = comboItemOf(e)) return choose(*item);
  }
  AxError error = E::success;
  auto parent = places_.parentOf(e);
  if (!parent) return E::cannotComplete;
  auto found = indexInParent(e, &error);
  if (!found) return error == E::success ? E::cannotComplete : error;
  const gint32 index = *found;
  auto container = reads_.fetch(*parent);
  bool done = false;
  if (container->has(kSelection)) {
    done = answeredTrue(reads_.call(*parent, kSelection, on ? "SelectChild" : "DeselectChild",
                                    g_variant_new("(i)", index), "(b)", &error));
  }
  if (!done && container->has(kTable)) {
    if (auto row = reads_.call(*parent, kTable, "GetRowAtIndex", g_variant_new("(i)", index), "(i)", &error)) {
      gint32 r = -1;
      g_variant_get(row.get(), "(i)", &r);
      if (r >= 0)
        done = answeredTrue(reads_.call(*parent, kTable, on ? "AddRowSelection" : "RemoveRowSelection",
                                        g_variant_new("(i)", r), "(b)", &error));
    }
  }
  if (on) reads_.call(e, kComponent, "GrabFocus", nullptr, "(b)", &error);
  auto after = reads_.fetch(e);
  if (after->first() != E::success) return after->first();
  if (after->state(atspi::State::selected) == on) return E::success;
  // Firefox changes a <select>'s choice a moment after it accepted it: the
  // item is watched, briefly, until it reads as chosen.
  if (done) {
    const auto until = Clock::now() + kSelectionShowsAtMost;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (reads_.hasState(e, atspi::State::selected) == on) return E::success;
    }
  }
  return E::cannotComplete;
}

AxValue Attributes::valueOf(const ElementRead& n, platform::AxAttribute name) {
  using A = platform::AxAttribute;
  if (n.first() != E::success) return errorValue(n.first());
  if (name == A::role) return n.role();
  if (name == A::roleDescription) return n.roleName();
  if (name == A::title || name == A::description) {
    if (n.propertiesError() != E::success) return errorValue(n.propertiesError());
    auto s = n.property(name == A::title ? "Name" : "Description");
    return s ? AxValue(*s) : AxValue(std::monostate{});
  }
  if (name == A::enabled) return n.state(atspi::State::enabled) || n.state(atspi::State::sensitive);
  if (name == A::focused) return n.state(atspi::State::focused);
  if (name == A::selected) return n.state(atspi::State::selected);
  if (name == A::showing) return n.saysShowing();
  if (name == A::position || name == A::size) {
    auto r = places_.screenExtents(n);
    if (!r) return errorValue(n.error[kExtents] == E::success ? E::noValue : n.error[kExtents]);
    // Widgets that are not on screen report the smallest integer.
    if ((*r)[0] == std::numeric_limits<gint32>::min() || (*r)[1] == std::numeric_limits<gint32>::min())
      return errorValue(E::noValue);
    if (name == A::position) return platform::AxPoint{static_cast<double>((*r)[0]), static_cast<double>((*r)[1])};
    return platform::AxSize{static_cast<double>((*r)[2]), static_cast<double>((*r)[3])};
  }
  if (name == A::children) {
    if (!n.wantChildren) return errorValue(E::noValue);  // not asked for
    if (n.error[kChildren] != E::success) return errorValue(n.error[kChildren]);
    auto kids = n.children();
    places_.noteChildren(Element(n.bus, n.path), kids);
    return kids;
  }
  if (name == A::value) {
    // A notebook's page tab is chosen by selection, not checked.
    if (atspi::isToggleRole(n.role()))
      return platform::AxNumber::ofInteger(
          n.state(atspi::State::checked) || (n.roleName() == "page tab" && n.state(atspi::State::selected)) ? 1 : 0);
    if (n.valueError != E::success) return errorValue(n.valueError);
    const wire::Value& v = n.value[0].unboxed();
    // Text objects hold U+FFFC where an embedded object sits.
    if (v.type == 's') return v.text;
    if (v.type != 'd') return errorValue(E::noValue);
    double d = v.real;
    return d == std::trunc(d) && std::fabs(d) < 9e15 ? platform::AxNumber::ofInteger(static_cast<std::int64_t>(d))
                                                     : platform::AxNumber::ofReal(d);
  }
  return errorValue(E::attributeUnsupported);
}

bool Attributes::onScreen(const ElementRead& top) {
  // GTK 4 shows a file dialog as a top-level of a plain widget's role
  // ("widget", a filler) that says it is visible but not showing. States
  // alone do not tell a top-level on screen from one that merely exists:
  // its place does.
  if (!top.state(atspi::State::showing) && !top.state(atspi::State::visible)) return false;
  auto n = reads_.fetch(Element(top.bus, top.path));
  if (n->first() != E::success) return false;
  auto r = places_.screenExtents(*n);
  return r && (*r)[0] != std::numeric_limits<gint32>::min() && (*r)[2] > 0 && (*r)[3] > 0;
}

std::vector<std::pair<AxElement, std::shared_ptr<ElementRead>>> Attributes::windowReadsOf(const Element& app,
                                                                                          AxError* failure) {
  auto kids = reads_.topLevelsOf(app, failure);
  auto reads = reads_.identities(kids);
  std::vector<std::pair<AxElement, std::shared_ptr<ElementRead>>> out;
  bool anyVanished = false;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const auto& n = reads[i];
    if (n->first() == E::cannotComplete && failure) *failure = E::cannotComplete;
    anyVanished = anyVanished || n->first() == E::invalidUIElement;
    if (n->first() != E::success) continue;
    if (n->role() == platform::AxRoles::window || onScreen(*n)) out.emplace_back(kids[i], n);
  }
  // A window may close during the listing; the application quitting takes
  // every one with it, which is no empty application.
  if (failure && anyVanished && out.empty()) *failure = E::invalidUIElement;
  return out;
}

platform::AxResult<std::vector<AxElement>> Attributes::windowsOf(const Element& app) {
  AxError failure = E::success;
  auto reads = windowReadsOf(app, &failure);
  if (failure != E::success) return platform::AxResult<std::vector<AxElement>>::failure(failure);
  std::vector<AxElement> out;
  for (auto& [window, read] : reads) out.push_back(window);
  return out;
}

std::optional<AxElement> Attributes::activeWindowOf(const Element& app) {
  auto windows = windowReadsOf(app);
  for (const auto& [window, read] : windows)
    if (read->state(atspi::State::active)) return window;
  if (!windows.empty()) return windows.front().first;
  return std::nullopt;
}

platform::AxResult<AxValue> Attributes::focusedUnder(const Element& root) {
  if (auto known = focus_.known(root.bus)) {
    if (known->empty()) return platform::AxResult<AxValue>::failure(E::noValue);
    // One call to confirm what the events said, instead of a search (and
    // only the state: the focused element may be a list whose children
    // cost the application dearly to list).
    if (reads_.hasState(Element(root.bus, *known), atspi::State::focused))
      return AxValue(makeElement(root.bus, *known));
    focus_.forget(root.bus);
  }
  const auto mark = focus_.mark(root.bus);
  if (!reads_.offersCollection(root)) {
    auto found = reads_.focusedByWalk(root);
    // A walk that stops at its limit proves nothing about the rest.
    if (found) focus_.seed(root.bus, mark, found->path);
    if (found) return AxValue(makeElement(found->bus, found->path));
    return platform::AxResult<AxValue>::failure(E::noValue);
  }
  AxError error = E::success;
  auto found = reads_.collectionMatches(root, nullptr, atspi::State::focused, 1, &error);
  if (!found) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
  focus_.seed(root.bus, mark, found->empty() ? std::string() : found->front().path);
  if (found->empty()) return platform::AxResult<AxValue>::failure(E::noValue);
  return AxValue(makeElement(found->front().bus, found->front().path));
}

platform::AxResult<AxValue> Attributes::selectedText(const Element& e) {
  AxError error = E::success;
  auto count = reads_.call(e, kText, "GetNSelections", nullptr, "(i)", &error);
  if (!count) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
  gint32 n = 0;
  g_variant_get(count.get(), "(i)", &n);
  if (n <= 0) return AxValue(std::string());
  auto range = reads_.call(e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", &error);
  if (!range) return platform::AxResult<AxValue>::failure(error);
  gint32 start = 0, end = 0;
  g_variant_get(range.get(), "(ii)", &start, &end);
  auto text = reads_.call(e, kText, "GetText", g_variant_new("(ii)", start, end), "(s)", &error);
  if (!text) return platform::AxResult<AxValue>::failure(error);
  const gchar* s = nullptr;
  g_variant_get(text.get(), "(&s)", &s);
  return AxValue(std::string(s ? s : ""));
}

std::optional<platform::AxResult<AxValue>> Attributes::special(const Element& e, platform::AxAttribute name) {
  using A = platform::AxAttribute;
  if (e.systemWide) {
    if (name == A::role) return AxValue(platform::AxRole(platform::AxRoles::systemWide));
    if (name == A::focusedUIElement || name == A::focusedApplication) {
      auto pid = surfaces_.frontmostPid();
      auto name2 = pid ? bus_.busOf(*pid) : std::nullopt;
      if (!name2) return platform::AxResult<AxValue>::failure(E::noValue);
      Element root(*name2, kRootPath);
      if (name == A::focusedApplication) return AxValue(makeElement(*name2, kRootPath));
      return focusedUnder(root);
    }
    return platform::AxResult<AxValue>::failure(E::attributeUnsupported);
  }
  if (e.bus.empty()) {
    // With the accessibility bus itself gone, or the application's place
    // on it lost, nothing can be read: that is a failure, not an
    // application with nothing in it.
    if (e.lostAccessibility || !bus_.connection()) return platform::AxResult<AxValue>::failure(E::cannotComplete);
    // An application process that is not on the accessibility bus (yet):
    // it is an application with nothing to read, until it registers
    // (Chromium does once the session's accessibility switch is on).
    if (name == A::role) return AxValue(platform::AxRole(platform::AxRoles::application));
    if (name == A::windows || name == A::children) return AxValue(std::vector<AxElement>{});
    return platform::AxResult<AxValue>::failure(E::noValue);
  }
  if (name == A::windows) {
    auto windows = windowsOf(e);
    if (!windows.ok()) return platform::AxResult<AxValue>::failure(windows.error());
    return AxValue(std::move(windows.value()));
  }
  if (name == A::parent) {
    auto parent = places_.parentOf(e);
    if (!parent) return platform::AxResult<AxValue>::failure(E::noValue);
    return AxValue(makeElement(parent->bus, parent->path));
  }
  if (name == A::window) {
    // The top-level the element is in: the child of the application.
    if (e.path == kRootPath) return platform::AxResult<AxValue>::failure(E::noValue);
    Element at = e;
    for (int depth = 0; depth < kDeepestHit; ++depth) {
      auto parent = places_.parentOf(at);
      if (!parent) break;
      if (parent->path == kRootPath) return AxValue(makeElement(at.bus, at.path));
      at = *parent;
    }
    return platform::AxResult<AxValue>::failure(E::noValue);
  }
  if (name == A::focusedWindow || name == A::mainWindow) {
    auto w = activeWindowOf(e);
    if (!w) return platform::AxResult<AxValue>::failure(E::noValue);
    return AxValue(*w);
  }
  if (name == A::focusedUIElement) return focusedUnder(Element(e.bus, kRootPath));
  if (name == A::selectedText) return selectedText(e);
  if (name == A::titleUIElement) return labelOf(e);
  if (name == A::selectedChildren) return selectedChildrenOf(e);
  return std::nullopt;
}

platform::AxResult<AxValue> Attributes::labelOf(const Element& e) {
  AxError error = E::success;
  auto reply = reads_.call(e, kAccessible, "GetRelationSet", nullptr, "(a(ua(so)))", &error);
  if (!reply) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
  AxElement label = labelIn(wire::fromVariant(reply.get())[0], e.bus);
  if (label.isNull()) return platform::AxResult<AxValue>::failure(E::noValue);
  return AxValue(label);
}

platform::AxResult<AxValue> Attributes::selectedChildrenOf(const Element& e) {
  // Asked only of what has a selection: Qt answers a call on an interface
  // an object lacks as if the object were gone.
  auto read = reads_.fetch(e);
  if (read->first() != E::success) return platform::AxResult<AxValue>::failure(read->first());
  if (!read->has(kSelection)) return platform::AxResult<AxValue>::failure(E::noValue);
  AxError error = E::success;
  auto n = selectedCount(e, &error);
  if (!n) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
  std::vector<GVariant*> asks;
  for (gint32 i = 0; i < std::min<gint32>(*n, kMostSelectedChildren); ++i) asks.push_back(g_variant_new("(i)", i));
  std::vector<AxElement> out;
  if (asks.empty()) return AxValue(std::move(out));
  for (const auto& reply : reads_.callTogether(e, kSelection, "GetSelectedChild", asks, "((so))", &error)) {
    if (!reply) continue;
    const gchar *bus, *path;
    g_variant_get(reply.get(), "((&s&o))", &bus, &path);
    if (std::string_view(path) != kNullPath) out.push_back(makeElement(*bus ? bus : e.bus.c_str(), path));
  }
  return AxValue(std::move(out));
}

}  // namespace tessel::atspi
