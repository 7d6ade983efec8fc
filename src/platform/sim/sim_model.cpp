/*
 * Builds and queries the live element tree of the scripted desktop, and takes no lock itself. Each
 * scene element becomes a shared SimNode tree whose children are owned by their parent and whose
 * parent links are weak. Element handles wrap a node, an application pid or the system-wide
 * element in a SimElement, and equality and hashing follow that identity. Tree walks find a node
 * by id, the first focused node, a node's window and the deepest node under a point. The text
 * helpers read and replace an editable node's selection in UTF-16 units of its value.
 */
#include "platform/sim/sim_model.h"

#include <algorithm>
#include <functional>

#include "base/utf8.h"

namespace tessel::sim {

bool SimElement::equals(const platform::AxElementImpl& other) const {
  // The cast assumes both handles come from this desktop. Node handles compare by node identity,
  // so two handles made separately from the same node are equal.
  auto& o = static_cast<const SimElement&>(other);
  if (kind != o.kind) return false;
  if (kind == Kind::node) return node == o.node;
  // Application and system-wide handles are equal when their kind and pid match. System-wide
  // handles always carry pid 0, so any two of them are equal.
  return pid == o.pid;
}

std::size_t SimElement::hash() const {
  // Hashes the node pointer, the same identity that equals compares, so equal node handles hash
  // alike.
  if (kind == Kind::node) return std::hash<const void*>{}(node.get());
  // The kind is mixed in so that an application handle and a system-wide handle with the same pid
  // can still hash apart.
  return std::hash<int>{}(static_cast<int>(kind)) * 31 + std::hash<Pid>{}(pid);
}

const SimElement& simElement(const platform::AxElement& element) {
  return static_cast<const SimElement&>(*element.impl());
}

platform::AxElement elementOf(const std::shared_ptr<SimNode>& node) {
  // The handle shares ownership of the node, so the node outlives its removal from the tree for as
  // long as the handle exists.
  return platform::AxElement(std::make_shared<SimElement>(SimElement::Kind::node, node->pid, node));
}

platform::AxElement appElementOf(Pid pid) {
  return platform::AxElement(std::make_shared<SimElement>(SimElement::Kind::application, pid, nullptr));
}

platform::AxElement systemWideElementOf() {
  return platform::AxElement(std::make_shared<SimElement>(SimElement::Kind::systemWide, 0, nullptr));
}

// The per-node action count is not copied, so it starts empty. isWindow is left false, and the
// caller marks windows.
std::shared_ptr<SimNode> buildNode(const SceneElement& e, Pid pid, const std::shared_ptr<SimNode>& parent) {
  auto n = std::make_shared<SimNode>();
  n->pid = pid;
  n->id = e.id;
  n->attributes = e.attributes;
  n->actions = e.actions;
  n->labelledBy = e.labelledBy;
  n->settable = e.settable;
  n->failing = e.failing;
  n->batch = e.batch;
  n->actionErrors = e.actionErrors;
  n->ignoredWrites = e.ignoredWrites;
  n->onPress = e.onPress;
  n->onShowMenu = e.onShowMenu;
  n->onConfirm = e.onConfirm;
  n->maxLength = e.maxLength;
  n->focusSelectsAll = e.focusSelectsAll;
  n->insertionKeepsCaret = e.insertionKeepsCaret;
  n->pixels = e.pixels;
  n->onScreen = e.onScreen;
  n->parent = parent;
  // Each child is built with n as its parent. The link back is weak, so parent and child form no
  // ownership cycle.
  for (const auto& c : e.children) n->children.push_back(buildNode(c, pid, n));
  return n;
}

// The counter is passed by reference and shared across applications, so window numbers never
// repeat. Example: with the counter at 5 and two windows, they get 5 and 6 and the counter ends at
// 7.
std::unique_ptr<LiveApp> makeLiveApp(const SceneApplication& a, double startTime, std::uint32_t& nextWindowNumber) {
  auto app = std::make_unique<LiveApp>();
  app->scene = a;
  app->startTime = startTime;
  for (const auto& w : a.windows) {
    auto node = buildNode(w, a.pid, nullptr);
    node->isWindow = true;
    node->windowNumber = nextWindowNumber++;
    app->windows.push_back(node);
  }
  return app;
}

void killTree(const std::shared_ptr<SimNode>& n) {
  // Nodes are only marked, never removed, so handles that still hold them can report the node as
  // dead.
  n->destroyed = true;
  for (auto& c : n->children) killTree(c);
}

std::shared_ptr<SimNode> nodeWithId(const std::vector<std::shared_ptr<SimNode>>& nodes, const std::string& id) {
  for (const auto& n : nodes) {
    // A destroyed node is skipped along with its whole subtree. The search is depth-first in child
    // order, so the first match wins.
    if (n->destroyed) continue;
    if (n->id == id) return n;
    if (auto found = nodeWithId(n->children, id)) return found;
  }
  return nullptr;
}

// Unlike nodeWithId, this walk does not skip destroyed nodes. A focused attribute that is not a
// bool counts as not focused.
std::shared_ptr<SimNode> firstFocused(const std::vector<std::shared_ptr<SimNode>>& nodes) {
  for (const auto& n : nodes) {
    auto it = n->attributes.find(platform::AxAttribute::focused);
    if (it != n->attributes.end()) {
      if (auto* b = std::get_if<bool>(&it->second); b && *b) return n;
    }
    if (auto f = firstFocused(n->children)) return f;
  }
  return nullptr;
}

std::shared_ptr<SimNode> windowOf(std::shared_ptr<SimNode> n) {
  while (n && !n->isWindow) n = n->parent.lock();
  return n;
}

std::optional<platform::PointRect> frameOf(const SimNode& n) {
  auto p = n.attributes.find(platform::AxAttribute::position);
  auto s = n.attributes.find(platform::AxAttribute::size);
  // Both attributes must be present and of the point and size types; otherwise there is no frame.
  if (p == n.attributes.end() || s == n.attributes.end()) return std::nullopt;
  auto* pt = std::get_if<platform::AxPoint>(&p->second);
  auto* sz = std::get_if<platform::AxSize>(&s->second);
  if (!pt || !sz) return std::nullopt;
  return platform::PointRect{pt->x, pt->y, sz->width, sz->height};
}

namespace {
bool containsPoint(const SimNode& n, double x, double y) {
  auto f = frameOf(n);
  // The rectangle is half-open. Example: with x 10 and width 20, x 29.9 is inside but x 30 is not,
  // so touching frames never both contain a point.
  return f && x >= f->x && x < f->x + f->width && y >= f->y && y < f->y + f->height;
}
}  // namespace

std::shared_ptr<SimNode> hitTestUnder(const std::shared_ptr<SimNode>& n, double x, double y) {
  // Children are tested only inside their parent's frame, so any part of a child that sticks out
  // of its parent is never hit.
  if (n->destroyed || !containsPoint(*n, x, y)) return nullptr;
  // Siblings are tried from last to first, so the one drawn on top wins where they overlap.
  for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
    if (auto hit = hitTestUnder(*it, x, y)) return hit;
  return n;
}

bool isEditableText(const SimNode& n) { return n.settable.count(platform::AxAttribute::value) > 0; }

std::string textOf(const SimNode& n) {
  auto it = n.attributes.find(platform::AxAttribute::value);
  const auto* text = it == n.attributes.end() ? nullptr : std::get_if<std::string>(&it->second);
  // A missing value, or one that is not a string, reads as empty text.
  return text ? *text : std::string();
}

platform::AxRange selectionOf(const SimNode& n) {
  auto length = static_cast<std::int64_t>(utf16Length(textOf(n)));
  auto it = n.attributes.find(platform::AxAttribute::selectedTextRange);
  const auto* r = it == n.attributes.end() ? nullptr : std::get_if<platform::AxRange>(&it->second);
  // With no usable range, the caret sits at the end of the text.
  if (!r) return platform::AxRange{length, 0};
  // Clamps a stale range to the current text. Example: text "abc" with range {5, 2} becomes {3,
  // 0}.
  auto location = std::clamp<std::int64_t>(r->location, 0, length);
  return platform::AxRange{location, std::clamp<std::int64_t>(r->length, 0, length - location)};
}

void replaceSelection(SimNode& n, std::string_view text) {
  // Works in UTF-16 so that the selection's offsets index the text directly.
  std::u16string value = utf16FromUtf8(textOf(n)), typed = utf16FromUtf8(text);
  auto range = selectionOf(n);
  auto location = static_cast<std::size_t>(range.location), length = static_cast<std::size_t>(range.length);
  if (n.maxLength) {
    // kept is the text left outside the selection, and room is what maxLength still allows.
    // Example: 8 units with 2 selected and maxLength 10 gives kept 6 and room 4, so typing 6 units
    // keeps only the first 4.
    std::size_t kept = value.size() - length;
    std::size_t room = *n.maxLength > kept ? *n.maxLength - kept : 0;
    if (typed.size() > room) typed.resize(room);
  }
  value.replace(location, length, typed);
  n.attributes[platform::AxAttribute::value] = utf8FromUtf16(value);
  // The selection collapses to a caret just after the inserted text, counting only the part that
  // was kept.
  n.attributes[platform::AxAttribute::selectedTextRange] =
      platform::AxRange{static_cast<std::int64_t>(location + typed.size()), 0};
}

}  // namespace tessel::sim
