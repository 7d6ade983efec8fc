#include "core/ax_tree_reader.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/utf8.h"
#include "core/ax.h"

namespace tessel {
namespace {

// The platform's code for a read that failed, if the value is one.
std::optional<platform::AxError> errorIn(const platform::AxResult<platform::AxValue>& r) {
  if (!r.ok()) return r.error();
  if (const auto* e = std::get_if<platform::AxErrorValue>(&r.value())) return e->code;
  return std::nullopt;
}

// Labels looked up outside the read, at most, per read: each costs the
// application a call.
constexpr int kMostLabelLookups = 32;

// Roles of controls whose name a caption beside them gives.
bool namedByCaption(std::string_view role) {
  static constexpr std::string_view roles[] = {"textField", "textArea",    "comboBox",  "popUpButton",
                                               "slider",    "incrementor", "dateField", "secureTextField"};
  return std::find(std::begin(roles), std::end(roles), role) != std::end(roles);
}

std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::int64_t characters(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The caption just before a control in its row, among its siblings: a
// static text whose middle lies within the control's height and which
// ends left of it (the nearest such). Without frames, the sibling just
// before it, if that is a static text.
const AxNode* captionBefore(const std::vector<AxNode>& siblings, std::size_t at,
                            const std::unordered_set<std::string>& usedLabels) {
  const AxNode& control = siblings[at];
  auto isCaption = [&](const AxNode& n) {
    return n.role == "staticText" && n.label && n.showing && !usedLabels.count(n.ref);
  };
  if (!control.frame) {
    if (at > 0 && isCaption(siblings[at - 1]) && !siblings[at - 1].frame) return &siblings[at - 1];
    return nullptr;
  }
  const Rect& f = *control.frame;
  // Captions sit next to their field, not across the window.
  const double reach = std::max(400.0, f.height * 8);
  const AxNode* best = nullptr;
  auto inRow = [&](const Rect& r) {
    double middle = r.y + r.height / 2;
    return middle >= f.y && middle <= f.y + f.height;
  };
  for (const auto& n : siblings) {
    if (&n == &control || !isCaption(n) || !n.frame) continue;
    const Rect& c = *n.frame;
    double right = c.x + c.width;
    if (!inRow(c) || right > f.x + 4 || f.x - right > reach) continue;
    if (!best || right > best->frame->x + best->frame->width) best = &n;
  }
  if (!best) return nullptr;
  // Another element between them is what the caption names (a field,
  // then a list beside it).
  const double from = best->frame->x + best->frame->width - 1;
  for (const auto& n : siblings) {
    if (&n == &control || &n == best || !n.frame || !n.showing) continue;
    const Rect& r = *n.frame;
    if (r.width > 0 && inRow(r) && r.x >= from && r.x + r.width <= f.x + 4) return nullptr;
  }
  return best;
}

// Captions longer than this are sentences, not captions.
constexpr std::size_t kLongestCaption = 60;

void captionsInText(const std::string& text, const std::vector<std::size_t>& children, std::vector<AxNode>& built) {
  static constexpr std::string_view kPlaceholder = "\uFFFC";
  std::vector<std::size_t> at;
  for (auto p = text.find(kPlaceholder); p != std::string::npos; p = text.find(kPlaceholder, p + kPlaceholder.size()))
    at.push_back(p);
  // Placeholders and children pair up only when none is missing.
  if (at.size() != children.size()) return;
  for (std::size_t k = 0; k < at.size(); ++k) {
    AxNode& n = built[children[k]];
    if (n.label || n.name || !namedByCaption(n.role)) continue;
    std::size_t from = k == 0 ? 0 : at[k - 1] + kPlaceholder.size();
    std::string_view before(text.data() + from, at[k] - from);
    if (auto line = before.rfind('\n'); line != std::string_view::npos) before.remove_prefix(line + 1);
    std::string caption = trimmed(before);
    if (caption.empty() || caption.size() > kLongestCaption) continue;
    n.name = sanitizedUtf8(caption);
    n.nameFrom = NameSource::inferred;
  }
}

void inferNames(std::vector<AxNode>& nodes, const std::unordered_set<std::string>& usedLabels) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    AxNode& n = nodes[i];
    if (!n.label && !n.name && namedByCaption(n.role)) {
      if (const AxNode* caption = captionBefore(nodes, i, usedLabels)) {
        n.name = trimmed(*caption->label);
        n.nameFrom = NameSource::inferred;
      }
    }
    inferNames(n.children, usedLabels);
  }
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

std::vector<platform::AxElement> AxTreeReader::roots(platform::Accessibility& ax, const platform::AxElement& app) {
  auto windows = Ax::elements(ax, app, platform::AxAttribute::windows);
  if (windows.empty()) return {app};
  return windows;
}

AxTreeReader::Reading AxTreeReader::read(platform::Platform& platform, Pid pid, std::optional<std::int64_t> maxDepth,
                                         RefTable& refTable, const Cancellation::Token& cancellation,
                                         const std::optional<platform::AxElement>& from) {
  auto& ax = platform.accessibility();
  if (!ax.isProcessTrusted()) throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
  platform::AxElement app = Ax::application(ax, pid);
  auto probe = ax.copyAttributeValue(app, platform::AxAttribute::role);
  if (!probe.ok()) {
    // The application itself gone is no stale ref of the agent's.
    if (probe.error() == platform::AxErrors::invalidUIElement)
      throw HelperError(ErrorCode::targetNotFound,
                        "the application with pid " + std::to_string(pid) + " is not running", false);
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
    auto windows = ax.copyAttributeValue(app, platform::AxAttribute::windows);
    if (auto error = errorIn(windows);
        error && *error != platform::AxErrors::attributeUnsupported && *error != platform::AxErrors::noValue) {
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
    throw HelperError(ErrorCode::refStale,
                      "the element to read from is no longer in the application; re-read the accessibility tree.");
  }
  reading.nodes = reader.nodes(subtree.nodes, pid, reading.truncated);
  reading.rootsNotRead = subtree.rootsNotRead;
  reading.truncated = reading.truncated || subtree.rootsNotRead > 0;
  // Only a read of the whole tree ages refs: one of part of it saw none
  // of the rest.
  if (!from) refTable.completeWalk(pid);
  if (subtree.truncated) {
    Log::warn("axTree for pid " + std::to_string(pid) + " truncated at " + std::to_string(kNodeLimit) + " nodes");
  }
  if (Log::debugEnabled()) {
    Log::debug("axTree pid " + std::to_string(pid) + " generation " + std::to_string(reading.generation) + " emitted " +
               std::to_string(subtree.nodes.size()) + " nodes");
  }
  return reading;
}

std::vector<AxNode> AxTreeReader::nodes(const std::vector<platform::AxNodeRecord>& records, Pid pid, bool& truncated) {
  // Refs are minted in walk order; each node is then moved under its
  // parent from the last record back, so children keep their order.
  std::vector<AxNode> built(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    built[i] = node(records[i], pid);
    truncated = truncated || built[i].truncated;
  }
  // Names their labels give, where the application says which element
  // labels which: the label's text, from the read or asked of it.
  std::unordered_set<std::string> usedLabels;
  std::unordered_map<platform::AxElement, std::size_t, platform::AxElementHash> indexOf;
  int lookups = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].labelledBy.isNull() || built[i].label) continue;
    if (indexOf.empty()) {
      for (std::size_t k = 0; k < records.size(); ++k) indexOf.emplace(records[k].element, k);
    }
    std::optional<std::string> text;
    if (auto it = indexOf.find(records[i].labelledBy); it != indexOf.end()) {
      const AxNode& label = built[it->second];
      text = label.label ? label.label : label.value ? label.value : label.text;
      if (text) usedLabels.insert(label.ref);
    } else if (lookups < kMostLabelLookups) {
      ++lookups;
      auto values =
          Ax::copyMultiple(ax_, records[i].labelledBy, {platform::AxAttribute::title, platform::AxAttribute::value});
      text = Ax::string(values, platform::AxAttribute::title);
      if (!text) text = Ax::string(values, platform::AxAttribute::value);
    }
    if (text && !trimmed(*text).empty()) {
      built[i].name = trimmed(*text);
      built[i].nameFrom = NameSource::labelledBy;
    }
  }
  std::vector<std::vector<std::size_t>> childrenOf(records.size());
  std::vector<std::size_t> tops;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto parent = records[i].parent;
    if (parent >= 0 && static_cast<std::size_t>(parent) < i)
      childrenOf[static_cast<std::size_t>(parent)].push_back(i);
    else
      tops.push_back(i);
  }
  // A page's text holds a placeholder for each element in it: the words
  // just before a control's placeholder, on its line, are its caption
  // ("Title: <input>").
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].text && !childrenOf[i].empty()) captionsInText(*records[i].text, childrenOf[i], built);
  }
  for (std::size_t i = records.size(); i-- > 0;) {
    auto& kids = childrenOf[i];
    built[i].children.reserve(kids.size());
    for (auto k : kids) built[i].children.push_back(std::move(built[k]));
  }
  std::vector<AxNode> out;
  out.reserve(tops.size());
  for (auto t : tops) out.push_back(std::move(built[t]));
  // Where no relation names a control, the caption beside it does.
  inferNames(out, usedLabels);
  return out;
}

AxNode AxTreeReader::node(const platform::AxNodeRecord& record, Pid pid) {
  auto label = Ax::label(record.title, record.description, record.value, record.role);

  AxNode out;
  out.ref = refTable_.mint(record.element, pid, record.role, label, record.actions);
  out.role = Ax::wireName(record.role);
  out.label = std::move(label);
  out.value = Ax::string(record.value);
  out.enabled = record.enabled;
  out.focused = record.focused;
  out.childrenOnScreenOnly = record.managesDescendants || record.childrenNotOnScreen > 0;
  if (record.childrenNotOnScreen > 0) out.childrenNotOnScreen = record.childrenNotOnScreen;
  out.showing = record.showing;
  if (record.text) {
    out.text = Ax::shownText(*record.text);
    if (out.text && record.textLength > characters(*record.text)) out.textLength = record.textLength;
  }
  out.truncated = record.childrenNotRead != 0;
  if (record.childrenNotRead > 0) out.childrenNotRead = record.childrenNotRead;
  if (auto frame = Ax::rect(&record.position, &record.size)) out.frame = Geometry::physicalRect(*frame, displays_);
  out.actions.reserve(record.actions.size());
  for (const auto& a : record.actions) out.actions.push_back(Ax::wireName(a));
  return out;
}

void AxTreeReader::requireAnswering(const platform::AxElement& app, Pid pid, bool timedOut) {
  namespace E = platform::AxErrors;
  auto probe = ax_.copyAttributeValue(app, platform::AxAttribute::role);
  auto error = errorIn(probe);
  if (error == E::invalidUIElement) {
    throw HelperError(ErrorCode::targetNotFound,
                      "the application with pid " + std::to_string(pid) + " quit during the accessibility read", false);
  }
  if (timedOut || error == E::cannotComplete) {
    throw HelperError(
        ErrorCode::timeout,
        "the application with pid " + std::to_string(pid) + " stopped answering during the accessibility read", true);
  }
}

AxTreeReader::Count AxTreeReader::shallowCount(platform::Accessibility& ax, Pid pid, int maxDepth, std::int64_t limit) {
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
