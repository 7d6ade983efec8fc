#pragma once
// The tree as an agent's language model reads it best: an indented outline,
// one node a line, each with its ref, for example
//
//   app "Fixture App" (pid 4242), generation 3
//   - window "Fixture App" [ref=e1.1]
//     - button "Press me" [ref=e1.5]
//     - textField "Message" = "hello" [ref=e1.8] focused
//     - checkBox "Remember me" = 1 [ref=e1.9]
//
// A node whose children were not all read (the depth or the node limit
// stopped the read) is followed by a line under it that says so:
//
//     - scrollArea [ref=e1.12]
//       - … 3 children not read: snapshot with ref=e1.12 to read them
//
// By default a container that carries no text and no action is folded into
// its children (they take its place and depth) and frames are left out;
// `full` shows every node with its frame. A node limit keeps the first
// nodes in reading order and ends with a line that says how many were left
// out. Changes between two outlines are keyed by ref: lines added (+),
// removed (-) or changed (~).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.h"

namespace tessel {

class Outline {
 public:
  struct Options {
    bool full = false;
    // At most this many node lines; nullopt: all.
    std::optional<std::int64_t> maxNodes;
  };

  // One shown node: its ref, its depth in the outline, and its line
  // without indentation ("button \"Press me\" [ref=e1.5]").
  struct Line {
    std::string ref;
    int depth = 0;
    std::string text;
  };

  // Lays out the nodes of a reading. `omitted` counts the nodes a node
  // limit left out (folded containers are not counted as left out).
  static Outline of(const std::vector<AxNode>& nodes, const Options& options);

  const std::vector<Line>& lines() const { return lines_; }
  std::int64_t omitted() const { return omitted_; }

  // The outline as text, after the heading line; a last line names what
  // the node limit left out and how to see it.
  std::string text(std::string_view heading) const;

  // The lines of `now` that are new (+) or changed (~) against `before`, in
  // the order of `now`, then those gone (-) in the order of `before`. Each
  // as "+ button \"Press me\" [ref=e1.5]". Empty when nothing differs.
  static std::vector<std::string> changes(const Outline& before, const Outline& now);

  // One node's line (without indentation); `full` adds its frame.
  static std::string lineOf(const AxNode& node, bool full);

  // The line under a node whose children were not all read: how many were
  // not, and how to read them ("… 3 children not read: snapshot with
  // ref=e1.5 to read them").
  static std::string cutLineOf(const AxNode& node);

  // The heading line: `app "Name" (pid N), generation G`.
  static std::string heading(std::optional<std::string_view> appName, Pid pid, std::int64_t generation);

 private:
  void add(const AxNode& node, int depth, const Options& options);

  std::vector<Line> lines_;
  std::int64_t nodeLines_ = 0;  // lines of nodes (not of cuts), for maxNodes
  std::int64_t omitted_ = 0;
};

}  // namespace tessel
