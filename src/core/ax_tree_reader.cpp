#include "core/ax_tree_reader.h"

#include <algorithm>

#include "base/log.h"
#include "core/ax.h"

namespace tessel {
namespace {

const std::vector<std::string>& batchedAttributes() {
  static const std::vector<std::string> names = {"AXRole",    "AXTitle",   "AXDescription",
                                                 "AXValue",   "AXEnabled", "AXFocused",
                                                 "AXPosition", "AXSize"};
  return names;
}

// The platform's code for a read that failed, if the value is one.
std::optional<platform::AxError> errorIn(const platform::AxResult<platform::AxValue>& r) {
  if (!r.ok()) return r.error();
  if (const auto* e = std::get_if<platform::AxErrorValue>(&r.value())) return e->code;
  return std::nullopt;
}

bool booleanOr(const AttributeMap& map, std::string_view name, bool fallback) {
  auto it = map.find(name);
  if (it == map.end()) return fallback;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return fallback;
}

}  // namespace

int AxTreeReader::clampDepth(std::optional<std::int64_t> maxDepth) {
  if (!maxDepth) return kDefaultDepth;
  return static_cast<int>(std::clamp<std::int64_t>(*maxDepth, kMinDepth, kMaxDepth));
}

std::vector<platform::AxElement> AxTreeReader::roots(platform::Accessibility& ax,
                                                     const platform::AxElement& app) {
  auto windows = Ax::elements(ax, app, "AXWindows");
  if (windows.empty()) return {app};
  return windows;
}

AxTreeReader::Reading AxTreeReader::read(platform::Platform& platform, Pid pid,
                                         std::optional<std::int64_t> maxDepth, RefTable& refTable,
                                         const Cancellation::Token& cancellation) {
  auto& ax = platform.accessibility();
  if (!ax.isProcessTrusted()) throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
  platform::AxElement app = Ax::application(ax, pid);
  auto probe = ax.copyAttributeValue(app, "AXRole");
  if (!probe.ok())
    throw helperError(probe.error(), "reading the accessibility tree of pid " + std::to_string(pid));

  Reading reading;
  reading.generation = refTable.beginGeneration(pid);
  AxTreeReader reader(ax, refTable, Geometry::displays(platform.windowServer()), cancellation);
  int depth = clampDepth(maxDepth);
  for (const auto& root : roots(ax, app)) {
    cancellation.check();
    if (auto n = reader.node(root, pid, depth)) reading.nodes.push_back(std::move(*n));
  }
  // Elements that vanished are the interface changing under the read,
  // unless the application itself went with them.
  if (reader.vanished_) reader.requireAnswering(app, pid);
  refTable.completeWalk(pid);
  if (reader.truncated_) {
    Log::warn("axTree for pid " + std::to_string(pid) + " truncated at " +
              std::to_string(kNodeLimit) + " nodes");
  }
  if (Log::debugEnabled()) {
    Log::debug("axTree pid " + std::to_string(pid) + " generation " +
               std::to_string(reading.generation) + " emitted " + std::to_string(reader.emitted_) +
               " nodes");
  }
  return reading;
}

std::optional<AxNode> AxTreeReader::node(const platform::AxElement& element, Pid pid,
                                         int remainingDepth) {
  if (emitted_ >= kNodeLimit) {
    truncated_ = true;
    return std::nullopt;
  }
  cancellation_.check();
  AttributeMap attributes = Ax::copyMultiple(ax_, element, batchedAttributes());
  auto role = Ax::string(attributes, "AXRole");
  if (!role) {
    auto it = attributes.find("AXRole");
    noteFailure(it != attributes.end() ? errorIn(platform::AxResult<platform::AxValue>(it->second))
                                       : errorIn(ax_.copyAttributeValue(element, "AXRole")),
                pid);
    return std::nullopt;
  }
  ++emitted_;

  auto rawActions = Ax::actions(ax_, element);
  auto label = Ax::label(attributes, *role);

  AxNode out;
  out.ref = refTable_.mint(element, pid, *role, label, rawActions);
  out.role = Ax::normalizeName(*role);
  out.label = std::move(label);
  out.value = Ax::string(attributes, "AXValue");
  out.enabled = booleanOr(attributes, "AXEnabled", true);
  out.focused = booleanOr(attributes, "AXFocused", false);
  if (auto frame = Ax::rect(attributes)) out.frame = Geometry::physicalRect(*frame, displays_);
  out.actions.reserve(rawActions.size());
  for (const auto& a : rawActions) out.actions.push_back(Ax::normalizeName(a));

  if (remainingDepth >= 2) {
    auto kids = ax_.copyAttributeValue(element, "AXChildren");
    if (const auto* list = kids.ok() ? std::get_if<std::vector<platform::AxElement>>(&kids.value()) : nullptr) {
      for (const auto& child : *list) {
        if (auto c = node(child, pid, remainingDepth - 1)) out.children.push_back(std::move(*c));
      }
    } else {
      noteFailure(errorIn(kids), pid);
    }
  }
  return out;
}

void AxTreeReader::noteFailure(std::optional<platform::AxError> error, Pid pid) {
  namespace E = platform::AxErrors;
  if (Log::debugEnabled() && error)
    Log::debug("axTree pid " + std::to_string(pid) + ": an element read failed with " + std::to_string(*error));
  if (error == E::invalidUIElement) vanished_ = true;
  // An element that did not answer in time leaves a hole the agent cannot
  // see: the read fails rather than answer a tree cut short.
  if (error == E::cannotComplete) requireAnswering(Ax::application(ax_, pid), pid, true);
}

void AxTreeReader::requireAnswering(const platform::AxElement& app, Pid pid, bool timedOut) {
  namespace E = platform::AxErrors;
  auto probe = ax_.copyAttributeValue(app, "AXRole");
  auto error = errorIn(probe);
  if (error == E::invalidUIElement) {
    throw HelperError(ErrorCode::targetNotFound,
                      "the application with pid " + std::to_string(pid) + " quit during the accessibility read", false);
  }
  if (timedOut || error == E::cannotComplete) {
    throw HelperError(ErrorCode::timeout,
                      "the application with pid " + std::to_string(pid) +
                          " stopped answering during the accessibility read",
                      true);
  }
}

AxTreeReader::Count AxTreeReader::shallowCount(platform::Accessibility& ax, Pid pid, int maxDepth,
                                               std::int64_t limit) {
  platform::AxElement app = Ax::application(ax, pid);
  auto rootList = roots(ax, app);
  Count count;
  count.roots = static_cast<std::int64_t>(rootList.size());
  for (const auto& root : rootList) {
    if (count.nodes >= limit) break;
    // A platform that counts a subtree in one step spares a call per element.
    if (auto n = ax.countSubtree(root, maxDepth, limit - count.nodes)) {
      count.nodes += std::clamp<std::int64_t>(*n, 0, limit - count.nodes);
      continue;
    }
    // An explicit stack keeps the pre-order of a recursive visit.
    std::vector<std::pair<platform::AxElement, int>> stack;
    stack.emplace_back(root, maxDepth);
    while (!stack.empty()) {
      if (count.nodes >= limit) break;
      auto [element, depth] = std::move(stack.back());
      stack.pop_back();
      ++count.nodes;
      if (depth <= 1) continue;
      auto kids = Ax::children(ax, element);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth - 1);
    }
  }
  return count;
}

}  // namespace tessel
