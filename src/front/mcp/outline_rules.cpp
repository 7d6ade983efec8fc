// The outline's rules about nodes, and its single lines: a node's line,
// the heading, the line where a read stopped.

#include "front/mcp/outline_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "core/ax.h"
#include "front/mcp/outline.h"

namespace tessel {
namespace outline_rules {

void appendQuoted(std::string& out, std::string_view raw, std::size_t limit) {
  std::string text = sanitizedUtf8(raw);
  out += '"';
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && ++characters > limit) {
      out += "…";
      break;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
  }
  out += '"';
}

bool isNumber(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digits = true;
    } else if (text[i] == '.' && !point && digits) {
      point = true;
    } else {
      return false;
    }
  }
  return digits && text.back() != '.';
}

void appendNumber(std::string& out, double v) {
  char buf[32];
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  }
  out += buf;
}

std::size_t characterCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last `characters` characters of text, on a character boundary.
std::string_view lastCharacters(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++seen == characters) return text.substr(i);
  }
  return text;
}

bool in(std::string_view role, std::initializer_list<std::string_view> roles) {
  for (auto r : roles)
    if (r == role) return true;
  return false;
}

// Whether clicking the node does something of its own: Chromium lets most
// of a page's nodes click the element that holds them.
// GTK 4 also lists a widget's own commands ("clipboard.copy"), which no
// click runs.
bool isClick(std::string_view action) {
  return action != "clickAncestor" && action.find('.') == std::string_view::npos;
}

bool acts(const AxNode& node) {
  for (const auto& a : node.actions)
    if (isClick(a)) return true;
  return false;
}

// A static text inside a node that does no more than the node does (a
// browser lets every node of a page be clicked): its text is all it adds.
bool mereText(const AxNode& holder, const AxNode& child) {
  if (child.role != "staticText" || !child.label || child.focused) return false;
  for (const auto& a : child.actions)
    if (isClick(a) && std::find(holder.actions.begin(), holder.actions.end(), a) == holder.actions.end()) return false;
  // A browser's label holds its text again as a text of its own.
  for (const auto& c : child.children)
    if (c.label != child.label || !mereText(child, c)) return false;
  return true;
}

bool saysNothing(const AxNode& node) {
  return !Outline::nameOf(node) && !node.value && !node.text && !acts(node) && !node.focused &&
         !node.childrenOnScreenOnly;
}

// A container that says nothing by itself: its children take its place.
bool folds(const AxNode& node) { return !node.children.empty() && saysNothing(node); }

// Separators and empty fillers, empty menus and sections: nothing to
// read, nothing to act on. (An empty field, button or image still says
// something by being there.)
bool isNoise(const AxNode& node) {
  return node.children.empty() && !node.truncated && saysNothing(node) &&
         in(node.role, {"splitter", "separator", "group", "filler", "unknown", "menu", "landmark", "section", "panel",
                        "paragraph", "internalFrame", "layoutArea", "layoutItem", "genericElement", "widget"});
}

// Entries of a list, a table or a menu.
bool isEntry(std::string_view role) {
  return in(role, {"row", "cell", "listItem", "menuItem", "option", "treeItem", "outlineRow"});
}

bool isCell(std::string_view role) {
  return in(role, {"cell", "tableCell", "gridCell", "rowHeader", "tableRowHeader"});
}
bool isColumnHeader(std::string_view role) { return in(role, {"columnHeader", "tableColumnHeader"}); }
// Holders of options a person opens to choose from.
bool holdsOptions(std::string_view role) { return in(role, {"comboBox", "popUpButton", "menuButton"}); }
bool holdsItems(std::string_view role) { return in(role, {"menu", "menuItem", "menuBarItem"}); }
bool isOption(std::string_view role) {
  return in(role, {"menuItem", "menu", "row", "cell", "option", "listItem", "radioButton", "checkBox", "button",
                   "staticText"});
}

bool holdsFocus(const AxNode& node) {
  if (node.focused) return true;
  for (const auto& c : node.children)
    if (holdsFocus(c)) return true;
  return false;
}

// The text of a plain cell: its name, value or shown text, else the texts
// of the static texts in it.
std::string cellText(const AxNode& cell) {
  if (const auto& name = Outline::nameOf(cell)) return *name;
  if (cell.value) return *cell.value;
  if (cell.text) return *cell.text;
  std::string out;
  for (const auto& c : cell.children) {
    if (!c.showing) continue;
    if (const auto& name = Outline::nameOf(c)) out += (out.empty() ? "" : " ") + *name;
  }
  return out;
}

}  // namespace outline_rules

using namespace outline_rules;

bool Outline::isClassName(std::string_view label) {
  std::string_view rest;
  for (std::string_view prefix : {"Gtk", "Adw", "Gdk", "Vte"})
    if (label.substr(0, prefix.size()) == prefix) rest = label.substr(prefix.size());
  if (rest.empty() || rest[0] < 'A' || rest[0] > 'Z') return false;
  for (char c : rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string Outline::lineOf(const AxNode& node, bool full) {
  std::string line = node.role.empty() ? "unknown" : node.role;
  const auto& name = nameOf(node);
  if (name) {
    line += ' ';
    appendQuoted(line, *name);
  }
  // Placeholders of embedded elements say nothing (each is a node).
  std::optional<std::string> value = node.value;
  if (value && value->find("\uFFFC") != std::string::npos) value = Ax::shownText(*value);
  // A check box's or radio button's value is a state: said as a word.
  const bool toggle =
      (node.role == "checkBox" || node.role == "radioButton") && (value == "0" || value == "1" || value == "2");
  if (value && value != name && !toggle) {
    line += " = ";
    if (isNumber(*value)) {
      line += *value;
    } else {
      appendQuoted(line, *value);
    }
  }
  line += " [ref=" + node.ref + "]";
  if (name && name == node.name && node.nameFrom == NameSource::inferred) line += " (name inferred)";
  if (toggle && value == "1") line += " checked";
  if (toggle && value == "2") line += " mixed";
  if (node.focused) line += " focused";
  if (!node.enabled) line += " disabled";
  if (node.childrenNotOnScreen) {
    line += " (only the children on screen are listed: " + std::to_string(*node.childrenNotOnScreen) +
            " more are not; scroll to bring them into view)";
  } else if (node.childrenOnScreenOnly) {
    line += " (children made on demand: only those on screen are listed)";
  }
  if (full && !node.showing) line += " (not on screen)";
  if (full && node.frame) {
    line += " [frame=";
    appendNumber(line, node.frame->x);
    line += ',';
    appendNumber(line, node.frame->y);
    line += ',';
    appendNumber(line, node.frame->width);
    line += ',';
    appendNumber(line, node.frame->height);
    line += ']';
  }
  if (node.text) {
    const std::size_t all = node.textLength ? static_cast<std::size_t>(*node.textLength) : characterCount(*node.text);
    line += ": ";
    if (node.role == "terminal") {
      std::string_view tail = lastCharacters(*node.text, kTerminalCharacters);
      std::string quoted;
      appendQuoted(quoted, tail, kTerminalCharacters);
      if (tail.size() < node.text->size() || all > characterCount(*node.text)) quoted.insert(1, "…");
      line += quoted;
    } else {
      appendQuoted(line, *node.text, kShownTextCharacters);
    }
    if (all > kShownTextCharacters && node.role != "terminal") line += " (" + std::to_string(all) + " characters)";
  }
  return line;
}

std::string Outline::heading(std::optional<std::string_view> appName, Pid pid, std::int64_t generation) {
  std::string h = "app ";
  if (appName) {
    appendQuoted(h, *appName);
    h += ' ';
  }
  h += "(pid " + std::to_string(pid) + "), generation " + std::to_string(generation);
  return h;
}

std::string Outline::cutLineOf(const AxNode& node) {
  std::string line = "… ";
  if (node.childrenNotRead) line += std::to_string(*node.childrenNotRead) + " ";
  if (!node.children.empty()) line += "more ";
  line += node.childrenNotRead == 1 ? "child" : "children";
  return line + " not read: snapshot with ref=" + node.ref + " to read them";
}

}  // namespace tessel
