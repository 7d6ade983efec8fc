#include "front/mcp/outline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "base/utf8.h"
#include "core/ax.h"
#include "front/mcp/outline_rules.h"

namespace tessel {

using namespace outline_rules;

// Lays out the outline: every node as read with `full`, else what a
// person sees (see the header).
class OutlineBuilder {
 public:
  OutlineBuilder(Outline& out, const Outline::Options& options) : out_(out), options_(options) {}

  void root(const AxNode& node) {
    if (options_.full) {
      fullNode(node, 0);
      return;
    }
    // A window that reads as hidden as a whole is one whose toolkit does
    // not say what is on screen (or one minimized): all of it is shown.
    everything_ = !node.showing;
    // A top-level is a window (or the application): always a line, named
    // or not.
    emitNode(node, 0);
  }

  // Keeps the first maxNodes node lines; the other lines after them go.
  void limit() {
    if (!options_.maxNodes) return;
    std::vector<Outline::Line> kept;
    std::int64_t nodes = 0;
    for (std::size_t i = 0; i < out_.lines_.size(); ++i) {
      if (nodes >= *options_.maxNodes) {
        if (isNodeLine_[i]) ++out_.omitted_;
        continue;
      }
      if (isNodeLine_[i]) ++nodes;
      kept.push_back(std::move(out_.lines_[i]));
    }
    out_.lines_ = std::move(kept);
  }

 private:
  // A node's line, or its children's in its place.
  struct Item {
    const AxNode* node = nullptr;
    const AxNode* parent = nullptr;
    bool cut = false;  // the line saying where a folded node's read stopped
  };

  void add(std::string ref, int depth, std::string text, bool isNode) {
    out_.lines_.push_back(Outline::Line{std::move(ref), depth, std::move(text)});
    isNodeLine_.push_back(isNode);
  }

  void fullNode(const AxNode& node, int depth) {
    add(node.ref, depth, Outline::lineOf(node, true), true);
    for (const auto& child : node.children) fullNode(child, depth + 1);
    if (node.truncated) add(node.ref + "…", depth + 1, Outline::cutLineOf(node), false);
  }

  bool shown(const AxNode& node) const { return everything_ || node.showing || holdsFocus(node); }

  // The items that take the place of a node's children: shown ones, folded
  // containers replaced by theirs; hidden ones go to `hidden`.
  void gather(const AxNode& parent, std::vector<Item>& items, std::vector<const AxNode*>& hidden,
              const std::vector<const AxNode*>& skip = {}) const {
    for (const auto& c : parent.children) {
      if (std::find(skip.begin(), skip.end(), &c) != skip.end()) {
        continue;
      } else if (!shown(c)) {
        hidden.push_back(&c);
      } else if (isNoise(c)) {
        continue;
      } else if ((folds(c) && c.role != "row") || wraps(c)) {
        gather(c, items, hidden);
        if (c.truncated) items.push_back(Item{&c, &parent, true});
      } else {
        items.push_back(Item{&c, &parent, false});
      }
    }
  }

  // A node that does nothing but hold one of its kind of the same name (a
  // GTK 4 menu button around its button): the inner one stands for it.
  bool wraps(const AxNode& node) const {
    if (acts(node) || node.focused || node.value || node.text || node.truncated) return false;
    const AxNode* only = nullptr;
    for (const auto& c : node.children) {
      if (!shown(c)) continue;
      if (only) return false;
      only = &c;
    }
    return only && only->role == node.role && Outline::nameOf(*only) && Outline::nameOf(*only) == Outline::nameOf(node);
  }

  // The names of the options in hidden subtrees, in reading order.
  static void optionNames(const AxNode& node, std::vector<std::string>& names) {
    const auto& name = Outline::nameOf(node);
    if (name && isOption(node.role)) {
      names.push_back(*name);
      return;
    }
    for (const auto& c : node.children) optionNames(c, names);
  }

  static std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kMostOptionNames; ++i) {
      if (i > 0) out += ", ";
      if (names[i].find(',') != std::string::npos || names[i].empty()) {
        appendQuoted(out, names[i]);
      } else {
        std::string one;
        appendQuoted(one, names[i]);
        out += one.substr(1, one.size() - 2);
      }
    }
    if (names.size() > kMostOptionNames) out += ", … (" + std::to_string(names.size() - kMostOptionNames) + " more)";
    return out;
  }

  // Whether a child of a combo box is its list of options, closed: it or
  // some option in it is not on screen.
  bool closedOptions(const AxNode& child) const {
    if (in(child.role, {"textField", "textArea", "button"})) return false;
    if (!shown(child)) return true;
    std::vector<const AxNode*> stack{&child};
    while (!stack.empty()) {
      const AxNode* n = stack.back();
      stack.pop_back();
      if (!shown(*n)) return true;
      for (const auto& c : n->children) stack.push_back(&c);
    }
    return false;
  }

  void emitNode(const AxNode& node, int depth) {
    std::string line = Outline::lineOf(node, false);
    std::vector<Item> items;
    std::vector<const AxNode*> hidden;
    std::vector<std::string> options;
    std::vector<const AxNode*> closed;
    if (holdsOptions(node.role)) {
      // A closed list of options is one line: the names to choose from.
      for (const auto& c : node.children) {
        if (closedOptions(c)) {
          optionNames(c, options);
          closed.push_back(&c);
        }
      }
    }
    gather(node, items, hidden, closed);
    dropCaptions(items);
    dropEchoes(node, items);
    bool menuTitle = holdsItems(node.role) && items.empty() && !hidden.empty();
    if (menuTitle)
      for (const auto* h : hidden) optionNames(*h, options);
    // What has a place but is not on screen (scrolled away, a page not
    // selected, a background tab) is said; a closed popover or menu has
    // none and is not: a person does not see it either until it opens.
    // (A list's entries scrolled away are counted, placed or not: GTK 3
    // gives them none.)
    auto placed = std::count_if(hidden.begin(), hidden.end(), [](const AxNode* h) {
      return (h->frame && h->frame->width > 0 && h->frame->height > 0) || isEntry(h->role);
    });
    const bool page = in(node.role, {"radioButton", "tab", "pageTab"});
    if (!options.empty()) {
      line += (menuTitle ? " items: " : " options: ") + listed(options);
    } else if (!hidden.empty() && items.empty() && !menuTitle && (page || placed > 0)) {
      line += " (not shown)";
    }
    add(node.ref, depth, std::move(line), true);
    emitItems(items, depth + 1);
    if (node.truncated) add(node.ref + "…", depth + 1, Outline::cutLineOf(node), false);
    if (placed > 0 && !items.empty() && !menuTitle) {
      add(node.ref + "…hidden", depth + 1,
          "… " + std::to_string(placed) +
              " more not on screen (hidden, or scrolled out of view): snapshot with "
              "full: true to list them",
          false);
    }
  }

  // A caption whose text names a control beside it says it twice: the
  // control's line carries it.
  static void dropCaptions(std::vector<Item>& items) {
    // The controls named by a caption: by their label here, or by the
    // toolkit itself (Qt names a field after its buddy label, a browser
    // after its <label>).
    std::vector<std::pair<std::string_view, const AxNode*>> given;
    for (const auto& item : items) {
      if (item.cut) continue;
      const AxNode& n = *item.node;
      if (n.name && !n.label)
        given.emplace_back(*n.name, &n);
      else if (n.label && in(n.role, {"textField", "textArea", "secureTextField", "slider", "incrementor"}))
        given.emplace_back(trimmedView(*n.label), &n);
    }
    if (given.empty()) return;
    std::erase_if(items, [&](const Item& item) {
      if (item.cut || item.node->role != "staticText" || !item.node->label) return false;
      for (const auto& [name, control] : given)
        if (name == trimmedView(*item.node->label) && mereText(*control, *item.node)) return true;
      return false;
    });
  }

  // A static text inside an element that says what the element's name
  // says (a button's own caption, a framed group's title) adds nothing.
  static void dropEchoes(const AxNode& holder, std::vector<Item>& items) {
    const auto& name = Outline::nameOf(holder);
    if (!name) return;
    std::erase_if(items, [&](const Item& item) {
      return !item.cut && mereText(holder, *item.node) && trimmedView(*item.node->label) == trimmedView(*name);
    });
  }

  static std::string_view trimmedView(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
      text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }

  // A cell that does something of its own when clicked (a check box in a
  // row); a click on any other cell selects its row, as the row's ref does.
  static bool actsOnItsOwn(const AxNode& cell) {
    return std::find(cell.actions.begin(), cell.actions.end(), "press") != cell.actions.end();
  }

  // A cell as a row line shows it: its text, its ref where it acts on its
  // own (or where the line has no ref of the row's).
  static std::string cellPart(const AxNode& cell, bool ownRef) {
    std::string part;
    appendQuoted(part, cellText(cell));
    // A spreadsheet's cell is named by its address and holds its value.
    if (const auto& name = Outline::nameOf(cell); name && cell.value && !cell.value->empty() && cell.value != name) {
      part += " = ";
      appendQuoted(part, *cell.value);
    }
    if (ownRef) part += " [ref=" + cell.ref + "]";
    if (cell.focused) part += " focused";
    return part;
  }

  // The cell whose ref stands for a row of cells listed without a row: the
  // first with text that does nothing of its own, else the first such.
  static const AxNode* rowCell(const std::vector<const AxNode*>& cells) {
    const AxNode* first = nullptr;
    for (const AxNode* c : cells) {
      if (actsOnItsOwn(*c) || c->actions.empty()) continue;
      if (!cellText(*c).empty()) return c;
      if (!first) first = c;
    }
    return first;
  }

  // A cell whose content is its text: no shown children but static texts.
  bool plainCell(const AxNode& cell) const {
    if (!isCell(cell.role) && !isColumnHeader(cell.role) && cell.role != "staticText") return false;
    if (cell.truncated) return false;
    for (const auto& c : cell.children) {
      if (!shown(c)) continue;
      if (!mereText(cell, c)) return false;
    }
    return true;
  }

  // A row whose cells are all plain.
  bool plainRow(const AxNode& row) const {
    if (row.role != "row" || row.truncated || row.text) return false;
    bool any = false;
    for (const auto& c : row.children) {
      if (!shown(c)) continue;
      if (!plainCell(c)) return false;
      any = true;
    }
    return any;
  }

  void emitRow(const AxNode& row, int depth) {
    std::string line = "row";
    if (const auto& name = Outline::nameOf(row)) {
      line += ' ';
      appendQuoted(line, *name);
    }
    line += " [ref=" + row.ref + "]";
    if (row.focused) line += " focused";
    if (!row.enabled) line += " disabled";
    line += ": ";
    bool first = true;
    for (const auto& c : row.children) {
      if (!shown(c)) continue;
      if (!first) line += " | ";
      first = false;
      line += cellPart(c, actsOnItsOwn(c));
    }
    add(row.ref, depth, std::move(line), true);
  }

  // Entries of a list, alike: same role and shape (the same roles under
  // them, named or not alike). Buttons, links and fields are each a control
  // of their own, however many (a calculator's keys): never cut.
  static bool alike(const AxNode& a, const AxNode& b) {
    if (!isEntry(a.role)) return false;
    if (a.role != b.role || a.children.size() != b.children.size()) return false;
    if (Outline::nameOf(a).has_value() != Outline::nameOf(b).has_value()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i)
      if (a.children[i].role != b.children[i].role) return false;
    return true;
  }

  bool listsAll(const AxNode* parent) const { return parent && parent->ref == options_.listAllUnder; }

  void runLine(const AxNode* parent, const std::string& role, std::size_t left, int depth) {
    std::string what = role.empty() ? "nodes" : role + "s";
    add(parent->ref + "…more", depth,
        "… " + std::to_string(left) + " more " + what + " like these: snapshot with ref=" + parent->ref +
            " to list them all",
        false);
  }

  void emitItems(const std::vector<Item>& items, int depth) {
    std::size_t i = 0;
    while (i < items.size()) {
      const Item& item = items[i];
      const AxNode& n = *item.node;
      if (item.cut) {
        add(n.ref + "…", depth, Outline::cutLineOf(n), false);
        ++i;
        continue;
      }
      // Column headers: one line.
      if (isColumnHeader(n.role) && plainCell(n)) {
        std::size_t j = i;
        std::string line = "header: ";
        while (j < items.size() && !items[j].cut && isColumnHeader(items[j].node->role) && plainCell(*items[j].node)) {
          if (j > i) line += " | ";
          line += cellPart(*items[j].node, !items[j].node->actions.empty());
          ++j;
        }
        add(n.ref + "/header", depth, std::move(line), true);
        i = j;
        continue;
      }
      // Cells listed without rows: grouped in rows by where they are.
      if (isCell(n.role) && n.frame && plainCell(n)) {
        std::size_t j = i;
        std::vector<std::vector<const AxNode*>> rows;
        while (j < items.size() && !items[j].cut && isCell(items[j].node->role) && items[j].node->frame &&
               plainCell(*items[j].node)) {
          const AxNode* c = items[j].node;
          const AxNode* previous = rows.empty() ? nullptr : rows.back().front();
          bool sameRow = previous && std::fabs(previous->frame->y - c->frame->y) < 1 &&
                         std::fabs(previous->frame->height - c->frame->height) < 1;
          if (!sameRow) rows.emplace_back();
          rows.back().push_back(c);
          ++j;
        }
        std::size_t shownRows =
            rows.size() > Outline::kLongestRun && !listsAll(item.parent) ? Outline::kRunShown : rows.size();
        for (std::size_t r = 0; r < shownRows; ++r) {
          const AxNode* stand = rowCell(rows[r]);
          std::string line = "row";
          if (stand) line += " [ref=" + stand->ref + "]";
          line += ": ";
          for (std::size_t k = 0; k < rows[r].size(); ++k) {
            const AxNode* c = rows[r][k];
            if (k > 0) line += " | ";
            line += cellPart(*c, c != stand && (actsOnItsOwn(*c) || (!stand && !c->actions.empty())));
          }
          add(rows[r].front()->ref + "/row", depth, std::move(line), true);
        }
        if (shownRows < rows.size()) runLine(item.parent, "row", rows.size() - shownRows, depth);
        i = j;
        continue;
      }
      // A run of siblings alike.
      std::size_t j = i + 1;
      while (j < items.size() && !items[j].cut && items[j].parent == item.parent && alike(*items[j].node, n)) ++j;
      std::size_t end = j;
      if (j - i > Outline::kLongestRun && !listsAll(item.parent)) end = i + Outline::kRunShown;
      for (std::size_t k = i; k < end; ++k) {
        if (plainRow(*items[k].node)) {
          emitRow(*items[k].node, depth);
        } else {
          emitNode(*items[k].node, depth);
        }
      }
      if (end < j) runLine(item.parent, n.role, j - end, depth);
      i = j;
    }
  }

  Outline& out_;
  const Outline::Options& options_;
  std::vector<bool> isNodeLine_;
  bool everything_ = false;
};

Outline Outline::of(const std::vector<AxNode>& nodes, const Options& options) {
  Outline o;
  OutlineBuilder builder(o, options);
  for (const auto& n : nodes) builder.root(n);
  builder.limit();
  return o;
}

std::string Outline::text(std::string_view heading) const {
  std::string out(heading);
  out += '\n';
  for (const auto& l : lines_) {
    out.append(static_cast<std::size_t>(l.depth) * 2, ' ');
    out += "- ";
    out += l.text;
    out += '\n';
  }
  if (omitted_ > 0) {
    out += "… " + std::to_string(omitted_) + (omitted_ == 1 ? " more node" : " more nodes") +
           " left out by the node limit; ask again with a larger maxNodes to see them\n";
  }
  return out;
}

std::vector<std::string> Outline::changes(const Outline& before, const Outline& now) {
  std::unordered_map<std::string_view, const Line*> old;
  old.reserve(before.lines_.size());
  for (const auto& l : before.lines_) old.emplace(l.ref, &l);
  std::unordered_map<std::string_view, bool> present;
  present.reserve(now.lines_.size());
  std::vector<std::string> out;
  for (const auto& l : now.lines_) {
    present.emplace(l.ref, true);
    auto it = old.find(l.ref);
    if (it == old.end()) {
      out.push_back("+ " + l.text);
    } else if (it->second->text != l.text) {
      out.push_back("~ " + l.text);
    }
  }
  for (const auto& l : before.lines_)
    if (!present.count(l.ref)) out.push_back("- " + l.text);
  return out;
}

}  // namespace tessel
