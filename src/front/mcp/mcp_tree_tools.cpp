// The tools that read an application's tree: snapshot (the outline, or
// what changed since an earlier one) and wait_for.

#include <map>

#include "core/json_encode.h"
#include "front/mcp/mcp_tools.h"

namespace tessel::front {

using Json = nlohmann::json;

namespace {

// One node as the host protocol writes it.
Json nodeJson(const AxNode& node) {
  // The node goes through the host protocol's own encoder and is parsed back, so wait_for's
  // structured "node" has the same shape an axTree result gives it.
  wire::JsonOut out;
  wire::encode(out, node);
  return Json::parse(out.take());
}

// An absent field never matches, and an empty needle matches any field that is present.
bool contains(const std::optional<std::string>& haystack, const std::string& needle) {
  return haystack && haystack->find(needle) != std::string::npos;
}

// The first node on screen with the text (in its name, value or shown
// text) and the role; what the outline leaves out as not on screen is not
// found, unless a whole window reads as hidden (its toolkit does not say).
const AxNode* findNode(const std::vector<AxNode>& nodes, const std::string& text, const std::string& role,
                       std::optional<bool> everything = std::nullopt) {
  // `everything` starts unset, so for each top-level node `all` is true only when that window
  // reads as hidden; it is passed down, so such a window is searched whole, while elsewhere a node
  // neither showing nor focused is skipped along with its subtree.
  for (const auto& n : nodes) {
    bool all = everything.value_or(!n.showing);
    if (!all && !n.showing && !n.focused) continue;
    bool textMatches =
        text.empty() || contains(Outline::nameOf(n), text) || contains(n.value, text) || contains(n.text, text);
    // A node is tested before its children, so the first match in reading order wins.
    if (textMatches && (role.empty() || n.role == role)) return &n;
    if (const AxNode* inner = findNode(n.children, text, role, all)) return inner;
  }
  return nullptr;
}

// The options of an outline kept whole, to compare later ones with.
Outline::Options wholeOutline(bool full) {
  // Only `full` is set, with no node limit or listAllUnder, so a kept outline holds every line and
  // later outlines can be compared with it whatever limits each call asked for.
  Outline::Options options;
  options.full = full;
  return options;
}

// The line that ends an outline whose read stopped before some windows.
std::string windowsNotReadLine(std::int64_t count) {
  // Zero or less gives an empty string, so callers can append it unconditionally; a count of 1
  // gives "… 1 more window not read: …".
  if (count <= 0) return "";
  return "… " + std::to_string(count) + (count == 1 ? " more window" : " more windows") +
         " not read: the size limit stopped the read; snapshot with a smaller depth, or from the ref of an element\n";
}

void collectRoles(const std::vector<AxNode>& nodes, std::map<std::string, std::string>& roles) {
  for (const auto& n : nodes) {
    // A later read overwrites the role of a ref it shares; refs are never removed.
    roles[n.ref] = n.role;
    collectRoles(n.children, roles);
  }
}

}  // namespace

ToolOutput McpTools::snapshot(const Json& a, ToolCall& c) {
  // `full` picks both the outline's mode and which kept outline a later `since` may compare with.
  bool full = a.value("full", false);
  Outline::Options options;
  options.full = full;
  if (a.contains("maxNodes")) options.maxNodes = a["maxNodes"].get<std::int64_t>();
  Json params = Json::object();
  putPid(params, a);
  if (a.contains("depth")) params["maxDepth"] = a["depth"];
  ToolOutput out;
  if (a.contains("ref")) {
    if (a.contains("since"))
      throw ArgumentError("ref and since cannot be given together: since compares whole snapshots");
    params["ref"] = a["ref"];
    // A part is not remembered: a baseline for `since` must be a whole snapshot.
    std::any result = run("axTree", params, c.token);
    const auto& part = std::any_cast<const AxTreeResult&>(result);
    out.structuredText = encoded("axTree", result);
    // The part asked for lists its children whole: runs cut short elsewhere
    // are read this way.
    Outline::Options partOptions = options;
    // With listAllUnder equal to this ref, runs of alike children directly under it are listed in
    // full rather than cut.
    partOptions.listAllUnder = a["ref"].get<std::string>();
    out.text = Outline::of(part.nodes, partOptions)
                   .text(Outline::heading(part.app.name, part.app.pid, part.generation) +
                         ", from ref=" + a["ref"].get<std::string>());
    collectRoles(part.nodes, roles_);
    return out;
  }
  if (a.contains("since")) {
    std::int64_t since = a["since"].get<std::int64_t>();
    params["sinceGeneration"] = since;
    std::any result = run("axTreeDiff", params, c.token);
    const auto& diff = std::any_cast<const AxTreeDiffResult&>(result);
    out.structuredText = encoded("axTreeDiff", result);
    std::string heading = Outline::heading(diff.app.name, diff.app.pid, diff.generation);
    // Nothing is remembered or collected here, so the outline kept for `since` stays the baseline.
    if (diff.unchanged) {
      out.text = "unchanged since generation " + std::to_string(since) + "\n";
      return out;
    }
    // `now` has no node limit, so every line is compared; maxNodes only bounds how many changes
    // are printed below.
    Outline now = Outline::of(diff.nodes, wholeOutline(full));
    collectRoles(diff.nodes, roles_);
    const Kept* baseline = nullptr;
    // The baseline must match both the generation and `full`; if several match, the last one kept
    // wins.
    for (const auto& k : outlines_[diff.app.pid])
      if (k.generation == since && k.full == full) baseline = &k;
    if (baseline) {
      auto changes = Outline::changes(baseline->outline, now);
      out.text = heading + ", changes since generation " + std::to_string(since) + ":\n";
      if (changes.empty()) out.text += "(no change in the outline)\n";
      // For example, 40 changes with maxNodes 25 print 25 lines, then "… 15 more changes left out
      // by the node limit".
      std::size_t shown =
          options.maxNodes ? std::min(changes.size(), static_cast<std::size_t>(*options.maxNodes)) : changes.size();
      for (std::size_t i = 0; i < shown; ++i) out.text += changes[i] + "\n";
      if (shown < changes.size())
        out.text += "… " + std::to_string(changes.size() - shown) + " more changes left out by the node limit\n";
    } else {
      // Without a baseline, the outline is built with the caller's options, maxNodes included.
      out.text = "generation " + std::to_string(since) + " is no longer known here; the whole outline follows.\n" +
                 Outline::of(diff.nodes, options).text(heading) + windowsNotReadLine(diff.windowsNotRead);
    }
    // Kept in both branches, so the next `since` can name diff.generation.
    remember(diff.app.pid, diff.generation, full, std::move(now));
    return out;
  }
  std::any result = run("axTree", params, c.token);
  const auto& tree = std::any_cast<const AxTreeResult&>(result);
  out.structuredText = encoded("axTree", result);
  out.text = Outline::of(tree.nodes, options).text(Outline::heading(tree.app.name, tree.app.pid, tree.generation)) +
             windowsNotReadLine(tree.windowsNotRead);
  if (tree.notice) out.text += "note: " + *tree.notice + "\n";
  collectRoles(tree.nodes, roles_);
  // Kept unlimited, apart from the outline shown, which the node limit may have cut.
  remember(tree.app.pid, tree.generation, full, Outline::of(tree.nodes, wholeOutline(full)));
  return out;
}

ToolOutput McpTools::waitFor(const Json& a, ToolCall& c) {
  std::string text = a.value("text", std::string());
  std::string role = a.value("role", std::string());
  bool gone = a.value("gone", false);
  if (text.empty() && role.empty()) throw ArgumentError("give text or role to wait for");
  // Defaults to 10000 ms.
  auto timeout = std::chrono::milliseconds(a.value("timeoutMs", static_cast<std::int64_t>(10000)));
  auto start = std::chrono::steady_clock::now();
  auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  Json params = Json::object();
  putPid(params, a);
  std::optional<std::int64_t> generation;
  std::vector<AxNode> nodes;
  Pid pid = 0;
  // The first round reads the whole tree; later rounds ask what changed since the previous round's
  // generation.
  for (int round = 0;; ++round) {
    // A read only when the unchanged verdict cannot vouch for the last one.
    bool changed = true;
    if (generation) {
      params["sinceGeneration"] = *generation;
      auto diff = runAs<AxTreeDiffResult>("axTreeDiff", params, c.token);
      // When unchanged, `nodes` from the earlier read still stand and the search is skipped, since
      // it would give the same answer.
      changed = !diff.unchanged;
      if (changed) nodes = std::move(diff.nodes);
      generation = diff.generation;
      pid = diff.app.pid;
    } else {
      auto tree = runAs<AxTreeResult>("axTree", params, c.token);
      nodes = std::move(tree.nodes);
      generation = tree.generation;
      pid = tree.app.pid;
      // Later rounds ask about the same process, whatever comes to the front.
      params["pid"] = pid;
    }
    if (changed) {
      collectRoles(nodes, roles_);
      const AxNode* hit = findNode(nodes, text, role);
      // With `gone`, the wait ends when no node matches.
      if ((!gone && hit) || (gone && !hit)) {
        ToolOutput out;
        out.structured = {{"found", hit != nullptr}, {"generation", *generation}, {"waitedMs", waited()}};
        if (hit) {
          AxNode shown = *hit;
          // Only the matching node is returned, without its subtree.
          shown.children.clear();
          out.structured["node"] = nodeJson(shown);
          out.text = "- " + Outline::lineOf(*hit, false) + " (generation " + std::to_string(*generation) + ")";
        } else {
          out.structured["gone"] = true;
          out.text = "Gone (generation " + std::to_string(*generation) + ").";
        }
        // Kept as a non-full outline, so a later snapshot with since set to this generation and
        // full false has a baseline.
        remember(pid, *generation, false, Outline::of(nodes, {}));
        return out;
      }
    }
    // The deadline is checked after the search, so even a zero timeout gets one read and a match
    // found late still wins.
    if (std::chrono::steady_clock::now() - start >= timeout) {
      std::string what = (role.empty() ? "an element" : "a " + role) + (text.empty() ? "" : " with \"" + text + "\"");
      throw HelperError(
          ErrorCode::timeout,
          what + (gone ? " was still there" : " did not appear") + " after " + std::to_string(waited()) + " ms", true);
    }
    // Progress counts rounds; no total is given.
    c.progress(static_cast<double>(round + 1), std::nullopt, "waiting");
    // Short naps that notice a cancel.
    for (int i = 0; i < 3; ++i) {
      // About 150 ms pass between rounds, with the token checked before each 50 ms nap, so a
      // cancel is looked at no more than 50 ms later.
      c.token.check();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace tessel::front
