// Attribute values, selection and the focused element.
#include "platform/x11/atspi_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

namespace tessel::x11 {

// Selects or deselects the element through its parent. The element's index in the parent is passed
// to the parent's Selection interface. If that is absent or does not answer true, the index goes
// to the Table interface as a row instead. The outcome is judged by the element's own selected
// state, read afterwards. Only the failure of the index call returns the bus error; a failed later
// call feeds into that final state check instead.
AxError AtspiSession::select(const Element& e, bool on) {
  AxError error = E::success;
  auto parent = parentOfElement(e);
  if (!parent) return E::cannotComplete;
  auto indexReply = call(e, kAccessible, "GetIndexInParent", nullptr, "(i)", &error);
  if (!indexReply) return error;
  gint32 index = -1;
  g_variant_get(indexReply.get(), "(i)", &index);
  // A negative index means the element is not placed among its parent's children, so there is
  // nothing to address.
  if (index < 0) return E::cannotComplete;
  auto container = fetch(*parent);
  // A missing reply counts as a refusal, and so does a reply whose boolean is false.
  auto answered = [](const Var& r) {
    gboolean ok = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &ok);
    return ok == TRUE;
  };
  bool done = false;
  if (container->has(kSelection)) {
    done = answered(call(*parent, kSelection, on ? "SelectChild" : "DeselectChild", g_variant_new("(i)", index),
                         "(b)", &error));
  }
  // Tables are tried only when the Selection interface is absent or did not accept, so a row is
  // never selected twice over.
  if (!done && container->has(kTable)) {
    if (auto row = call(*parent, kTable, "GetRowAtIndex", g_variant_new("(i)", index), "(i)", &error)) {
      gint32 r = -1;
      g_variant_get(row.get(), "(i)", &r);
      if (r >= 0)
        done = answered(call(*parent, kTable, on ? "AddRowSelection" : "RemoveRowSelection", g_variant_new("(i)", r),
                             "(b)", &error));
    }
  }
  // The focus grab's reply is ignored: selection is judged below by the element's state alone.
  if (on) call(e, kComponent, "GrabFocus", nullptr, "(b)", &error);
  auto after = fetch(e);
  if (after->first() != E::success) return after->first();
  // Success is decided by the state, not by which call answered. For example, deselecting an item
  // that was never selected succeeds even if neither interface exists.
  if (after->state(atspi::State::selected) == on) return E::success;
  // Firefox changes a <select>'s choice a moment after it accepted it: the
  // item is watched, briefly, until it reads as chosen.
  if (done) {
    // The wait runs only when a parent call accepted; without that, nothing would change, so it
    // fails at once. The state is polled every 10 ms until the deadline.
    const auto until = Clock::now() + kSelectionShowsAtMost;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (hasState(e, atspi::State::selected) == on) return E::success;
    }
  }
  return E::cannotComplete;
}

// Maps an attribute name onto an element read already made. Every branch reads fields of `n`,
// except AXPosition/AXSize and AXChildren, which pass it on. A read that failed as a whole turns
// every attribute into that failure.
AxValue AtspiSession::valueOf(const ElementRead& n, std::string_view name) {
  if (n.first() != E::success) return errorValue(n.first());
  if (name == "AXRole") return n.axRole();
  if (name == "AXRoleDescription") return n.roleName();
  // AXTitle reads the Name property and AXDescription reads Description. An absent property is an
  // empty value, not an error.
  if (name == "AXTitle" || name == "AXDescription") {
    if (n.propertiesError() != E::success) return errorValue(n.propertiesError());
    auto s = n.property(name == "AXTitle" ? "Name" : "Description");
    return s ? AxValue(*s) : AxValue(std::monostate{});
  }
  // Either state is enough, so an element that reports only sensitive still reads as enabled.
  if (name == "AXEnabled") return n.state(atspi::State::enabled) || n.state(atspi::State::sensitive);
  if (name == "AXFocused") return n.state(atspi::State::focused);
  if (name == "AXSelected") return n.state(atspi::State::selected);
  if (name == "AXPosition" || name == "AXSize") {
    auto r = screenExtents(n);
    // When no extents exist, the extents fetch's own error is reported if it had one. A fetch that
    // succeeded but gave nothing reads as noValue.
    if (!r) return errorValue(n.error[kExtents] == E::success ? E::noValue : n.error[kExtents]);
    // Widgets that are not on screen report the smallest integer.
    if ((*r)[0] == std::numeric_limits<gint32>::min() || (*r)[1] == std::numeric_limits<gint32>::min())
      return errorValue(E::noValue);
    // The extents are x, y, width and height, in that order.
    if (name == "AXPosition") return platform::AxPoint{static_cast<double>((*r)[0]), static_cast<double>((*r)[1])};
    return platform::AxSize{static_cast<double>((*r)[2]), static_cast<double>((*r)[3])};
  }
  if (name == "AXChildren") {
    if (n.error[kChildren] != E::success) return errorValue(n.error[kChildren]);
    auto kids = n.children();
    noteChildren(Element(n.bus, n.path), kids);
    return kids;
  }
  if (name == "AXValue") {
    std::string role = n.axRole();
    // Toggle roles answer 1 or 0 from the checked state before the Value interface is consulted,
    // so a failed value read does not affect them.
    if (atspi::isToggleRole(role)) return platform::AxNumber::ofInteger(n.state(atspi::State::checked) ? 1 : 0);
    if (n.valueError != E::success) return errorValue(n.valueError);
    const wire::Value& v = n.value[0].unboxed();
    // Text objects hold U+FFFC where an embedded object sits.
    if (v.type == 's') return v.text;
    if (v.type != 'd') return errorValue(E::noValue);
    double d = v.real;
    // Whole numbers below 9e15 in magnitude come back as integers. That bound sits under 2^53,
    // where a double still holds every integer exactly. For example, 42.0 gives the integer 42,
    // while 42.5 and 1e16 stay real.
    return d == std::trunc(d) && std::fabs(d) < 9e15 ? platform::AxNumber::ofInteger(static_cast<std::int64_t>(d))
                                                    : platform::AxNumber::ofReal(d);
  }
  // Names not listed here are unsupported for ordinary reads.
  return errorValue(E::attributeUnsupported);
}

// Lists the application's direct children. If they could not be read, the error goes to `failure`
// (when given) and the list is empty.
std::vector<AxElement> AtspiSession::topLevelsOf(const Element& app, AxError* failure) {
  auto root = fetch(app, false);
  if (root->error[kChildren] != E::success) {
    if (failure) *failure = root->error[kChildren];
    return {};
  }
  return root->children();
}

// Reads the role and states of many elements at once, without their children. Routes are resolved
// once per distinct bus, before the lock is taken. Every read is queued together under callMutex
// and awaited outside it. The result is in the same order as `elements`, which windowReadsOf
// relies on to pair reads[i] with its element.
std::vector<std::shared_ptr<ElementRead>> AtspiSession::identities(const std::vector<AxElement>& elements) {
  std::map<std::string, Route> routes;
  for (const auto& element : elements)
    if (const Element* e = asElement(element); e && !routes.count(e->bus)) routes[e->bus] = routeFor(e->bus);
  auto queue = std::make_shared<ReadQueue>();
  std::vector<std::shared_ptr<ElementRead>> reads;
  {
    std::lock_guard<std::mutex> g(callMutex);
    for (const auto& element : elements) {
      const Element* e = asElement(element);
      auto n = newRead(*e, false, routes[e->bus], queue);
      n->wantChildren = false;
      n->wantRole = true;
      reads.push_back(n);
      queue->waiting.push_back(std::move(n));
    }
    startWaiting(*queue);
  }
  for (const auto& n : reads) await(n);
  return reads;
}

bool AtspiSession::onScreen(const ElementRead& top) {
  // GTK 4 shows a file dialog as a top-level of a plain widget's role
  // ("widget", a filler) that says it is visible but not showing. States
  // alone do not tell a top-level on screen from one that merely exists:
  // its place does.
  if (!top.state(atspi::State::showing) && !top.state(atspi::State::visible)) return false;
  // The identity read skipped children, so the element is fetched again in full before its extents
  // are used.
  auto n = fetch(Element(top.bus, top.path));
  if (n->first() != E::success) return false;
  auto r = screenExtents(*n);
  // The minimum x marks an element that is not on screen. A zero-sized box is also taken as not
  // shown.
  return r && (*r)[0] != std::numeric_limits<gint32>::min() && (*r)[2] > 0 && (*r)[3] > 0;
}

std::vector<std::pair<AxElement, std::shared_ptr<ElementRead>>> AtspiSession::windowReadsOf(const Element& app,
                                                                                             AxError* failure) {
  // Top-levels are kept if their role is a window's, or if onScreen finds them placed and sized.
  auto kids = topLevelsOf(app, failure);
  auto reads = identities(kids);
  std::vector<std::pair<AxElement, std::shared_ptr<ElementRead>>> out;
  bool anyVanished = false;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const auto& n = reads[i];
    // A read that could not complete marks the whole listing as failed, but the windows found so
    // far are still returned.
    if (n->first() == E::cannotComplete && failure) *failure = E::cannotComplete;
    // A single vanished top-level is normal churn. It matters only if nothing survives (see
    // below).
    anyVanished = anyVanished || n->first() == E::invalidUIElement;
    if (n->first() != E::success) continue;
    if (atspi::isWindowRole(n->axRole()) || onScreen(*n)) out.emplace_back(kids[i], n);
  }
  // A window may close during the listing; the application quitting takes
  // every one with it, which is no empty application.
  if (failure && anyVanished && out.empty()) *failure = E::invalidUIElement;
  return out;
}

// Any failure recorded by the listing discards the whole list, even when some windows were found.
platform::AxResult<std::vector<AxElement>> AtspiSession::windowsOf(const Element& app) {
  AxError failure = E::success;
  auto reads = windowReadsOf(app, &failure);
  if (failure != E::success) return platform::AxResult<std::vector<AxElement>>::failure(failure);
  std::vector<AxElement> out;
  for (auto& [window, read] : reads) out.push_back(window);
  return out;
}

// The active window is preferred; otherwise the first listed window is used. Listing failures are
// not reported here, so they read as having no window.
std::optional<AxElement> AtspiSession::activeWindowOf(const Element& app) {
  auto windows = windowReadsOf(app);
  for (const auto& [window, read] : windows)
    if (read->state(atspi::State::active)) return window;
  if (!windows.empty()) return windows.front().first;
  return std::nullopt;
}

bool AtspiSession::offersCollection(const Element& e) {
  auto n = fetch(e);
  return n->first() == E::success && n->has(kCollection);
}

// Searches breadth-first, one level at a time, for the first focused element. Each level's reads
// are queued together under callMutex and awaited outside it. The visit limit is checked only
// between levels, so one wide level can pass it. The root itself is never tested for focus, and
// its children are always expanded.
std::optional<Element> AtspiSession::focusedByWalk(const Element& root) {
  Route route = routeFor(root.bus);
  auto queue = std::make_shared<ReadQueue>();
  std::vector<Element> level{root};
  int visited = 0;
  for (int depth = 0; depth < kDeepestHit && !level.empty() && visited < kFocusWalkLimit; ++depth) {
    std::vector<std::shared_ptr<ElementRead>> reads;
    {
      std::lock_guard<std::mutex> g(callMutex);
      for (const auto& e : level) {
        auto n = newRead(e, false, route, queue);
        queue->waiting.push_back(n);
        reads.push_back(std::move(n));
      }
      startWaiting(*queue);
    }
    std::vector<Element> next;
    for (const auto& n : reads) {
      await(n);
      ++visited;
      if (depth > 0) {
        // An element whose states could not be read is skipped along with its whole subtree.
        if (n->error[kState] != E::success) continue;
        if (n->state(atspi::State::focused)) return Element(n->bus, n->path);
        // Subtrees that are neither showing nor visible are pruned, since focus is looked for only
        // under something shown.
        if (!n->state(atspi::State::showing) && !n->state(atspi::State::visible)) continue;
      }
      for (const auto& child : n->children())
        if (const Element* c = asElement(child)) next.push_back(*c);
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// Checks one state bit with a single GetState call, without reading the element any further. A
// failed call reads as the state being off.
bool AtspiSession::hasState(const Element& e, int state) {
  AxError error = E::success;
  auto reply = call(e, kAccessible, "GetState", nullptr, "(au)", &error);
  if (!reply) return false;
  GVariant* words = g_variant_get_child_value(reply.get(), 0);
  gsize n = 0;
  const guint32* w = static_cast<const guint32*>(g_variant_get_fixed_array(words, &n, sizeof(guint32)));
  // States come as 32-bit words, and bit `state % 32` of word `state / 32` holds the flag. For
  // example, state 35 is bit 3 of word 1. A negative state, or one past the words returned, reads
  // as off.
  bool on = state >= 0 && static_cast<gsize>(state / 32) < n && (w[state / 32] >> (state % 32)) & 1u;
  g_variant_unref(words);
  return on;
}

platform::AxResult<AxValue> AtspiSession::focusedUnder(const Element& root) {
  if (auto known = focus.known(root.bus)) {
    // An empty path cached for the bus means nothing was focused, and that is answered without
    // asking again.
    if (known->empty()) return platform::AxResult<AxValue>::failure(E::noValue);
    // One call to confirm what the events said, instead of a search (and
    // only the state: the focused element may be a list whose children
    // cost the application dearly to list).
    if (hasState(Element(root.bus, *known), atspi::State::focused)) return AxValue(makeElement(root.bus, *known));
    // The cached element lost focus, so the cache is dropped and a search follows.
    focus.forget(root.bus);
  }
  // The mark is taken before the search and handed to seed together with its result.
  const auto mark = focus.mark(root.bus);
  if (!offersCollection(root)) {
    auto found = focusedByWalk(root);
    // A walk that stops at its limit proves nothing about the rest.
    if (found) focus.seed(root.bus, mark, found->path);
    if (found) return AxValue(makeElement(found->bus, found->path));
    return platform::AxResult<AxValue>::failure(E::noValue);
  }
  AxError error = E::success;
  // At most one match with the focused state is asked for. Collection being unsupported is
  // reported as no value.
  auto found = collectionMatches(root, nullptr, atspi::State::focused, 1, &error);
  if (!found) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
  // An empty result is cached as an empty path, so the next call answers noValue without
  // searching.
  focus.seed(root.bus, mark, found->empty() ? std::string() : found->front().path);
  if (found->empty()) return platform::AxResult<AxValue>::failure(E::noValue);
  return AxValue(makeElement(found->front().bus, found->front().path));
}

Connection AtspiSession::sessionConnection() {
  std::string session = sessionBusAddress();
  // Without a session bus address there is no connection, and the caller treats that as
  // cannotComplete.
  if (session.empty()) return {};
  return connectTo(session);
}

platform::AxResult<AxValue> AtspiSession::screenReaderSwitch() {
  Connection s = sessionConnection();
  if (!s) return platform::AxResult<AxValue>::failure(E::cannotComplete);
  AxError error = E::success;
  // Reads the IsEnabled property of org.a11y.Status on the session bus, with the probe timeout. A
  // reply that does not hold a boolean reads as false.
  auto reply = callOn(s.get(), "org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)", kProbeTimeoutMs, &error);
  if (!reply) return platform::AxResult<AxValue>::failure(error);
  Var inner = unboxed(reply);
  return AxValue(holds(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get()));
}

// Returns the text of the first selection only. An element without the Text interface has no
// value, rather than an error.
platform::AxResult<AxValue> AtspiSession::selectedText(const Element& e) {
  AxError error = E::success;
  auto count = call(e, kText, "GetNSelections", nullptr, "(i)", &error);
  if (!count) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
  gint32 n = 0;
  g_variant_get(count.get(), "(i)", &n);
  // No selection is an empty string, not a missing value.
  if (n <= 0) return AxValue(std::string());
  auto range = call(e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", &error);
  if (!range) return platform::AxResult<AxValue>::failure(error);
  gint32 start = 0, end = 0;
  g_variant_get(range.get(), "(ii)", &start, &end);
  // The selection's start and end offsets are passed unchanged to GetText.
  auto text = call(e, kText, "GetText", g_variant_new("(ii)", start, end), "(s)", &error);
  if (!text) return platform::AxResult<AxValue>::failure(error);
  const gchar* s = nullptr;
  g_variant_get(text.get(), "(&s)", &s);
  return AxValue(std::string(s ? s : ""));
}

// Answers the attributes that need calls beyond a single element read. It returns std::nullopt for
// any name it does not handle.
std::optional<platform::AxResult<AxValue>> AtspiSession::special(const Element& e, const std::string& name) {
  if (e.systemWide) {
    if (name == "AXRole") return AxValue(std::string("AXSystemWide"));
    if (name == "AXFocusedUIElement" || name == "AXFocusedApplication") {
      // The system-wide element answers for the frontmost process. Its bus is found from the pid,
      // and the application is the root object on that bus.
      auto pid = desktop.frontmostPid ? desktop.frontmostPid() : std::nullopt;
      auto name2 = pid ? busOf(*pid) : std::nullopt;
      if (!name2) return platform::AxResult<AxValue>::failure(E::noValue);
      Element root(*name2, kRootPath);
      if (name == "AXFocusedApplication") return AxValue(makeElement(*name2, kRootPath));
      return focusedUnder(root);
    }
    // Other names are unsupported on the system-wide element.
    return platform::AxResult<AxValue>::failure(E::attributeUnsupported);
  }
  if (e.bus.empty()) {
    // With the accessibility bus itself gone, or the application's place
    // on it lost, nothing can be read: that is a failure, not an
    // application with nothing in it.
    if (e.lostAccessibility || !bus()) return platform::AxResult<AxValue>::failure(E::cannotComplete);
    // An application process that is not on the accessibility bus (yet):
    // it is an application with nothing to read, until it registers
    // (Chromium does once the session's accessibility switch is on).
    if (name == "AXManualAccessibility") return screenReaderSwitch();
    // Such an application reads as an application with no windows or children, and every other
    // name has no value.
    if (name == "AXRole") return AxValue(std::string("AXApplication"));
    if (name == "AXWindows" || name == "AXChildren") return AxValue(std::vector<AxElement>{});
    return platform::AxResult<AxValue>::failure(E::noValue);
  }
  if (name == "AXWindows") {
    auto windows = windowsOf(e);
    if (!windows.ok()) return platform::AxResult<AxValue>::failure(windows.error());
    return AxValue(std::move(windows.value()));
  }
  if (name == "AXParent") {
    auto parent = parentOfElement(e);
    if (!parent) return platform::AxResult<AxValue>::failure(E::noValue);
    return AxValue(makeElement(parent->bus, parent->path));
  }
  if (name == "AXWindow") {
    // The top-level the element is in: the child of the application.
    if (e.path == kRootPath) return platform::AxResult<AxValue>::failure(E::noValue);
    Element at = e;
    for (int depth = 0; depth < kDeepestHit; ++depth) {
      auto parent = parentOfElement(at);
      if (!parent) break;
      if (parent->path == kRootPath) return AxValue(makeElement(at.bus, at.path));
      at = *parent;
    }
    return platform::AxResult<AxValue>::failure(E::noValue);
  }
  // Both names are answered by the same active-window choice.
  if (name == "AXFocusedWindow" || name == "AXMainWindow") {
    auto w = activeWindowOf(e);
    if (!w) return platform::AxResult<AxValue>::failure(E::noValue);
    return AxValue(*w);
  }
  // The search starts from the application's root, whatever element was asked.
  if (name == "AXFocusedUIElement") return focusedUnder(Element(e.bus, kRootPath));
  if (name == "AXManualAccessibility") return screenReaderSwitch();
  if (name == "AXSelectedText") return selectedText(e);
  return std::nullopt;
}

}  // namespace tessel::x11
