#pragma once
// What the outline judges of a node and how it writes text: the rules its
// layout (outline.cpp) and its single lines (outline_rules.cpp) share.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace tessel::outline_rules {

// Texts longer than this are cut on a character boundary and end in "…":
// a document's whole text in an outline line costs the model more than it
// tells it; the structured nodes still carry all of it.
inline constexpr std::size_t kTextCharacters = 200;
// Text a node shows through its text interface: the start of a page's or
// a document's text, the end of a terminal's (where new output appears).
inline constexpr std::size_t kShownTextCharacters = 300;
inline constexpr std::size_t kTerminalCharacters = 600;
// Names a closed combo box or menu lists at most.
inline constexpr std::size_t kMostOptionNames = 12;

void appendQuoted(std::string& out, std::string_view raw, std::size_t limit = kTextCharacters);
bool isNumber(std::string_view text);
void appendNumber(std::string& out, double v);
std::size_t characterCount(std::string_view text);
// The last `characters` characters of text, on a character boundary.
std::string_view lastCharacters(std::string_view text, std::size_t characters);
bool in(std::string_view role, std::initializer_list<std::string_view> roles);
// Whether clicking the node does something of its own: Chromium lets most
// of a page's nodes click the element that holds them.
// GTK 4 also lists a widget's own commands ("clipboard.copy"), which no
// click runs.
bool isClick(std::string_view action);
bool acts(const AxNode& node);
// A static text inside a node that does no more than the node does (a
// browser lets every node of a page be clicked): its text is all it adds.
bool mereText(const AxNode& holder, const AxNode& child);
bool saysNothing(const AxNode& node);
// A container that says nothing by itself: its children take its place.
bool folds(const AxNode& node);
// Separators and empty fillers, empty menus and sections: nothing to
// read, nothing to act on. (An empty field, button or image still says
// something by being there.)
bool isNoise(const AxNode& node);
// Entries of a list, a table or a menu.
bool isEntry(std::string_view role);
bool isCell(std::string_view role);
bool isColumnHeader(std::string_view role);
// Holders of options a person opens to choose from.
bool holdsOptions(std::string_view role);
bool holdsItems(std::string_view role);
bool isOption(std::string_view role);
bool holdsFocus(const AxNode& node);
// The text of a plain cell: its name, value or shown text, else the texts
// of the static texts in it.
std::string cellText(const AxNode& cell);

}  // namespace tessel::outline_rules
