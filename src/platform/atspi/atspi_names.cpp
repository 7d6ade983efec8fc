#include "platform/atspi/atspi_names.h"

#include <array>
#include <utility>

namespace tessel::atspi {

std::string axName(std::string_view atspiName) {
  std::string out = "AX";
  bool upper = true;
  for (char c : atspiName) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
    upper = false;
  }
  return out;
}

std::string roleFor(std::string_view roleName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 46> table{{
      {"push button", "AXButton"},
      {"button", "AXButton"},
      {"toggle button", "AXCheckBox"},
      {"label", "AXStaticText"},
      {"static", "AXStaticText"},
      {"accelerator label", "AXStaticText"},
      {"text", "AXTextField"},
      {"entry", "AXTextField"},
      {"password text", "AXTextField"},
      {"text box", "AXTextArea"},  // GTK 4's multi-line text
      {"spin button", "AXIncrementor"},
      {"check box", "AXCheckBox"},
      {"checkbox", "AXCheckBox"},  // GTK 4's check buttons
      {"check menu item", "AXMenuItem"},
      {"radio button", "AXRadioButton"},
      {"radio menu item", "AXMenuItem"},
      {"slider", "AXSlider"},
      {"frame", "AXWindow"},
      {"window", "AXWindow"},
      {"dialog", "AXWindow"},
      {"alert", "AXWindow"},
      {"file chooser", "AXWindow"},
      {"application", "AXApplication"},
      {"menu bar", "AXMenuBar"},
      {"menu", "AXMenu"},
      {"popup menu", "AXMenu"},
      {"menu item", "AXMenuItem"},
      {"list", "AXList"},
      {"list box", "AXList"},
      {"list item", "AXRow"},
      {"table", "AXTable"},
      {"tree table", "AXOutline"},
      {"tree", "AXOutline"},
      {"table row", "AXRow"},
      {"tree item", "AXRow"},
      {"table cell", "AXCell"},
      {"combo box", "AXComboBox"},
      {"page tab list", "AXTabGroup"},
      {"page tab", "AXRadioButton"},
      {"tool bar", "AXToolbar"},
      {"scroll pane", "AXScrollArea"},
      {"scroll bar", "AXScrollBar"},
      {"image", "AXImage"},
      {"link", "AXLink"},
      {"heading", "AXHeading"},
      {"document web", "AXWebArea"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> groups{{
      {"panel", "AXGroup"},
      {"filler", "AXGroup"},
      {"section", "AXGroup"},
      {"grouping", "AXGroup"},
      {"form", "AXGroup"},
      {"progress bar", "AXProgressIndicator"},
      {"level bar", "AXLevelIndicator"},
      {"separator", "AXSplitter"},
  }};
  for (const auto& [name, role] : table)
    if (name == roleName) return std::string(role);
  for (const auto& [name, role] : groups)
    if (name == roleName) return std::string(role);
  return axName(roleName);
}

bool isTextRole(std::string_view axRole) {
  return axRole == "AXTextField" || axRole == "AXTextArea" || axRole == "AXStaticText" || axRole == "AXComboBox";
}

bool isToggleRole(std::string_view axRole) { return axRole == "AXCheckBox" || axRole == "AXRadioButton"; }

bool isWindowRole(std::string_view axRole) { return axRole == "AXWindow"; }

bool isPopupRole(std::string_view roleName) {
  return roleName == "menu" || roleName == "popup menu" || roleName == "tool tip" || roleName == "dialog";
}

std::string actionFor(std::string_view actionName) {
  // (Chromium names its default action "doDefault" and its menu
  // "showContextMenu".)
  // (Firefox names a check box's action after what it will do: "check",
  // then "uncheck"; either is the box's click. Chromium names an element's
  // one action after what a click does to it: "select" for an option, a
  // tab or a row.)
  for (std::string_view press :
       {"click", "press", "activate", "toggle", "jump", "doDefault", "check", "uncheck", "select"})
    if (actionName == press) return "AXPress";
  for (std::string_view menu : {"menu", "popup", "showmenu", "showContextMenu"})
    if (actionName == menu) return "AXShowMenu";
  return axName(actionName);
}

std::optional<platform::AxNotification> notificationFor(std::string_view interface, std::string_view member,
                                                        std::string_view detail, int detail1) {
  using N = platform::AxNotification;
  constexpr std::string_view prefix = "org.a11y.atspi.Event.";
  if (interface.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view kind = interface.substr(prefix.size());
  if (kind == "Focus") return N::focusedElementChanged;
  if (kind == "Window") {
    if (member == "Create") return N::windowCreated;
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
    return detail.substr(0, 6) == "remove" ? N::elementDestroyed : N::created;
  }
  if (member == "PropertyChange") {
    if (detail == "accessible-name") return N::titleChanged;
    if (detail == "accessible-value" || detail == "accessible-description") return N::valueChanged;
    return std::nullopt;  // parent, role and table furniture
  }
  if (member == "StateChanged") {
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
