#pragma once
// How AT-SPI2's vocabulary reads in the seam's words: roles, actions and
// events become the seam's ("push button" is a button, "click" a press, a
// name change titleChanged), so an agent sees one vocabulary everywhere.

#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace tessel::atspi {

// The role an element reports, from its AT-SPI role name (GetRoleName).
// Names outside the table are roles outside the seam's list, by that name.
platform::AxRole roleFor(std::string_view roleName);

// Roles whose value is their text, their number or their checked state.
bool isTextRole(const platform::AxRole& role);
bool isToggleRole(const platform::AxRole& role);
// AT-SPI role names of elements that a toolkit may draw on a surface of
// their own inside a window (popovers, menus, tooltips).
bool isPopupRole(std::string_view roleName);

// The action an element offers, from an AT-SPI action name. A name
// outside the table that spells one of the seam's actions, in words or in
// camel case (Qt's "Press", "ShowMenu"), is that action; any other is an
// action outside the seam's list, by that name.
platform::AxAction actionFor(std::string_view actionName);

// The notification an AT-SPI event counts as, or nothing for events the
// watcher does not count. `interface` is the event's D-Bus interface
// ("org.a11y.atspi.Event.Object"), `member` its signal name
// ("PropertyChange"), `detail` its first argument ("accessible-name").
std::optional<platform::AxNotification> notificationFor(std::string_view interface, std::string_view member,
                                                        std::string_view detail, int detail1);

// AT-SPI state bits (the index in GetState's two 32-bit words).
namespace State {
inline constexpr int active = 1;
inline constexpr int checked = 4;
inline constexpr int editable = 7;
inline constexpr int enabled = 8;
inline constexpr int focusable = 11;
inline constexpr int focused = 12;
inline constexpr int multiLine = 17;
inline constexpr int multiSelectable = 18;
inline constexpr int pressed = 20;
inline constexpr int selectable = 22;
inline constexpr int selected = 23;
inline constexpr int sensitive = 24;
inline constexpr int showing = 25;
inline constexpr int singleLine = 26;
inline constexpr int vertical = 29;
inline constexpr int visible = 30;
// A container whose children are made when asked for (a spreadsheet's
// cells, a huge table's rows): listing them all would make them all.
inline constexpr int managesDescendants = 31;
}  // namespace State

}  // namespace tessel::atspi
