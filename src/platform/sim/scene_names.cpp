/*
 * Turns the host-style names a scene writes into the seam's values by a linear, exact and
 * case-sensitive search of fixed tables for attributes, roles and actions, plus a table local to
 * the pasteboard lookup. The four lookups differ on a name they do not know: an attribute gives
 * nullopt, a role or action becomes a named value outside the tables, and a pasteboard type is
 * returned unchanged.
 */
#include "platform/sim/scene_names.h"

#include "platform/pasteboard.h"

#include <string>
#include <utility>

namespace tessel::sim {

namespace {

using platform::AxActionKind;
using platform::AxAttribute;
using platform::AxRoleKind;

// A scene name missing from this table makes attributeNamed return nullopt, so adding an attribute
// to the seam also needs its entry here before a scene can set or read it.
constexpr std::pair<std::string_view, AxAttribute> kAttributes[] = {
    {"AXRole", AxAttribute::role},
    {"AXRoleDescription", AxAttribute::roleDescription},
    {"AXTitle", AxAttribute::title},
    {"AXDescription", AxAttribute::description},
    {"AXValue", AxAttribute::value},
    {"AXEnabled", AxAttribute::enabled},
    {"AXFocused", AxAttribute::focused},
    {"AXSelected", AxAttribute::selected},
    {"AXShowing", AxAttribute::showing},
    {"AXPosition", AxAttribute::position},
    {"AXSize", AxAttribute::size},
    {"AXChildren", AxAttribute::children},
    {"AXParent", AxAttribute::parent},
    {"AXWindow", AxAttribute::window},
    {"AXWindows", AxAttribute::windows},
    {"AXFocusedWindow", AxAttribute::focusedWindow},
    {"AXMainWindow", AxAttribute::mainWindow},
    {"AXFocusedUIElement", AxAttribute::focusedUIElement},
    {"AXFocusedApplication", AxAttribute::focusedApplication},
    {"AXSelectedText", AxAttribute::selectedText},
    {"AXSelectedTextRange", AxAttribute::selectedTextRange},
    {"AXSelectedChildren", AxAttribute::selectedChildren},
    {"AXTitleUIElement", AxAttribute::titleUIElement},
};

// Roles the seam knows by kind; any other non-empty role name still loads, through AxRole::named,
// rather than being an error.
constexpr std::pair<std::string_view, AxRoleKind> kRoles[] = {
    {"AXApplication", AxRoleKind::application},
    {"AXSystemWide", AxRoleKind::systemWide},
    {"AXWindow", AxRoleKind::window},
    {"AXGroup", AxRoleKind::group},
    {"AXButton", AxRoleKind::button},
    {"AXCheckBox", AxRoleKind::checkBox},
    {"AXRadioButton", AxRoleKind::radioButton},
    {"AXSwitch", AxRoleKind::switchButton},
    {"AXPopUpButton", AxRoleKind::popUpButton},
    {"AXStaticText", AxRoleKind::staticText},
    {"AXTextField", AxRoleKind::textField},
    {"AXSecureTextField", AxRoleKind::secureTextField},
    {"AXSearchField", AxRoleKind::searchField},
    {"AXTextArea", AxRoleKind::textArea},
    {"AXComboBox", AxRoleKind::comboBox},
    {"AXSlider", AxRoleKind::slider},
    {"AXIncrementor", AxRoleKind::incrementor},
    {"AXDateEditor", AxRoleKind::dateEditor},
    {"AXList", AxRoleKind::list},
    {"AXTable", AxRoleKind::table},
    {"AXOutline", AxRoleKind::outline},
    {"AXRow", AxRoleKind::row},
    {"AXCell", AxRoleKind::cell},
    {"AXOption", AxRoleKind::option},
    {"AXMenuBar", AxRoleKind::menuBar},
    {"AXMenu", AxRoleKind::menu},
    {"AXMenuItem", AxRoleKind::menuItem},
    {"AXTabGroup", AxRoleKind::tabGroup},
    {"AXToolbar", AxRoleKind::toolbar},
    {"AXScrollArea", AxRoleKind::scrollArea},
    {"AXScrollBar", AxRoleKind::scrollBar},
    {"AXSplitter", AxRoleKind::splitter},
    {"AXImage", AxRoleKind::image},
    {"AXLink", AxRoleKind::link},
    {"AXHeading", AxRoleKind::heading},
    {"AXWebArea", AxRoleKind::webArea},
    {"AXProgressIndicator", AxRoleKind::progressIndicator},
    {"AXLevelIndicator", AxRoleKind::levelIndicator},
    {"AXTerminal", AxRoleKind::terminal},
};

// Actions the seam knows by kind; a name missing here loads as a named action, which an element
// can list and perform like any other.
constexpr std::pair<std::string_view, AxActionKind> kActions[] = {
    {"AXPress", AxActionKind::press},
    {"AXShowMenu", AxActionKind::showMenu},
    {"AXIncrement", AxActionKind::increment},
    {"AXDecrement", AxActionKind::decrement},
    {"AXConfirm", AxActionKind::confirm},
    {"AXCancel", AxActionKind::cancel},
    {"AXPick", AxActionKind::pick},
    {"AXRaise", AxActionKind::raise},
    {"AXScrollToVisible", AxActionKind::scrollToVisible},
};

}  // namespace

// Matching is exact, so "axtitle" or "AXTitle " give nullopt.
std::optional<AxAttribute> attributeNamed(std::string_view name) {
  for (const auto& [n, attribute] : kAttributes)
    if (n == name) return attribute;
  return std::nullopt;
}

platform::AxValue roleNamed(std::string_view name) {
  // The empty alternative, not a role: the element answers no role at all.
  if (name.empty()) return std::monostate{};
  for (const auto& [n, kind] : kRoles)
    if (n == name) return platform::AxRole(kind);
  // A name such as "AXDisclosureTriangle" is kept under its own name instead of being refused.
  return platform::AxRole::named(std::string(name));
}

platform::AxAction actionNamed(std::string_view name) {
  for (const auto& [n, kind] : kActions)
    if (n == name) return platform::AxAction(kind);
  // Unknown action names survive the same way roles do, so a scene may list actions the seam has
  // no kind for.
  return platform::AxAction::named(std::string(name));
}

std::string pasteboardTypeNamed(std::string_view name) {
  // Some identifiers map to the seam's PasteboardTypes constants, the others to literal MIME
  // strings; the pair mapping to "text/plain" and the constant for plain text are distinct
  // entries.
  static constexpr std::pair<std::string_view, const char*> known[] = {
      {"public.utf8-plain-text", platform::PasteboardTypes::string},
      {"public.plain-text", "text/plain"},
      {"public.rtf", platform::PasteboardTypes::rtf},
      {"public.html", platform::PasteboardTypes::html},
      {"public.utf8-tab-separated-values-text", platform::PasteboardTypes::tabularText},
      {"public.png", "image/png"},
      {"public.jpeg", "image/jpeg"},
      {"public.tiff", "image/tiff"},
      {"public.file-url", "text/uri-list"},
  };
  for (const auto& [uti, mime] : known)
    if (uti == name) return mime;
  // A name not in the table passes through as written, so "public.svg-image" stays
  // "public.svg-image".
  return std::string(name);
}

}  // namespace tessel::sim
