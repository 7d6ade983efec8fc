#include "core/ax_tree_reader.h"

#include <algorithm>

#include "base/log.h"
#include "core/ax.h"

namespace tessel {
namespace {

// The platform's code for a read that failed, if the value is one.
std::optional<platform::AxError> errorIn(const platform::AxResult<platform::AxValue>& r) {
  if (!r.ok()) return r.error();
  if (const auto* e = std::get_if<platform::AxErrorValue>(&r.value())) return e->code;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AxTreeReader::emptinessNotice(const std::vector<AxNode>& nodes) {
  if (nodes.size() != 1 || !nodes.front().children.empty() || nodes.front().role != "application") return std::nullopt;
  return std::string(
      "the application exposes no accessibility tree: it has no windows, or it is not on the accessibility bus. "
      "A GTK 2 application needs GTK_MODULES=gail:atk-bridge and a Qt one QT_ACCESSIBILITY=1 when it starts; "
      "Chromium and Electron build their tree once accessibility is forced on (forceElectronAccessibility); "
      "an application without accessibility (a plain X terminal) is driven by points and captures");
}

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
                                         const Cancellation::Token& cancellation,
                                         const std::optional<platform::AxElement>& from) {
  auto& ax = platform.accessibility();
  if (!ax.isProcessTrusted()) throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
  platform::AxElement app = Ax::application(ax, pid);
  auto probe = ax.copyAttributeValue(app, "AXRole");
  if (!probe.ok()) {
    // The application itself gone is no stale ref of the agent's.
    if (probe.error() == platform::AxErrors::invalidUIElement)
      throw HelperError(ErrorCode::targetNotFound, "the application with pid " + std::to_string(pid) + " is not running", false);
    throw helperError(probe.error(), "reading the accessibility tree of pid " + std::to_string(pid));
  }

  Reading reading;
  reading.generation = refTable.beginGeneration(pid);
  AxTreeReader reader(ax, refTable, Geometry::displays(platform.windowServer()));
  cancellation.check();
  platform::AxSubtreeQuery query;
  if (from) {
    query.roots = {*from};
  } else {
    // A window listing that failed is no application without windows: read
    // alone, the application would answer as a tree of one node.
    auto windows = ax.copyAttributeValue(app, "AXWindows");
    if (auto error = errorIn(windows); error && *error != platform::AxErrors::attributeUnsupported &&
                                       *error != platform::AxErrors::noValue) {
      reader.requireAnswering(app, pid, *error == platform::AxErrors::cannotComplete);
      throw helperError(*error, "listing the windows of pid " + std::to_string(pid));
    }
    const auto* listed = windows.ok() ? std::get_if<std::vector<platform::AxElement>>(&windows.value()) : nullptr;
    query.roots = listed && !listed->empty() ? *listed : std::vector<platform::AxElement>{app};
  }
  query.maxDepth = clampDepth(maxDepth);
  query.nodeLimit = kNodeLimit;
  query.cancelled = [&cancellation] { return cancellation.isCancelled(); };
  auto subtree = ax.readSubtree(query);
  if (subtree.cancelled) cancellation.check();
  // An element that did not answer in time leaves a hole the agent cannot
  // see: the read fails rather than answer a tree cut short.
  if (subtree.failure == platform::AxErrors::cannotComplete) reader.requireAnswering(app, pid, true);
  if (subtree.failure != platform::AxErrors::success)
    throw helperError(subtree.failure, "reading the accessibility tree of pid " + std::to_string(pid));
  // Elements that vanished are the interface changing under the read,
  // unless the application itself went with them.
  if (subtree.vanished) reader.requireAnswering(app, pid);
  // The element read from is gone: a stale ref, not an empty part.
  if (from && subtree.nodes.empty()) {
    throw HelperError(ErrorCode::refStale, "the element to read from is no longer in the application; re-read the accessibility tree.");
  }
  reading.nodes = reader.nodes(subtree.nodes, pid, reading.truncated);
  reading.rootsNotRead = subtree.rootsNotRead;
  reading.truncated = reading.truncated || subtree.rootsNotRead > 0;
  // Only a read of the whole tree ages refs: one of part of it saw none
  // of the rest.
  if (!from) refTable.completeWalk(pid);
  if (subtree.truncated) {
    Log::warn("axTree for pid " + std::to_string(pid) + " truncated at " +
              std::to_string(kNodeLimit) + " nodes");
  }
  if (Log::debugEnabled()) {
    Log::debug("axTree pid " + std::to_string(pid) + " generation " +
               std::to_string(reading.generation) + " emitted " + std::to_string(subtree.nodes.size()) +
               " nodes");
  }
  return reading;
}

std::vector<AxNode> AxTreeReader::nodes(const std::vector<platform::AxNodeRecord>& records, Pid pid,
                                        bool& truncated) {
  // Refs are minted in walk order; each node is then moved under its
  // parent from the last record back, so children keep their order.
  std::vector<AxNode> built(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    built[i] = node(records[i], pid);
    truncated = truncated || built[i].truncated;
  }
  std::vector<std::vector<std::size_t>> childrenOf(records.size());
  std::vector<std::size_t> tops;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto parent = records[i].parent;
    if (parent >= 0 && static_cast<std::size_t>(parent) < i) childrenOf[static_cast<std::size_t>(parent)].push_back(i);
    else tops.push_back(i);
  }
  for (std::size_t i = records.size(); i-- > 0;) {
    auto& kids = childrenOf[i];
    built[i].children.reserve(kids.size());
    for (auto k : kids) built[i].children.push_back(std::move(built[k]));
  }
  std::vector<AxNode> out;
  out.reserve(tops.size());
  for (auto t : tops) out.push_back(std::move(built[t]));
  return out;
}

AxNode AxTreeReader::node(const platform::AxNodeRecord& record, Pid pid) {
  AttributeMap attributes;
  attributes.emplace("AXTitle", record.title);
  attributes.emplace("AXDescription", record.description);
  attributes.emplace("AXValue", record.value);
  attributes.emplace("AXPosition", record.position);
  attributes.emplace("AXSize", record.size);
  auto label = Ax::label(attributes, record.role);

  AxNode out;
  out.ref = refTable_.mint(record.element, pid, record.role, label, record.actions);
  out.role = Ax::normalizeName(record.role);
  out.label = std::move(label);
  out.value = Ax::string(record.value);
  out.enabled = record.enabled;
  out.focused = record.focused;
  out.childrenOnScreenOnly = record.managesDescendants;
  out.truncated = record.childrenNotRead != 0;
  if (record.childrenNotRead > 0) out.childrenNotRead = record.childrenNotRead;
  if (auto frame = Ax::rect(attributes)) out.frame = Geometry::physicalRect(*frame, displays_);
  out.actions.reserve(record.actions.size());
  for (const auto& a : record.actions) out.actions.push_back(Ax::normalizeName(a));
  return out;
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
  platform::AxSubtreeQuery query;
  query.roots = roots(ax, app);
  query.maxDepth = maxDepth;
  query.nodeLimit = limit;
  query.fields = platform::AxSubtreeFields::membership;
  Count count;
  count.roots = static_cast<std::int64_t>(query.roots.size());
  count.rootElements = query.roots;
  if (limit <= 0) return count;
  auto members = ax.readSubtree(query);
  count.nodes = std::min<std::int64_t>(static_cast<std::int64_t>(members.nodes.size()), limit);
  return count;
}

}  // namespace tessel
