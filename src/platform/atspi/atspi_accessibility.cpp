#include "platform/atspi/atspi_accessibility.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/utf8.h"
#include "platform/atspi/atspi_events.h"
#include "platform/atspi/atspi_session.h"

namespace tessel::atspi {
namespace {

// AT-SPI counts text offsets in characters (code points); Qt counts in its
// own UTF-16 units, as the seam does.
std::int64_t utf16Offset(std::string_view text, std::int64_t offset, bool utf16) {
  if (utf16 || offset <= 0) return offset;
  std::int64_t units = 0, seen = 0;
  for (std::size_t i = 0; i < text.size() && seen < offset; ++seen) {
    Utf8Step step = utf8Next(text, i);
    units += step.codePoint >= 0x10000 ? 2 : 1;
    i += step.length;
  }
  return units + (offset - seen);  // past the end: one a character
}

std::int64_t atspiOffset(std::string_view text, std::int64_t units, bool utf16) {
  if (utf16 || units <= 0) return units;
  std::int64_t offset = 0, seen = 0;
  for (std::size_t i = 0; i < text.size() && seen < units; ++offset) {
    Utf8Step step = utf8Next(text, i);
    seen += step.codePoint >= 0x10000 ? 2 : 1;
    i += step.length;
  }
  return offset + (units > seen ? units - seen : 0);
}

}  // namespace

// ---- the interface ---------------------------------------------------------------

AtspiAccessibility::AtspiAccessibility(SurfaceLocator& surfaces) : session_(std::make_unique<AtspiSession>(surfaces)) {}
AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isProcessTrusted() { return session_->bus().trusted(); }

AxElement AtspiAccessibility::applicationElement(Pid pid) {
  auto name = session_->bus().busOf(pid);
  if (!name) {
    auto e = std::make_shared<Element>("", "", pid);
    e->lostAccessibility = session_->bus().wasOnBus(pid);
    return AxElement(e);
  }
  return AxElement(std::make_shared<Element>(*name, kRootPath, pid));
}

AxElement AtspiAccessibility::systemWideElement() {
  auto e = std::make_shared<Element>("", "/");
  e->systemWide = true;
  return AxElement(e);
}

void AtspiAccessibility::setMessagingTimeout(const AxElement& element, double seconds) {
  const Element* e = asElement(element);
  int ms = static_cast<int>(std::clamp(seconds, 0.001, 3600.0) * 1000);
  if (!e || e->systemWide) {
    session_->bus().setDefaultTimeout(ms);
  } else if (!e->bus.empty()) {
    session_->bus().setTimeout(e->bus, ms);
  }
}

platform::AxResult<AxValue> AtspiAccessibility::copyAttributeValue(const AxElement& element, AxAttribute attribute) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = session_->bus().resolve(e, resolved);
  if (!e) return platform::AxResult<AxValue>::failure(E::illegalArgument);
  if (auto s = session_->attributes().special(*e, attribute)) return *s;
  if (e->bus.empty()) return platform::AxResult<AxValue>::failure(E::attributeUnsupported);
  bool children = attribute == AxAttribute::children;
  // The children alone need only a read of the structure.
  auto n = session_->reads().fetch(*e, !children);
  if (children) {
    if (n->error[kChildren] != E::success) return platform::AxResult<AxValue>::failure(n->error[kChildren]);
    auto kids = n->children();
    session_->places().noteChildren(*e, kids);
    return AxValue(std::move(kids));
  }
  AxValue v = session_->attributes().valueOf(*n, attribute);
  if (auto* err = std::get_if<platform::AxErrorValue>(&v)) return platform::AxResult<AxValue>::failure(err->code);
  return v;
}

std::optional<std::vector<AxValue>> AtspiAccessibility::copyMultipleAttributeValues(
    const AxElement& element, const std::vector<AxAttribute>& attributes) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = session_->bus().resolve(e, resolved);
  if (!e || e->systemWide) return std::nullopt;
  if (e->bus.empty()) {
    std::vector<AxValue> out;
    for (AxAttribute name : attributes) {
      auto s = session_->attributes().special(*e, name);
      out.push_back(s && s->ok() ? s->value() : AxValue(platform::AxErrorValue{s ? s->error() : E::noValue}));
    }
    return out;
  }
  const bool children = std::find(attributes.begin(), attributes.end(), AxAttribute::children) != attributes.end();
  auto n = session_->reads().fetch(*e, true, children);
  if (n->first() == E::invalidUIElement || n->first() == E::cannotComplete) return std::nullopt;
  std::vector<AxValue> out;
  out.reserve(attributes.size());
  for (AxAttribute name : attributes) {
    if (auto s = session_->attributes().special(*e, name)) {
      out.push_back(s->ok() ? s->value() : AxValue(platform::AxErrorValue{s->error()}));
    } else {
      out.push_back(session_->attributes().valueOf(*n, name));
    }
  }
  return out;
}

platform::AxResult<std::vector<AxAction>> AtspiAccessibility::copyActionNames(const AxElement& element) {
  using R = platform::AxResult<std::vector<AxAction>>;
  const Element* e = asElement(element);
  Element resolved("", "");
  e = session_->bus().resolve(e, resolved);
  if (!e || e->systemWide) return R::failure(E::illegalArgument);
  if (e->bus.empty()) return std::vector<AxAction>{};
  auto n = session_->reads().fetch(*e);
  if (n->first() != E::success) return R::failure(n->first());
  return actionsOf(*n);
}

platform::AxError AtspiAccessibility::performAction(const AxElement& element, const AxAction& action) {
  namespace Act = platform::AxActions;
  const Element* e = asElement(element);
  Element resolved("", "");
  e = session_->bus().resolve(e, resolved);
  if (!e || e->systemWide) return E::illegalArgument;
  if (e->bus.empty()) return E::actionUnsupported;
  auto n = session_->reads().fetch(*e);
  if (n->first() != E::success) return n->first();
  if ((action == Act::increment || action == Act::decrement) && n->has(kValue)) {
    AxError error = E::success;
    // One at a time: not every toolkit survives Properties.GetAll.
    auto number = [&](const char* name, double& out) {
      auto reply = session_->reads().call(*e, kProperties, "Get", g_variant_new("(ss)", kValue, name), "(v)", &error);
      if (!reply) return false;
      if (Var v = unboxed(reply); holds(v, G_VARIANT_TYPE_DOUBLE)) out = g_variant_get_double(v.get());
      return true;
    };
    double current = 0, minimum = 0, maximum = 0, step = 0;
    if (!number("CurrentValue", current)) return error;
    number("MinimumValue", minimum);
    number("MaximumValue", maximum);
    number("MinimumIncrement", step);
    if (!(step > 0)) step = 1;
    double next = current + (action == Act::increment ? step : -step);
    if (maximum > minimum) next = std::clamp(next, minimum, maximum);
    auto set = session_->reads().call(*e, kProperties, "Set",
                                      g_variant_new("(ssv)", kValue, "CurrentValue", g_variant_new_double(next)),
                                      nullptr, &error);
    return set ? E::success : error;
  }
  const auto& names = n->actionNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (actionOf(*n, names[i]) != action) continue;
    // A press on an item of a combo box's list counts once the combo box
    // has it as its choice: Qt's items take the press (they toggle their
    // highlight in the list) and the combo box keeps its choice.
    std::optional<Attributes::ComboItem> item;
    if (action == Act::press && (n->roleName() == "menu item" || n->roleName() == "list item"))
      item = session_->attributes().comboItemOf(*e);
    AxError error = E::success;
    // DoAction answers once the action is queued, not when it has run.
    auto done =
        session_->reads().call(*e, kAction, "DoAction", g_variant_new("(i)", static_cast<gint32>(i)), "(b)", &error);
    if (!done) return error;
    gboolean ok = FALSE;
    g_variant_get(done.get(), "(b)", &ok);
    if (!ok) return E::failure;
    if (item) return session_->attributes().becomesChosen(*item) ? E::success : E::cannotComplete;
    // Qt presses a button by showing it down for a moment and clicking
    // when it comes up; a press sent meanwhile is lost. The press has run
    // once the button is up again (a button already down before it, such
    // as a latched toggle, says nothing of that).
    if (action == Act::press && !n->state(atspi::State::pressed)) {
      const auto until = Clock::now() + kPressRunsAtMost;
      while (session_->reads().hasState(*e, atspi::State::pressed) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return E::success;
  }
  return E::actionUnsupported;
}

platform::AxError AtspiAccessibility::exposeAccessibility(const AxElement& application) {
  const Element* e = asElement(application);
  if (!e || e->systemWide) return E::illegalArgument;
  // Chromium and Electron build their trees when the session says
  // assistive technology is on: the switch is the session's, whether or
  // not the application is on the accessibility bus yet.
  Connection s = AtspiBus::sessionConnection();
  if (!s) return E::cannotComplete;
  AxError error = E::success;
  for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
    auto r = AtspiBus::callOn(s.get(), "org.a11y.Bus", "/org/a11y/bus", kProperties, "Set",
                              g_variant_new("(ssv)", "org.a11y.Status", property, g_variant_new_boolean(TRUE)), nullptr,
                              kProbeTimeoutMs, &error);
    if (!r) return error;
  }
  return E::success;
}

platform::AxResult<bool> AtspiAccessibility::isAttributeSettable(const AxElement& element, AxAttribute attribute) {
  using A = AxAttribute;
  const Element* e = asElement(element);
  Element resolved("", "");
  e = session_->bus().resolve(e, resolved);
  if (!e || e->systemWide) return platform::AxResult<bool>::failure(E::illegalArgument);
  if (e->bus.empty()) return false;
  auto n = session_->reads().fetch(*e);
  if (n->first() != E::success) return platform::AxResult<bool>::failure(n->first());
  bool editable = n->has(kEditableText) && n->state(atspi::State::editable);
  // An application whose text calls change nothing takes its text as keys.
  if (editable && session_->bus().traitsOf(e->bus).editsTextWithKeysOnly) editable = false;
  if (attribute == A::focused) return n->state(atspi::State::focusable) && n->has(kComponent);
  if (attribute == A::selectedText) return editable;
  if (attribute == A::selectedTextRange) return n->has(kText);
  if (attribute == A::selected) return n->state(atspi::State::selectable);
  if (attribute == A::selectedChildren) return n->has(kSelection);
  if (attribute == A::value) {
    if (n->has(kEditableText) && n->state(atspi::State::editable)) return editable;
    return n->has(kValue) && !atspi::isToggleRole(n->role());
  }
  return false;
}

platform::AxError AtspiAccessibility::setAttributeValue(const AxElement& element, AxAttribute attribute,
                                                        const AxValue& value) {
  using A = AxAttribute;
  const Element* e = asElement(element);
  Element resolved("", "");
  e = session_->bus().resolve(e, resolved);
  if (!e || e->systemWide) return E::illegalArgument;
  AxError error = E::success;
  if (e->bus.empty()) return E::attributeUnsupported;
  auto boolResult = [&](const Var& r) -> AxError {
    if (!r) return error;
    gboolean ok = FALSE;
    g_variant_get(r.get(), "(b)", &ok);
    return ok ? E::success : E::failure;
  };
  if (attribute == A::focused) {
    const bool* on = std::get_if<bool>(&value);
    if (!on) return E::illegalArgument;
    if (!*on) return E::success;
    return boolResult(session_->reads().call(*e, kComponent, "GrabFocus", nullptr, "(b)", &error));
  }
  if (attribute == A::selected) {
    const bool* on = std::get_if<bool>(&value);
    if (!on) return E::illegalArgument;
    return session_->attributes().select(*e, *on);
  }
  if (attribute == A::selectedChildren) {
    const auto* items = std::get_if<std::vector<AxElement>>(&value);
    if (!items) return E::illegalArgument;
    return session_->attributes().selectChildren(*e, *items);
  }
  if (attribute == A::value) {
    if (const auto* text = std::get_if<std::string>(&value))
      return boolResult(session_->reads().call(*e, kEditableText, "SetTextContents",
                                               g_variant_new("(s)", text->c_str()), "(b)", &error));
    if (const auto* number = std::get_if<platform::AxNumber>(&value)) {
      double d = number->integral ? static_cast<double>(number->integer) : number->real;
      auto r = session_->reads().call(*e, kProperties, "Set",
                                      g_variant_new("(ssv)", kValue, "CurrentValue", g_variant_new_double(d)), nullptr,
                                      &error);
      return r ? E::success : error;
    }
    return E::illegalArgument;
  }
  if (attribute == A::selectedTextRange) {
    const auto* range = std::get_if<platform::AxRange>(&value);
    if (!range || range->location < 0 || range->length < 0) return E::illegalArgument;
    // Offsets count in the element's characters: its text converts them.
    auto state = copyTextState(element);
    if (!state.ok()) return state.error();
    bool utf16 = session_->bus().traitsOf(e->bus).textLengthInUtf16;
    auto start = static_cast<gint32>(atspiOffset(state.value().text, range->location, utf16));
    auto end = static_cast<gint32>(atspiOffset(state.value().text, range->location + range->length, utf16));
    auto count = session_->reads().call(*e, kText, "GetNSelections", nullptr, "(i)", &error);
    gint32 selections = 0;
    if (count) g_variant_get(count.get(), "(i)", &selections);
    if (start == end) {
      // Moving the caret drops a selection in most toolkits; not in all.
      for (gint32 i = selections - 1; i >= 0; --i)
        session_->reads().call(*e, kText, "RemoveSelection", g_variant_new("(i)", i), "(b)", &error);
      return boolResult(
          session_->reads().call(*e, kText, "SetCaretOffset", g_variant_new("(i)", start), "(b)", &error));
    }
    if (selections > 0)
      return boolResult(
          session_->reads().call(*e, kText, "SetSelection", g_variant_new("(iii)", 0, start, end), "(b)", &error));
    return boolResult(
        session_->reads().call(*e, kText, "AddSelection", g_variant_new("(ii)", start, end), "(b)", &error));
  }
  if (attribute == A::selectedText) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text) return E::illegalArgument;
    // Typing replaces the selection, else inserts at the caret.
    gint32 at = 0;
    auto count = session_->reads().call(*e, kText, "GetNSelections", nullptr, "(i)", &error);
    gint32 selections = 0;
    if (count) g_variant_get(count.get(), "(i)", &selections);
    if (selections > 0) {
      auto range = session_->reads().call(*e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", &error);
      gint32 start = 0, end = 0;
      if (range) g_variant_get(range.get(), "(ii)", &start, &end);
      if (end > start) {
        auto deleted =
            session_->reads().call(*e, kEditableText, "DeleteText", g_variant_new("(ii)", start, end), "(b)", &error);
        if (boolResult(deleted) != E::success) return error == E::success ? E::failure : error;
      }
      at = start;
    } else {
      auto caret =
          session_->reads().call(*e, kProperties, "Get", g_variant_new("(ss)", kText, "CaretOffset"), "(v)", &error);
      if (!caret) return error;
      if (Var inner = unboxed(caret); holds(inner, G_VARIANT_TYPE_INT32)) at = g_variant_get_int32(inner.get());
    }
    // The length is in bytes, as AT-SPI defines it; Qt reads it as a count
    // of its own (UTF-16) characters and inserts what lies beyond the text.
    auto length =
        static_cast<gint32>(session_->bus().traitsOf(e->bus).textLengthInUtf16 ? utf16Length(*text) : text->size());
    return boolResult(session_->reads().call(*e, kEditableText, "InsertText",
                                             g_variant_new("(isi)", at, text->c_str(), length), "(b)", &error));
  }
  return E::attributeUnsupported;
}

platform::AxResult<platform::AxTextState> AtspiAccessibility::copyTextState(const AxElement& element) {
  using R = platform::AxResult<platform::AxTextState>;
  const Element* e = asElement(element);
  Element resolved("", "");
  e = session_->bus().resolve(e, resolved);
  if (!e || e->systemWide) return R::failure(E::illegalArgument);
  if (e->bus.empty()) return R::failure(E::noValue);
  auto n = session_->reads().fetch(*e);
  if (n->first() != E::success) return R::failure(n->first());
  if (!n->has(kText)) return R::failure(E::noValue);
  AxError error = E::success;
  auto number = [&](const char* property) -> std::optional<gint32> {
    auto r = session_->reads().call(*e, kProperties, "Get", g_variant_new("(ss)", kText, property), "(v)", &error);
    Var inner = r ? unboxed(r) : Var();
    if (!holds(inner, G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(inner.get());
  };
  // All of the text, by its count: GTK 4 reads an end of -1 as 0.
  auto count = number("CharacterCount");
  if (!count) return R::failure(error == E::success ? E::noValue : error);
  auto text =
      session_->reads().call(*e, kText, "GetText", g_variant_new("(ii)", 0, std::max(*count, 0)), "(s)", &error);
  if (!text) return R::failure(error);
  platform::AxTextState state;
  const gchar* s = nullptr;
  g_variant_get(text.get(), "(&s)", &s);
  state.text = s ? s : "";
  std::optional<std::pair<gint32, gint32>> range;
  auto selections = session_->reads().call(*e, kText, "GetNSelections", nullptr, "(i)", &error);
  gint32 many = 0;
  if (selections) g_variant_get(selections.get(), "(i)", &many);
  if (many > 0) {
    auto first = session_->reads().call(*e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", &error);
    gint32 start = 0, end = 0;
    if (first) g_variant_get(first.get(), "(ii)", &start, &end);
    if (first && start != end) range = std::pair{std::min(start, end), std::max(start, end)};
  }
  if (!range) {
    // -1 while the element has no caret (a page's field before its focus
    // arrives).
    if (auto caret = number("CaretOffset"); caret && *caret >= 0) range = std::pair{*caret, *caret};
  }
  if (range) {
    bool utf16 = session_->bus().traitsOf(e->bus).textLengthInUtf16;
    std::int64_t start = utf16Offset(state.text, range->first, utf16);
    std::int64_t end = utf16Offset(state.text, range->second, utf16);
    state.selection = platform::AxRange{start, end - start};
  }
  state.editable = n->state(atspi::State::editable);
  // A paragraph of a document (LibreOffice's, a cell being edited) says
  // it has many lines, yet a line feed there is the Return key: a new
  // paragraph, or the cell's edit ends.
  state.multiLine =
      n->state(atspi::State::multiLine) && !n->state(atspi::State::singleLine) && n->roleName() != "paragraph";
  state.concealed = n->roleName() == "password text";
  return state;
}

platform::AxResult<AxElement> AtspiAccessibility::elementAtPosition(const AxElement&, float x, float y) {
  using R = platform::AxResult<AxElement>;
  // The application whose window is on top at the point, by the window
  // server's stacking order.
  std::optional<Pid> owner;
  platform::PointRect onTop{};
  for (const auto& w : session_->surfaces().windowsFrontToBack()) {
    if (!w.bounds) continue;
    const auto& b = *w.bounds;
    double px = x, py = y;
    if (px >= b.x && py >= b.y && px < b.x + b.width && py < b.y + b.height) {
      owner = w.ownerPid;
      onTop = b;
      break;
    }
  }
  if (!owner) return R::failure(E::noValue);
  auto name = session_->bus().busOf(*owner);
  // An application without accessibility (a terminal, say) is still what
  // is at the point: its element, with nothing inside to descend to.
  if (!name) return R(AxElement(std::make_shared<Element>("", "", *owner)));
  Element root(*name, kRootPath);
  auto inside = [&](const ElementRead& n) {
    auto r = session_->places().screenExtents(n);
    if (!r) return false;
    double px = x, py = y, left = (*r)[0], top = (*r)[1];
    return px >= left && py >= top && px < left + (*r)[2] && py < top + (*r)[3];
  };
  // The application's top-level under the point whose place is nearest
  // the window on top there: the application's windows overlap (a dialog
  // over its main window) and its accessible tree does not say which is
  // in front. Any role counts (GTK 4's file dialog is a visible widget
  // that never says it is showing); among places alike, windows before
  // other top-levels (Qt's windows are fillers).
  std::optional<Element> at;
  std::pair<double, bool> best{};
  for (const auto& w : session_->reads().topLevelsOf(root)) {
    const Element* we = asElement(w);
    auto n = session_->reads().fetch(*we);
    if (n->first() != E::success || !inside(*n)) continue;
    if (!n->state(atspi::State::showing) && !n->state(atspi::State::visible)) continue;
    auto r = session_->places().screenExtents(*n);
    double distance = std::fabs((*r)[0] - onTop.x) + std::fabs((*r)[1] - onTop.y) + std::fabs((*r)[2] - onTop.width) +
                      std::fabs((*r)[3] - onTop.height);
    std::pair<double, bool> score{distance, !(n->role() == platform::AxRoles::window)};
    if (!at || score < best) {
      at = *we;
      best = score;
    }
  }
  if (!at) return R(AxElement(std::make_shared<Element>(root)));
  // An application that places elements relative to its window is asked
  // in that window's coordinates.
  auto origin = session_->places().originOf(*at);
  if (!origin) return R(AxElement(std::make_shared<Element>(*at)));
  // Scaled applications are asked in their own pixels; one that places its
  // elements relative to its window by habit (GTK 4) in window
  // coordinates, every other in screen coordinates, which are its window's
  // under Wayland (Qt adds its output's origin to them, as to its extents).
  const bool windowCoordinates = session_->bus().windowRelative(at->bus);
  const auto px = static_cast<gint32>(std::floor((static_cast<double>(x) - origin->x) / origin->scale));
  const auto py = static_cast<gint32>(std::floor((static_cast<double>(y) - origin->y) / origin->scale));
  // Each answer is the child at the point; descend to the deepest.
  for (int depth = 0; depth < kDeepestHit; ++depth) {
    AxError error = E::success;
    auto reply = session_->reads().call(*at, kComponent, "GetAccessibleAtPoint",
                                        g_variant_new("(iiu)", px, py, windowCoordinates ? kCoordWindow : kCoordScreen),
                                        "((so))", &error);
    if (!reply) break;
    const gchar *bus, *path;
    g_variant_get(reply.get(), "((&s&o))", &bus, &path);
    if (std::string_view(path) == kNullPath || !*bus || (at->bus == bus && at->path == path)) break;
    Element child(bus, path);
    // Firefox answers with the page of a tab in the background, which lies
    // at the same place as the one shown: what does not show is not at the
    // point, and the search stops at what does. (GTK 4, which places its
    // elements in window coordinates, does not say what shows.)
    if (!windowCoordinates && !session_->reads().hasState(child, atspi::State::showing)) break;
    at = child;
  }
  return R(AxElement(std::make_shared<Element>(*at)));
}

platform::AxSubtree AtspiAccessibility::readSubtree(const platform::AxSubtreeQuery& query) {
  // Roots that are not objects on the bus (an application not on it) are
  // read the way every platform reads them.
  std::vector<Element> roots;
  for (const auto& root : query.roots) {
    const Element* e = asElement(root);
    Element resolved("", "");
    e = session_->bus().resolve(e, resolved);
    if (!e || e->systemWide || e->bus.empty()) return Accessibility::readSubtree(query);
    roots.push_back(*e);
  }
  if (query.fields == platform::AxSubtreeFields::full) return session_->subtrees().read(roots, query);
  // A root the application lists in one step counts its members; any
  // other is walked.
  platform::AxSubtree out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& root = query.roots[i];
    auto left = query.nodeLimit - static_cast<std::int64_t>(out.nodes.size());
    if (left <= 0) {
      out.truncated = true;
      break;
    }
    std::vector<platform::AxNodeRecord> records;
    if (auto members = session_->subtrees().membersOf(root, left)) {
      for (auto& m : *members) {
        platform::AxNodeRecord record;
        record.element = std::move(m);
        records.push_back(std::move(record));
      }
    } else {
      platform::AxSubtreeQuery one = query;
      one.nodeLimit = left;
      auto walked = session_->subtrees().read({roots[i]}, one);
      out.truncated = out.truncated || walked.truncated;
      records = std::move(walked.nodes);
    }
    auto base = static_cast<std::int32_t>(out.nodes.size());
    for (auto& r : records) {
      if (r.parent >= 0) r.parent += base;
      out.nodes.push_back(std::move(r));
    }
  }
  return out;
}

platform::AxResult<Pid> AtspiAccessibility::pidOf(const AxElement& element) {
  const Element* e = asElement(element);
  if (!e || e->systemWide) return platform::AxResult<Pid>::failure(E::illegalArgument);
  if (e->bus.empty()) {
    if (e->pid > 0) return e->pid;
    return platform::AxResult<Pid>::failure(E::invalidUIElement);
  }
  auto pid = session_->bus().pidOfName(e->bus);
  if (!pid) return platform::AxResult<Pid>::failure(E::invalidUIElement);
  return *pid;
}

platform::AxResult<std::shared_ptr<platform::AxObserver>> AtspiAccessibility::createObserver(
    Pid pid, ObserverCallback callback) {
  using R = platform::AxResult<std::shared_ptr<platform::AxObserver>>;
  auto name = session_->bus().busOf(pid);
  if (!name) return R::failure(E::cannotComplete);
  Connection c = session_->bus().connection();
  if (!c) return R::failure(E::cannotComplete);
  session_->bus().requestEvents(c);
  return R(newAtspiObserver(*name, std::move(callback)));
}

std::vector<Pid> AtspiAccessibility::registeredProcesses() {
  std::vector<Pid> out;
  for (const auto& [name, path] : session_->bus().applications())
    if (auto pid = session_->bus().pidOfName(name)) out.push_back(*pid);
  return out;
}

std::unique_ptr<platform::AxEventLoop> AtspiAccessibility::makeEventLoop() {
  return newAtspiEventLoop(session_->bus(), session_->focus());
}

}  // namespace tessel::atspi
