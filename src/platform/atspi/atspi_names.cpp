/*
 * Translates AT-SPI role names, action names and event signals into the seam's kinds by plain
 * string comparison; nothing here calls the bus. Roles and actions outside the tables pass through
 * under their own name, while events outside the mapping yield nothing.
 */
#include "platform/atspi/atspi_names.h"

#include "base/words.h"

#include <array>
#include <utility>

namespace tessel::atspi {

namespace {

using platform::AxActionKind;
using platform::AxRoleKind;

}  // namespace

platform::AxRole roleFor(std::string_view roleName) {
  using K = AxRoleKind;
  // Each entry must match the whole name exactly, case included. Several AT-SPI names fold into
  // one kind: "toggle button" and "checkbox" both read as a check box, and "page tab" reads as a
  // radio button.
  static constexpr std::array<std::pair<std::string_view, K>, 49> table{{
      {"push button", K::button},
      {"button", K::button},
      {"toggle button", K::checkBox},
      {"switch", K::switchButton},
      {"label", K::staticText},
      {"static", K::staticText},
      {"accelerator label", K::staticText},
      {"text", K::textField},
      {"entry", K::textField},
      {"password text", K::textField},
      {"text box", K::textArea},  // GTK 4's multi-line text
      {"spin button", K::incrementor},
      {"date editor", K::dateEditor},
      {"check box", K::checkBox},
      {"checkbox", K::checkBox},  // GTK 4's check buttons
      {"check menu item", K::menuItem},
      {"radio button", K::radioButton},
      {"radio menu item", K::menuItem},
      {"slider", K::slider},
      {"frame", K::window},
      {"window", K::window},
      {"dialog", K::window},
      {"alert", K::window},
      {"file chooser", K::window},
      {"application", K::application},
      {"menu bar", K::menuBar},
      {"menu", K::menu},
      {"popup menu", K::menu},
      {"menu item", K::menuItem},
      {"list", K::list},
      {"list box", K::list},
      {"list item", K::row},
      {"table", K::table},
      {"tree table", K::outline},
      {"tree", K::outline},
      {"table row", K::row},
      {"tree item", K::row},
      {"table cell", K::cell},
      {"combo box", K::comboBox},
      {"page tab list", K::tabGroup},
      {"page tab", K::radioButton},
      {"tool bar", K::toolbar},
      {"scroll pane", K::scrollArea},
      {"scroll bar", K::scrollBar},
      {"image", K::image},
      {"link", K::link},
      {"heading", K::heading},
      {"document web", K::webArea},
      {"terminal", K::terminal},
  }};
  // Containers and indicators, searched only after the main table; no name appears in both.
  static constexpr std::array<std::pair<std::string_view, K>, 8> groups{{
      {"panel", K::group},
      {"filler", K::group},
      {"section", K::group},
      {"grouping", K::group},
      {"form", K::group},
      {"progress bar", K::progressIndicator},
      {"level bar", K::levelIndicator},
      {"separator", K::splitter},
  }};
  for (const auto& [name, kind] : table)
    if (name == roleName) return kind;
  for (const auto& [name, kind] : groups)
    if (name == roleName) return kind;
  // Any other name, such as "tool tip", becomes a named role carrying the name as given.
  return platform::AxRole::named(std::string(roleName));
}

bool isTextRole(const platform::AxRole& role) {
  switch (role.kind) {
    case AxRoleKind::textField:
    case AxRoleKind::textArea:
    case AxRoleKind::staticText:
    // A combo box's value is read as text, like the fields.
    case AxRoleKind::comboBox:
      return true;
    default:
      return false;
  }
}

bool isToggleRole(const platform::AxRole& role) {
  // Only check boxes (toggle buttons included, through roleFor) and radio buttons (page tabs
  // included) count.
  return role == AxRoleKind::checkBox || role == AxRoleKind::radioButton;
}

bool isPopupRole(std::string_view roleName) {
  // Takes the raw AT-SPI name rather than a role, since "tool tip" has no kind of its own and
  // "dialog" reads only as a window.
  return roleName == "menu" || roleName == "popup menu" || roleName == "tool tip" || roleName == "dialog";
}

platform::AxAction actionFor(std::string_view actionName) {
  // (Chromium names its default action "doDefault" and its menu
  // "showContextMenu".)
  // (Firefox names a check box's action after what it will do: "check",
  // then "uncheck"; either is the box's click. Chromium names an element's
  // one action after what a click does to it: "select" for an option, a
  // tab or a row.)
  for (std::string_view press :
       {"click", "press", "activate", "toggle", "jump", "doDefault", "check", "uncheck", "select"})
    if (actionName == press) return AxActionKind::press;
  // Menu words are checked only after the press words, all exact and case-sensitive; "showmenu"
  // matches here, but "ShowMenu" is not in this list and reaches the spelled table.
  for (std::string_view menu : {"menu", "popup", "showmenu", "showContextMenu"})
    if (actionName == menu) return AxActionKind::showMenu;
  static constexpr std::pair<std::string_view, AxActionKind> spelled[] = {
      {"Press", AxActionKind::press},
      {"ShowMenu", AxActionKind::showMenu},
      {"Increment", AxActionKind::increment},
      {"Decrement", AxActionKind::decrement},
      {"Confirm", AxActionKind::confirm},
      {"Cancel", AxActionKind::cancel},
      {"Pick", AxActionKind::pick},
      {"Raise", AxActionKind::raise},
      {"ScrollToVisible", AxActionKind::scrollToVisible},
  };
  // Only the recast name is compared, never the raw one, so a name matches a spelling just when
  // upperCamelCase turns it into exactly that string.
  std::string camel = upperCamelCase(actionName);
  for (const auto& [words, kind] : spelled)
    if (camel == words) return kind;
  // Unmatched names keep their original spelling, not the recast one.
  return platform::AxAction::named(std::string(actionName));
}

std::optional<platform::AxNotification> notificationFor(std::string_view interface, std::string_view member,
                                                        std::string_view detail, int detail1) {
  using N = platform::AxNotification;
  constexpr std::string_view prefix = "org.a11y.atspi.Event.";
  // A shorter interface yields a shorter substring, which cannot equal the prefix, so such an
  // interface returns nothing instead of reading past the end.
  if (interface.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view kind = interface.substr(prefix.size());
  // Every Focus signal counts as a focus change, whatever its member or detail.
  if (kind == "Focus") return N::focusedElementChanged;
  if (kind == "Window") {
    if (member == "Create") return N::windowCreated;
    // A window's destruction is reported as an element destroyed, and its deactivation as a
    // focused-window change.
    if (member == "Destroy") return N::elementDestroyed;
    if (member == "Activate") return N::mainWindowChanged;
    if (member == "Deactivate") return N::focusedWindowChanged;
    if (member == "Minimize") return N::windowMiniaturized;
    if (member == "Restore") return N::windowDeminiaturized;
    if (member == "Move") return N::windowMoved;
    if (member == "Resize") return N::windowResized;
    return std::nullopt;
  }
  if (kind != "Object") return std::nullopt;
  if (member == "ChildrenChanged") {
    // Only a detail beginning "remove" counts as destruction; any other, an empty one included,
    // counts as a creation.
    return detail.substr(0, 6) == "remove" ? N::elementDestroyed : N::created;
  }
  if (member == "PropertyChange") {
    if (detail == "accessible-name") return N::titleChanged;
    if (detail == "accessible-value" || detail == "accessible-description") return N::valueChanged;
    return std::nullopt;  // parent, role and table furniture
  }
  if (member == "StateChanged") {
    // Only gaining focus counts: a detail1 of 0 is a loss and yields nothing.
    if (detail == "focused") return detail1 ? std::optional<N>(N::focusedElementChanged) : std::nullopt;
    if (detail == "checked" || detail == "pressed" || detail == "selected" || detail == "expanded" ||
        detail == "indeterminate" || detail == "sensitive" || detail == "enabled")
      return N::valueChanged;
    if (detail == "showing" || detail == "visible") return N::layoutChanged;
    return std::nullopt;
  }
  if (member == "TextChanged" || member == "ValueChanged") return N::valueChanged;
  if (member == "TextCaretMoved" || member == "TextSelectionChanged") return N::selectedTextChanged;
  if (member == "BoundsChanged" || member == "VisibleDataChanged") return N::layoutChanged;
  if (member == "SelectionChanged" || member == "ActiveDescendantChanged") return N::selectedChildrenChanged;
  if (member == "RowInserted" || member == "RowDeleted" || member == "RowReordered") return N::rowCountChanged;
  return std::nullopt;
}

}  // namespace tessel::atspi
