#include "core/outline.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "base/utf8.h"

namespace tessel {
namespace {

// Texts longer than this are cut on a character boundary and end in "…":
// a document's whole text in an outline line costs the model more than it
// tells it; the structured nodes still carry all of it.
constexpr std::size_t kTextCharacters = 200;

void appendQuoted(std::string& out, std::string_view raw) {
  std::string text = sanitizedUtf8(raw);
  out += '"';
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && ++characters > kTextCharacters) {
      out += "…";
      break;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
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

// A container that says nothing by itself: its children take its place.
bool folds(const AxNode& node) {
  return !node.children.empty() && !node.label && !node.value && node.actions.empty() && !node.focused &&
         !node.childrenOnScreenOnly;
}

std::int64_t linesUnder(const AxNode& node, bool full) {
  std::int64_t n = full || !folds(node) ? 1 : 0;
  for (const auto& c : node.children) n += linesUnder(c, full);
  return n;
}

}  // namespace

std::string Outline::lineOf(const AxNode& node, bool full) {
  std::string line = node.role.empty() ? "unknown" : node.role;
  if (node.label) {
    line += ' ';
    appendQuoted(line, *node.label);
  }
  if (node.value && node.value != node.label) {
    line += " = ";
    if (isNumber(*node.value)) {
      line += *node.value;
    } else {
      appendQuoted(line, *node.value);
    }
  }
  line += " [ref=" + node.ref + "]";
  if (node.focused) line += " focused";
  if (!node.enabled) line += " disabled";
  if (node.childrenOnScreenOnly) line += " (children made on demand: only those on screen are listed)";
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

void Outline::add(const AxNode& node, int depth, const Options& options) {
  bool shown = options.full || !folds(node);
  if (shown) {
    if (options.maxNodes && nodeLines_ >= *options.maxNodes) {
      omitted_ += linesUnder(node, options.full);
      return;
    }
    lines_.push_back(Line{node.ref, depth, lineOf(node, options.full)});
    ++nodeLines_;
  }
  const int inside = shown ? depth + 1 : depth;
  for (const auto& child : node.children) add(child, inside, options);
  // Where the read stopped, under the node it stopped at (keyed apart from
  // the node's own line for changes).
  if (node.truncated) lines_.push_back(Line{node.ref + "…", inside, cutLineOf(node)});
}

Outline Outline::of(const std::vector<AxNode>& nodes, const Options& options) {
  Outline o;
  for (const auto& n : nodes) o.add(n, 0, options);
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
