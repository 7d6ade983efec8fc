#pragma once
// The tree as an agent's language model reads it best: an indented outline
// of what a person sees on screen, one node a line, each with its ref, for
// example
//
//   app "Fixture App" (pid 4242), generation 3
//   - window "Fixture App" [ref=e1.1]
//     - button "Press me" [ref=e1.5]
//     - textField "Message" = "hello" [ref=e1.8] focused
//     - comboBox "Left" [ref=e1.9] options: Left, Middle, Right
//     - terminal [ref=e1.12]: "$ make\nbuilt"
//     - row [ref=e1.20]: "Andrea" | "Cimi"
//
// By default the outline shows what is on screen and says in one line what
// it leaves out:
// - nodes not on screen are left out: a combo box or menu lists the names
//   of its closed options, a node with nothing on screen under it says
//   "(not shown)", and others end with a line counting what is hidden
//   (unless the whole window reads as hidden: then its toolkit does not
//   say, and everything is shown; a hidden node that holds the focus is
//   shown too);
// - a container that carries no text and no action is folded into its
//   children (they take its place and depth); separators and empty fillers
//   are left out; frames are left out;
// - a node without a label of its own shows the name its label gives it,
//   "(name inferred)" when that was the caption beside it, and that
//   caption's own line goes;
// - a row of plain cells is one line of their texts; cells of a table
//   that lists them without rows are grouped in rows by where they are,
//   the column headers in one header line; cells that act keep their refs;
// - a run of more than 20 entries of a list (rows, cells, items) of one
//   role and one shape shows its first 10, then a line with how many were
//   left out and how to list them (a snapshot from the ref of their
//   parent, which lists them all); controls (a calculator's 25 keys) are
//   never cut;
// - text a node shows through its text interface follows its line, cut (a
//   terminal keeps its last characters, where new output appears).
//
// A node whose children were not all read (the depth or the node limit
// stopped the read) is followed by a line under it that says so:
//
//     - scrollArea [ref=e1.12]
//       - … 3 children not read: snapshot with ref=e1.12 to read them
//
// `full` shows every node as read, hidden ones included, with its frame. A
// node limit keeps the first lines in reading order and ends with a line
// that says how many nodes were left out. Changes between two outlines are
// keyed by ref: lines added (+), removed (-) or changed (~).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.h"

namespace tessel {

class Outline {
 public:
  // Runs longer than this are cut to their first kRunShown.
  static constexpr std::size_t kLongestRun = 20;
  static constexpr std::size_t kRunShown = 10;

  struct Options {
    bool full = false;
    // At most this many node lines; nullopt: all.
    std::optional<std::int64_t> maxNodes;
    // Runs directly under the node with this ref are listed whole (the
    // agent asked for that part of the tree).
    std::string listAllUnder;
  };

  // One shown line: the ref it is keyed by, its depth in the outline, and
  // its text without indentation ("button \"Press me\" [ref=e1.5]").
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

  // One node's line (without indentation): role, name, value, ref, states
  // and the text it shows; `full` adds its frame and whether it is hidden.
  static std::string lineOf(const AxNode& node, bool full);

  // The line under a node whose children were not all read: how many were
  // not, and how to read them ("… 3 children not read: snapshot with
  // ref=e1.5 to read them").
  static std::string cutLineOf(const AxNode& node);

  // The heading line: `app "Name" (pid N), generation G`.
  static std::string heading(std::optional<std::string_view> appName, Pid pid, std::int64_t generation);

  // The name the outline shows for a node: its label, else the name its
  // label gives it. A label that is only the toolkit's name for the
  // widget's class ("GtkMenuButton": GTK 4 names widgets without a label
  // so) is no name.
  static const std::optional<std::string>& nameOf(const AxNode& node) {
    return node.label && !isClassName(*node.label) ? node.label : node.name;
  }
  static bool isClassName(std::string_view label);

 private:
  friend class OutlineBuilder;
  std::vector<Line> lines_;
  std::int64_t omitted_ = 0;
};

}  // namespace tessel
