// The host's names of the seam's words: roles, actions, attributes,
// notifications and failures, as messages, logs and trees give them.
#include <array>
#include <cstddef>
#include <iterator>

#include "base/words.h"
#include "core/ax.h"

namespace tessel::Ax {

using platform::AxActionKind;
using platform::AxAttribute;
using platform::AxRoleKind;

namespace {

// By kind, in the order of the enumerations; other's slot is never used.
constexpr std::string_view kRoleNames[] = {
    "",
    "AXApplication",
    "AXSystemWide",
    "AXWindow",
    "AXGroup",
    "AXButton",
    "AXCheckBox",
    "AXRadioButton",
    "AXSwitch",
    "AXPopUpButton",
    "AXStaticText",
    "AXTextField",
    "AXSecureTextField",
    "AXSearchField",
    "AXTextArea",
    "AXComboBox",
    "AXSlider",
    "AXIncrementor",
    "AXDateEditor",
    "AXList",
    "AXTable",
    "AXOutline",
    "AXRow",
    "AXCell",
    "AXOption",
    "AXMenuBar",
    "AXMenu",
    "AXMenuItem",
    "AXTabGroup",
    "AXToolbar",
    "AXScrollArea",
    "AXScrollBar",
    "AXSplitter",
    "AXImage",
    "AXLink",
    "AXHeading",
    "AXWebArea",
    "AXProgressIndicator",
    "AXLevelIndicator",
    "AXTerminal",
};
// Fails to compile when the number of names differs from the last kind plus one; it counts names,
// not their places, so a name put in the wrong slot is not caught.
static_assert(std::size(kRoleNames) == static_cast<std::size_t>(AxRoleKind::terminal) + 1);

// Indexed by action kind in enumeration order, like the roles, and held to the enumeration's
// length by the assertion below.
constexpr std::string_view kActionNames[] = {
    "",          "AXPress",  "AXShowMenu", "AXIncrement", "AXDecrement",
    "AXConfirm", "AXCancel", "AXPick",     "AXRaise",     "AXScrollToVisible",
};
static_assert(std::size(kActionNames) == static_cast<std::size_t>(AxActionKind::scrollToVisible) + 1);

// Unlike the two lists above, this one starts with a real name at index zero, so name(AxAttribute)
// can index it for every value the assertion below covers.
constexpr std::string_view kAttributeNames[] = {
    "AXRole",
    "AXRoleDescription",
    "AXTitle",
    "AXDescription",
    "AXValue",
    "AXEnabled",
    "AXFocused",
    "AXSelected",
    "AXShowing",
    "AXPosition",
    "AXSize",
    "AXChildren",
    "AXParent",
    "AXWindow",
    "AXWindows",
    "AXFocusedWindow",
    "AXMainWindow",
    "AXFocusedUIElement",
    "AXFocusedApplication",
    "AXSelectedText",
    "AXSelectedTextRange",
    "AXSelectedChildren",
    "AXTitleUIElement",
};
static_assert(std::size(kAttributeNames) == static_cast<std::size_t>(AxAttribute::titleUIElement) + 1);

// The names above as a tree gives them, made once.
template <std::size_t N>
std::array<std::string, N> normalized(const std::string_view (&names)[N]) {
  std::array<std::string, N> out;
  // Each name goes through normalizeName, so "AXPopUpButton" becomes "popUpButton".
  for (std::size_t i = 0; i < N; ++i) out[i] = normalizeName(names[i]);
  return out;
}

// The name of a role or an action outside the lists: kept when the
// platform already gives it in the host's form, else "AX" and the words
// in upper camel case.
std::string otherName(const std::string& words) {
  // A name already beginning with "AX" is returned unchanged; anything else gets the prefix in
  // front of its words once they are camel-cased.
  if (words.starts_with("AX")) return words;
  return "AX" + upperCamelCase(words);
}

}  // namespace

std::string name(const platform::AxRole& role) {
  // The other kind carries its own text, so it is named from that rather than from the table.
  if (role.kind == AxRoleKind::other) return otherName(role.other);
  return std::string(kRoleNames[static_cast<std::size_t>(role.kind)]);
}

std::string name(const platform::AxAction& action) {
  if (action.kind == AxActionKind::other) return otherName(action.other);
  return std::string(kActionNames[static_cast<std::size_t>(action.kind)]);
}

// There is no other case and no bounds check here; the view points into the static table, so it
// stays valid for the program's life.
std::string_view name(AxAttribute attribute) { return kAttributeNames[static_cast<std::size_t>(attribute)]; }

std::string wireName(const platform::AxRole& role) {
  // Built on the first call and kept for every later one; a function-local static is initialized
  // once even when several threads call at once.
  static const auto names = normalized(kRoleNames);
  // Names outside the table are not cached: they are built and normalized again on every call.
  if (role.kind == AxRoleKind::other) return normalizeName(otherName(role.other));
  return names[static_cast<std::size_t>(role.kind)];
}

std::string wireName(const platform::AxAction& action) {
  static const auto names = normalized(kActionNames);
  if (action.kind == AxActionKind::other) return normalizeName(otherName(action.other));
  return names[static_cast<std::size_t>(action.kind)];
}

std::string normalizeName(std::string_view name) {
  // Role and action names are ASCII identifiers; letters outside ASCII count
  // as neither upper nor lower case here.
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string_view rest = name;
  // Only the host prefix is removed: "AXButton" continues as "Button".
  if (rest.substr(0, 2) == "AX") rest.remove_prefix(2);
  // A name that is only the prefix, or empty, comes back as given.
  if (rest.empty()) return std::string(name);
  std::string out;
  // A leading run of two or more capitals is an acronym: it is lowered up to the capital that
  // starts the next word.
  if (rest.size() >= 2 && isUpper(rest[0]) && isUpper(rest[1])) {
    std::size_t i = 0;
    while (i < rest.size() && isUpper(rest[i])) ++i;
    // Trace: "URLField" stops at i=4 on 'i', so split is 3 and the result is "urlField"; a run of
    // capitals to the end, as in "URL", is lowered whole to "url".
    std::size_t split = i < rest.size() ? i - 1 : rest.size();
    for (std::size_t k = 0; k < split; ++k) out += lower(rest[k]);
    out.append(rest.substr(split));
    return out;
  }
  // Otherwise only the first letter is lowered: "StaticText" becomes "staticText", and a lone
  // capital such as "A" becomes "a".
  out += lower(rest[0]);
  out.append(rest.substr(1));
  return out;
}

std::string_view notificationName(platform::AxNotification notification) {
  static constexpr std::string_view names[] = {
      "AXCreated",
      "AXUIElementDestroyed",
      "AXValueChanged",
      "AXTitleChanged",
      "AXLayoutChanged",
      "AXWindowCreated",
      "AXWindowMoved",
      "AXWindowResized",
      "AXWindowMiniaturized",
      "AXWindowDeminiaturized",
      "AXMainWindowChanged",
      "AXFocusedWindowChanged",
      "AXFocusedUIElementChanged",
      "AXSelectedChildrenChanged",
      "AXSelectedRowsChanged",
      "AXRowCountChanged",
      "AXSelectedTextChanged",
      "AXSheetCreated",
      "AXDrawerCreated",
      "AXMenuOpened",
      "AXMenuClosed",
  };
  auto i = static_cast<std::size_t>(notification);
  // Unlike the role and action tables, an index past the end is answered with a fixed name rather
  // than read out of range.
  return i < std::size(names) ? names[i] : "AXUnknownNotification";
}

std::int32_t errorNumber(platform::AxError error) {
  if (error == platform::AxError::success) return 0;
  // Success maps to 0; every other error counts down from -25199, so an error whose value is 1
  // gives -25200 and one of 2 gives -25201.
  return -25199 - static_cast<std::int32_t>(error);
}

}  // namespace tessel::Ax
