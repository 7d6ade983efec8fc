#pragma once
// The words the seam speaks of elements: which attribute is asked of one,
// what it is (its role) and what it can be made to do (its actions). Each
// desktop turns its own vocabulary into these; the names the host's
// messages, logs and trees give them are the core's to make.
//
// Attributes are a closed list: the core asks for nothing else. Roles and
// actions are open: a toolkit may report one the list does not know (a
// terminal emulator's "terminal", an application's own action), and the
// element still reads as that, by the platform's own name for it.

#include <compare>
#include <cstdint>
#include <string>

namespace tessel::platform {

enum class AxAttribute : std::uint8_t {
  role,             // an AxRole
  roleDescription,  // the role in the platform's words, for people
  title,
  description,
  value,
  enabled,
  focused,
  selected,
  showing,  // on screen now (a desktop that cannot tell lacks it)
  position,
  size,
  children,
  parent,
  window,  // the window an element is in
  windows,
  focusedWindow,
  mainWindow,
  focusedUIElement,
  focusedApplication,  // the system-wide element's
  selectedText,
  selectedTextRange,
  selectedChildren,
  titleUIElement,  // the element that labels this one
};

enum class AxRoleKind : std::uint8_t {
  other,  // outside this list: AxRole::other names it
  application,
  systemWide,
  window,
  group,
  button,
  checkBox,
  radioButton,
  switchButton,  // an on/off switch
  popUpButton,
  staticText,
  textField,
  secureTextField,
  searchField,
  textArea,
  comboBox,
  slider,
  incrementor,  // a spin button
  dateEditor,
  list,
  table,
  outline,  // a tree, or a table whose rows nest
  row,
  cell,
  option,
  menuBar,
  menu,
  menuItem,
  tabGroup,
  toolbar,
  scrollArea,
  scrollBar,
  splitter,
  image,
  link,
  heading,
  webArea,  // a web page's document
  progressIndicator,
  levelIndicator,
  terminal,
};

enum class AxActionKind : std::uint8_t {
  other,  // outside this list: AxAction::other names it
  press,
  showMenu,
  increment,
  decrement,
  confirm,  // what Return does in it
  cancel,
  pick,
  raise,
  scrollToVisible,
};

// A role or an action: one of its list, or one outside it by the
// platform's own name. That name is a toolkit's words ("tree item",
// "expand or contract"), or, from a desktop whose vocabulary is already
// the host's (the scripted desktop's scenes), a name as the host writes it
// ("AXSheet"). Two values are the same when kind and name are.
template <class Kind>
struct AxWord {
  Kind kind = Kind::other;
  std::string other;  // kind other only; empty for a kind of the list

  AxWord() = default;
  AxWord(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor): a kind is such a value
  static AxWord named(std::string name) {
    AxWord w;
    w.other = std::move(name);
    return w;
  }

  bool operator==(const AxWord&) const = default;
  auto operator<=>(const AxWord&) const = default;
  friend bool operator==(const AxWord& w, Kind k) { return w.kind == k; }
};

using AxRole = AxWord<AxRoleKind>;
using AxAction = AxWord<AxActionKind>;

// The roles by their short names (AxRoles::button), the actions likewise.
namespace AxRoles {
using enum AxRoleKind;
}  // namespace AxRoles
namespace AxActions {
using enum AxActionKind;
}  // namespace AxActions

}  // namespace tessel::platform
