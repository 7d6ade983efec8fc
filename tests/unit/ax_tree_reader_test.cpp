/*
 * Exercises the accessibility tree reader against simulated desktops built from JSON scenes. Each
 * test parses a scene into a SimDesktop, reads one process's tree through AxTreeReader::read with
 * a RefTable kept beside the desktop, and checks the nodes, truncation markers, generations and
 * failure messages that come back. Small helpers build deep chain scenes and measure depth and
 * node counts recursively, so depth and node limits can be checked by number. Later tests cover
 * the shallow count, the platform's flat subtree read with its parent and depth records, and how
 * unnamed controls take names from captions.
 */
#include "core/ax_tree_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::failureOf;
using testing::LogCapture;

// A window whose only child chain is `levels` deep below it.
std::string chainScene(int levels) {
  // The innermost element is the titled leaf; each loop pass wraps the string built so far in one
  // more group, so levels of 3 gives three nested groups.
  std::string inner = R"({"role":"AXGroup","title":"leaf"})";
  for (int i = 1; i < levels; ++i) inner = R"({"role":"AXGroup","children":[)" + inner + "]}";
  // Wraps the chain in a window of pid 7, so the full tree is levels + 1 deep counting the window.
  return R"({"applications":[{"pid":7,"windows":[{"title":"W","children":[)" + inner + "]}]}]}";
}

// Counts levels including n itself: a leaf gives 1, and a window with one leaf child gives 2.
int depthOf(const AxNode& n) {
  int deepest = 0;
  for (const auto& c : n.children) deepest = std::max(deepest, depthOf(c));
  return deepest + 1;
}

// Counts every node in the forest, each node plus all its descendants; an empty vector gives 0.
int countOf(const std::vector<AxNode>& nodes) {
  int n = 0;
  for (const auto& x : nodes) n += 1 + countOf(x.children);
  return n;
}

// Keeps a simulated desktop and the RefTable the reads fill together, so refs handed out by one
// read can be resolved or reused against the same desktop later.
struct Reader {
  explicit Reader(const std::string& scene) : desktop(sim::parseScene(scene)) {}
  // With no depth the reader's default applies, and a default-constructed token is passed when the
  // caller gives none.
  AxTreeReader::Reading read(Pid pid, std::optional<std::int64_t> depth = std::nullopt,
                             Cancellation::Token token = {}) {
    return AxTreeReader::read(desktop, pid, depth, refs, token);
  }
  sim::SimDesktop desktop;
  RefTable refs;
};

// A scene names roles and actions the host's way; those outside the
// seam's lists read by the scene's own name, and those in them read as
// the list's (a text area is one, and holds many lines).
TEST(AxTreeReader, ScenesNamesReadAsTheyAreWritten) {
  // The third child's plain role is not a host name, but its attributes map sets AXRole, which the
  // assertion below expects to decide the role.
  Reader r(R"({"applications":[{"pid":7,"windows":[{"role":"AXSheet","title":"S","children":[
      {"id":"x","role":"AXDisclosureTriangle","title":"More","actions":["AXExpand","AXPress","AXShowMenu"]},
      {"role":"AXTextArea","title":"Body","actions":["AXConfirm","AXScrollToVisible"]},
      {"role":"customThing","title":"Odd","attributes":{"AXRole":"AXColumnHeader","AXNoSuchAttribute":3}}]}]}]})");
  auto reading = r.read(7);
  ASSERT_EQ(reading.nodes.size(), 1u);
  const AxNode& sheet = reading.nodes[0];
  // Host names lose their AX prefix and start lower case: AXSheet reads as sheet, and actions such
  // as AXShowMenu read as showMenu.
  EXPECT_EQ(sheet.role, "sheet");
  ASSERT_EQ(sheet.children.size(), 3u);
  EXPECT_EQ(sheet.children[0].role, "disclosureTriangle");
  EXPECT_EQ(sheet.children[0].actions, (std::vector<std::string>{"expand", "press", "showMenu"}));
  EXPECT_EQ(sheet.children[1].role, "textArea");
  EXPECT_EQ(sheet.children[1].actions, (std::vector<std::string>{"confirm", "scrollToVisible"}));
  EXPECT_EQ(sheet.children[2].role, "columnHeader") << "the attributes member names the role too";

  // Resolving the ref gives back the entry recorded at read time, whose role keeps the host's name
  // rather than the reader's short form.
  auto entry = r.refs.resolve(r.desktop.accessibility(), sheet.children[0].ref);
  EXPECT_EQ(entry.role, platform::AxRole::named("AXDisclosureTriangle"));
  // Retitling element x makes the live title differ from the recorded one, so the same ref must
  // now fail as stale, naming both labels.
  r.desktop.setAttribute("x", platform::AxAttribute::title, std::string("Less"));
  EXPECT_EQ(failureOf([&] { r.refs.resolve(r.desktop.accessibility(), sheet.children[0].ref); }),
            "refStale: ref '" + sheet.children[0].ref +
                "' was a AXDisclosureTriangle labelled \"More\" and is now a AXDisclosureTriangle labelled "
                "\"Less\"; re-read the accessibility tree.");
}

TEST(AxTreeReader, DepthDefaultsAndClamps) {
  // Window plus 80 groups is 81 levels, deeper than any allowed depth, so each case meets the
  // clamp rather than the tree's end.
  Reader r(chainScene(80));
  struct Case {
    std::optional<std::int64_t> asked;
    int depth;
  };
  // Expected levels counting the window: no depth gives 12, zero and negatives rise to 1, and 500
  // falls to 64.
  const Case cases[] = {{std::nullopt, 12}, {0, 1}, {-5, 1}, {1, 1}, {3, 3}, {500, 64}};
  for (const auto& c : cases) {
    auto reading = r.read(7, c.asked);
    ASSERT_EQ(reading.nodes.size(), 1u);
    // Streams the asked depth, or -999 for the default case, so a failing case names itself.
    EXPECT_EQ(depthOf(reading.nodes[0]), c.depth) << c.asked.value_or(-999);
    // At depth 1 only the window is read, so it must come back childless.
    if (c.depth == 1) {
      EXPECT_TRUE(reading.nodes[0].children.empty());
    }
  }
}

TEST(AxTreeReader, StopsAtTheNodeLimitInPreOrder) {
  LogCapture log;
  // One window with 4999 rows is 5000 elements; the window plus 2999 rows reach the limit of 3000,
  // and the last one read is labelled row 2999, so 4999 - 2999 = 2000 go unread.
  Reader big(R"({"applications":[{"pid":7,"windows":[{"title":"W","children":[
      {"role":"AXStaticText","value":"row {n}","repeat":4999}]}]}]})");
  auto reading = big.read(7);
  EXPECT_EQ(countOf(reading.nodes), 3000);
  EXPECT_EQ(reading.nodes[0].children.back().label, "row 2999") << "the first 3000 in pre-order";
  EXPECT_TRUE(log.has("warn axTree for pid 7 truncated at 3000 nodes"));
  EXPECT_TRUE(reading.truncated);
  EXPECT_TRUE(reading.nodes[0].truncated) << "the window is where the limit stopped the read";
  EXPECT_EQ(reading.nodes[0].childrenNotRead, 4999 - 2999);

  LogCapture exact;
  // With 2999 rows the tree is exactly 3000 elements: meeting the limit with nothing left over is
  // not a truncation.
  Reader full(R"({"applications":[{"pid":7,"windows":[{"title":"W","children":[
      {"role":"AXStaticText","value":"row {n}","repeat":2999}]}]}]})");
  auto whole = full.read(7);
  EXPECT_EQ(countOf(whole.nodes), 3000);
  EXPECT_EQ(exact.count("truncated"), 0u) << "exactly 3000 elements come back whole";
  EXPECT_FALSE(whole.truncated);
  EXPECT_FALSE(whole.nodes[0].truncated);

  // The limit reached within the first window leaves the second unread
  // altogether: no node stands for it, the count does.
  Reader two(R"({"applications":[{"pid":7,"windows":[
      {"title":"W1","children":[{"role":"AXStaticText","value":"row {n}","repeat":3500}]},
      {"title":"W2","children":[{"role":"AXButton","title":"B"}]}]}]})");
  // W1 alone holds 3501 elements, so the limit is hit before W2 is reached.
  auto cut = two.read(7);
  ASSERT_EQ(cut.nodes.size(), 1u);
  EXPECT_EQ(cut.rootsNotRead, 1);
  EXPECT_TRUE(cut.truncated);
}

// A read cut by its depth marks each node whose children it did not read,
// with their count; a read from such a node's ref reads below it, depth
// counting from it, and ages none of the refs outside it.
TEST(AxTreeReader, ACutTreeSaysWhereAndAReadFromThereGoesOn) {
  Reader r(R"({"applications":[{"pid":7,"windows":[{"title":"W","children":[
      {"role":"AXGroup","title":"Panel","children":[
        {"role":"AXGroup","title":"Row {n}","repeat":3,"children":[{"role":"AXButton","title":"Deep"}]}]},
      {"role":"AXButton","title":"Leaf"}]}]}]})");
  // Depth 2 reads the window and its two children: Panel comes back empty with its three rows
  // counted as unread, while Leaf has nothing to miss.
  auto shallow = r.read(7, 2);
  ASSERT_EQ(shallow.nodes.size(), 1u);
  const AxNode& window = shallow.nodes[0];
  EXPECT_FALSE(window.truncated) << "its children were read";
  ASSERT_EQ(window.children.size(), 2u);
  const AxNode& panel = window.children[0];
  EXPECT_TRUE(panel.children.empty());
  EXPECT_TRUE(panel.truncated);
  EXPECT_EQ(panel.childrenNotRead, 3);
  EXPECT_FALSE(window.children[1].truncated) << "a leaf on the last level has nothing unread";
  EXPECT_TRUE(shallow.truncated);

  // Copied out so they can be resolved after the panel reads below.
  const std::string windowRef = window.ref, leafRef = window.children[1].ref;
  AxTreeReader::Reading below;
  // More reads from the panel than a ref outlives whole reads: the refs
  // outside it live on.
  for (int i = 0; i < 6; ++i) {
    // The panel's ref is resolved afresh on every pass, so each later read from the panel must
    // have left that ref resolvable.
    auto panelElement = r.refs.resolve(r.desktop.accessibility(), panel.ref).element;
    // The final argument roots the read at the panel; depth 2 then reaches the panel and its rows
    // but not the Deep buttons.
    below = AxTreeReader::read(r.desktop, 7, 2, r.refs, Cancellation::Token(), panelElement);
  }
  ASSERT_EQ(below.nodes.size(), 1u);
  EXPECT_EQ(below.nodes[0].ref, panel.ref) << "the node read from keeps its ref";
  ASSERT_EQ(below.nodes[0].children.size(), 3u);
  for (const auto& row : below.nodes[0].children) {
    EXPECT_TRUE(row.truncated) << *row.label;
    EXPECT_EQ(row.childrenNotRead, 1);
  }
  // Refs from the first, whole read still resolve after six reads rooted at the panel.
  EXPECT_EQ(r.refs.resolve(r.desktop.accessibility(), windowRef).role, platform::AxRoles::window);
  EXPECT_EQ(r.refs.resolve(r.desktop.accessibility(), leafRef).label, "Leaf");

  // Depth 4 reaches the Deep buttons: window, panel, three rows, three buttons and Leaf make 9.
  auto deep = r.read(7, 4);
  EXPECT_FALSE(deep.truncated) << "read deep enough, nothing is cut";
  EXPECT_EQ(countOf(deep.nodes), 9);
}

TEST(AxTreeReader, FillsNodesFromTheBatchedAttributes) {
  // The display scale of 2 doubles every frame, and the scene puts empty roles, numbers and
  // strings where Booleans belong to fix how each is read.
  Reader r(R"({
    "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2}],
    "applications":[{"pid":7,"windows":[{"title":"Doc","frame":{"x":10,"y":20,"width":300,"height":200},"children":[
      {"role":"AXButton","title":"","description":"Close","actions":["AXPress","AXShowMenu"],"frame":{"x":12,"y":22,"width":20,"height":20}},
      {"role":"","title":"no role","children":[{"role":"AXButton","title":"hidden below"}]},
      {"role":"AXStaticText","value":"Hello","enabled":false,"focused":1},
      {"role":"AXCheckBox","value":1,"focused":true,"enabled":"yes"}
    ]}]}]})");
  auto reading = r.read(7);
  ASSERT_EQ(reading.nodes.size(), 1u);
  const AxNode& w = reading.nodes[0];
  EXPECT_EQ(w.ref, "e1.1");
  EXPECT_EQ(w.role, "window");
  // The window frame 10, 20, 300 by 200 times scale 2 gives 20, 40, 600 by 400.
  EXPECT_EQ(w.frame, (Rect{20, 40, 600, 400})) << "frames in physical pixels";
  // The roleless element goes with its hidden button, leaving Close, the text and the check box.
  ASSERT_EQ(w.children.size(), 3u) << "an element without a role is left out with its subtree";
  const AxNode& close = w.children[0];
  EXPECT_EQ(close.ref, "e1.2");
  // The title is empty, so the description supplies the label.
  EXPECT_EQ(close.label, "Close");
  EXPECT_EQ(close.actions, (std::vector<std::string>{"press", "showMenu"}));
  EXPECT_TRUE(close.enabled) << "missing AXEnabled reads true";
  EXPECT_FALSE(close.focused);
  const AxNode& text = w.children[1];
  EXPECT_EQ(text.role, "staticText");
  EXPECT_EQ(text.label, "Hello");
  EXPECT_EQ(text.value, "Hello");
  EXPECT_FALSE(text.enabled);
  EXPECT_FALSE(text.focused) << "a number is not a Boolean";
  EXPECT_FALSE(text.frame);
  EXPECT_TRUE(text.actions.empty());
  const AxNode& box = w.children[2];
  // The numeric value 1 comes back as the string "1".
  EXPECT_EQ(box.value, "1");
  EXPECT_FALSE(box.label) << "only static text takes its value as label";
  EXPECT_TRUE(box.focused);
  EXPECT_TRUE(box.enabled) << "a non-Boolean AXEnabled reads true";
}

TEST(AxTreeReader, AnApplicationWithoutWindowsIsItsOwnRoot) {
  // Without windows the application element is the one root, and its name becomes the label.
  Reader r(R"({"applications":[{"pid":7,"name":"Bare"}]})");
  auto reading = r.read(7);
  ASSERT_EQ(reading.nodes.size(), 1u);
  EXPECT_EQ(reading.nodes[0].role, "application");
  EXPECT_EQ(reading.nodes[0].label, "Bare");
}

TEST(AxTreeReader, RepeatedReadsKeepRefsAndAdvanceGenerations) {
  Reader r(R"({"applications":[{"pid":7,"windows":[{"title":"W","children":[
      {"role":"AXButton","title":"A"},{"role":"AXButton","title":"B"}]}]}]})");
  auto first = r.read(7);
  auto second = r.read(7);
  // Each read takes the next generation, yet an element seen by both keeps the ref the first read
  // gave it.
  EXPECT_EQ(first.generation + 1, second.generation);
  ASSERT_EQ(countOf(first.nodes), countOf(second.nodes));
  EXPECT_EQ(first.nodes[0].children[1].ref, second.nodes[0].children[1].ref);
}

TEST(AxTreeReader, FailuresBeforeAndDuringTheRead) {
  // Trust is off, so the read fails before touching the application; trust is then restored for
  // the later probes.
  Reader r(R"({"permissions":{"accessibility":false},"applications":[{"pid":7,"windows":[{"title":"W"}]}]})");
  EXPECT_EQ(failureOf([&] { r.read(7); }),
            "accessibilityNotTrusted: Accessibility permission has not been granted to the computer-use helper");
  r.desktop.setAccessibilityTrusted(true);

  EXPECT_EQ(failureOf([&] { r.read(99); }),
            "targetNotFound: the application with pid 99 is not running (not retryable)")
      << "no ref of the agent's went stale: the application is not there";
  EXPECT_EQ(r.refs.generation(), 0) << "a failed probe consumes no generation";

  Cancellation cancellation;
  auto token = cancellation.token();
  cancellation.cancel();
  // The token is cancelled before the call, yet by the time the read notices it has already taken
  // generation 1.
  EXPECT_EQ(failureOf([&] { r.read(7, std::nullopt, token); }), "cancelled: the action was cancelled");
  EXPECT_EQ(r.refs.generation(), 1) << "a cancelled read has consumed its generation";
}

TEST(AxTreeReader, AHungApplicationFailsAtTheProbe) {
  // The hung application never answers, so the first call times out and no generation is used.
  Reader r(R"({"applications":[{"pid":7,"hung":true,"windows":[{"title":"W"}]}]})");
  // The reader gives the application element the helper's 2-second timeout.
  EXPECT_EQ(failureOf([&] { r.read(7); }),
            "timeout: reading the accessibility tree of pid 7: the application did not respond in time (retryable)");
  EXPECT_EQ(r.refs.generation(), 0);
}

// A read that meets the application hanging or quitting midway fails: the
// part it read is never answered as the whole tree.
TEST(AxTreeReader, AReadCutShortFails) {
  // Builds pid 7 with one window of 30 buttons B0 to B29; extra is spliced in after the pid so a
  // case can make the application hang or quit after a number of calls.
  auto scene = [](const std::string& extra) {
    std::string buttons;
    for (int i = 0; i < 30; ++i)
      buttons += std::string(i ? "," : "") + R"({"role":"AXButton","title":"B)" + std::to_string(i) + R"("})";
    return R"({"applications":[{"pid":7)" + extra + R"(,"windows":[{"title":"W","children":[)" + buttons + "]}]}]}";
  };
  struct Case {
    std::string extra;
    std::string failure;
  };
  // The same call count gives a retryable timeout for a hang but a non-retryable targetNotFound
  // for a quit.
  const Case cases[] = {
      {R"(,"hangsAfterCalls":20)",
       "timeout: the application with pid 7 stopped answering during the accessibility read (retryable)"},
      {R"(,"quitsAfterCalls":20)",
       "targetNotFound: the application with pid 7 quit during the accessibility read (not retryable)"},
  };
  for (const auto& c : cases) {
    Reader r(scene(c.extra));
    EXPECT_EQ(failureOf([&] { r.read(7); }), c.failure) << c.extra;
  }
  Reader whole(scene(""));
  // 31 is the window plus its 30 buttons.
  EXPECT_EQ(countOf(whole.read(7).nodes), 31) << "the same tree read whole when nothing fails";
  // Whenever in the read the application quits or stops answering (before
  // its window listing, during it, during the walk), the read fails: never
  // a fragment answered as the tree.
  for (int calls = 0; calls <= 40; ++calls) {
    // Quitting after zero calls means the application is gone before the read starts, which reads
    // as not running rather than as quitting midway.
    Reader quits(scene(R"(,"quitsAfterCalls":)" + std::to_string(calls)));
    EXPECT_EQ(failureOf([&] { quits.read(7); }),
              calls == 0
                  ? "targetNotFound: the application with pid 7 is not running (not retryable)"
                  : "targetNotFound: the application with pid 7 quit during the accessibility read (not retryable)")
        << "quits after " << calls << " calls";
  }
  // (Each of these waits out the messaging timeout.)
  for (int calls : {1, 2, 3}) {
    // Hangs after one to three calls still give the mid-read message, unlike the application hung
    // from the start above.
    Reader hangs(scene(R"(,"hangsAfterCalls":)" + std::to_string(calls)));
    EXPECT_EQ(failureOf([&] { hangs.read(7); }),
              "timeout: the application with pid 7 stopped answering during the accessibility read (retryable)")
        << "hangs after " << calls << " calls";
  }
}

TEST(AxTreeReader, ShallowCountCountsEveryElementWithinBounds) {
  // Window A holds a roleless element around a button plus a second button; window B is empty, so
  // five elements lie under two roots.
  Reader r(R"({"applications":[{"pid":7,"windows":[
      {"title":"A","children":[{"role":"","children":[{"role":"AXButton"}]},{"role":"AXButton"}]},
      {"title":"B"}]}]})");
  auto all = AxTreeReader::shallowCount(r.desktop.accessibility(), 7, 12, 2000);
  EXPECT_EQ(all.roots, 2);
  EXPECT_EQ(all.nodes, 5) << "elements without a role count too";
  // Depth 2 drops the button under the roleless element: A, its two children and B make 4.
  EXPECT_EQ(AxTreeReader::shallowCount(r.desktop.accessibility(), 7, 2, 2000).nodes, 4);
  // A limit of 3 stops the count at 3.
  EXPECT_EQ(AxTreeReader::shallowCount(r.desktop.accessibility(), 7, 12, 3).nodes, 3);
  Reader bare(R"({"applications":[{"pid":8}]})");
  // A process with no windows counts as one root of one element.
  auto one = AxTreeReader::shallowCount(bare.desktop.accessibility(), 8, 3, 64);
  EXPECT_EQ(one.roots, 1);
  EXPECT_EQ(one.nodes, 1);
}

// The seam's subtree read as every backend must answer it, here through the
// default built on the per-element calls.
TEST(AxSubtreeRead, RecordsComeInWalkOrderWithTheirParents) {
  const std::string scene = R"({"applications":[{"pid":7,"windows":[
      {"title":"A","children":[{"role":"AXGroup","children":[{"role":"AXButton","title":"deep","actions":["AXPress"]}]},
                               {"role":""},{"role":"AXButton","title":"last"}]},
      {"title":"B"}]}]})";
  Reader r(scene);
  auto& ax = r.desktop.accessibility();
  platform::AxSubtreeQuery query;
  // The windows of pid 7 become the starting points, which is why both windows appear below as
  // parentless records.
  query.roots = AxTreeReader::roots(ax, ax.applicationElement(7));
  // The query's default fields give full records, which leave out roleless elements.
  auto full = ax.readSubtree(query);
  namespace R = platform::AxRoles;
  struct Row {
    platform::AxRoleKind role;
    int parent, depth;
  };
  // Each row gives the role, the index of the parent record (-1 for a root) and the depth from its
  // root, in pre-order: window A, group, deep button, last button, window B.
  const Row rows[] = {{R::window, -1, 0}, {R::group, 0, 1}, {R::button, 1, 2}, {R::button, 0, 1}, {R::window, -1, 0}};
  ASSERT_EQ(full.nodes.size(), std::size(rows)) << "the element without a role is left out";
  for (std::size_t i = 0; i < full.nodes.size(); ++i) {
    EXPECT_EQ(full.nodes[i].role, platform::AxRole(rows[i].role)) << i;
    EXPECT_EQ(full.nodes[i].parent, rows[i].parent) << i;
    EXPECT_EQ(full.nodes[i].depth, rows[i].depth) << i;
  }
  EXPECT_EQ(full.nodes[2].actions, std::vector<platform::AxAction>{platform::AxActions::press});
  EXPECT_EQ(std::get<std::string>(full.nodes[3].title), "last");
  EXPECT_FALSE(full.truncated || full.vanished || full.cancelled);

  // Membership keeps the roleless element too, so six records come back.
  query.fields = platform::AxSubtreeFields::membership;
  EXPECT_EQ(ax.readSubtree(query).nodes.size(), 6u) << "membership counts elements without a role";
  // A limit of 3 cuts the six-element walk short and flags it.
  query.nodeLimit = 3;
  auto cut = ax.readSubtree(query);
  EXPECT_EQ(cut.nodes.size(), 3u);
  EXPECT_TRUE(cut.truncated);

  query.nodeLimit = 3000;
  query.fields = platform::AxSubtreeFields::full;
  int asked = 0;
  // The callback answers false twice and true from the third question on, so the walk stops before
  // all five records are in.
  query.cancelled = [&] { return ++asked > 2; };
  auto cancelled = ax.readSubtree(query);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_LT(cancelled.nodes.size(), 5u);
}

TEST(AxSubtreeRead, AnElementThatDoesNotAnswerFailsTheRead) {
  // Thirty buttons give the walk more calls than the 20 the application answers before it hangs.
  std::string buttons;
  for (int i = 0; i < 30; ++i) buttons += std::string(i ? "," : "") + R"({"role":"AXButton"})";
  Reader r(R"({"applications":[{"pid":7,"hangsAfterCalls":20,"windows":[{"title":"W","children":[)" + buttons +
           "]}]}]}");
  auto& ax = r.desktop.accessibility();
  auto app = ax.applicationElement(7);
  // A 0.05-second timeout keeps the hang from stalling the test.
  ax.setMessagingTimeout(app, 0.05);
  platform::AxSubtreeQuery query;
  query.roots = AxTreeReader::roots(ax, app);
  // The element that stops answering shows up as cannotComplete in the result's failure field; the
  // call itself returns.
  EXPECT_EQ(ax.readSubtree(query).failure, platform::AxErrors::cannotComplete);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// Depth-first pre-order search returning the first node the predicate accepts, or null; the
// pointer points into nodes, so it is valid only while that vector lives.
const AxNode* withRef(const std::vector<AxNode>& nodes, const std::function<bool(const AxNode&)>& match) {
  for (const auto& n : nodes) {
    if (match(n)) return &n;
    if (const AxNode* inner = withRef(n.children, match)) return inner;
  }
  return nullptr;
}

// A form as toolkits lay them out: a caption the application ties to its
// field, captions only placed beside their fields (in any order among
// the siblings), a caption in another row, and a field with its own name.
TEST(AxTreeReader, ControlsWithoutANameTakeTheOneTheirLabelGives) {
  Reader r(R"({"applications":[{"pid":7,"windows":[{"title":"Form","frame":{"x":0,"y":0,"width":600,"height":400},
    "children":[
      {"id":"cityLabel","role":"AXStaticText","value":"City:","frame":{"x":10,"y":300,"width":50,"height":20}},
      {"id":"city","role":"AXTextField","labelledBy":"cityLabel","frame":{"x":300,"y":10,"width":100,"height":24}},
      {"id":"title","role":"AXTextField","frame":{"x":80,"y":50,"width":200,"height":24}},
      {"role":"AXStaticText","value":"Far:","frame":{"x":0,"y":50,"width":20,"height":20}},
      {"role":"AXStaticText","value":"Title:","frame":{"x":20,"y":52,"width":50,"height":20}},
      {"role":"AXStaticText","value":"Above:","frame":{"x":80,"y":20,"width":50,"height":20}},
      {"id":"below","role":"AXTextField","frame":{"x":80,"y":100,"width":200,"height":24}},
      {"id":"own","role":"AXTextField","title":"Own","frame":{"x":400,"y":50,"width":100,"height":24}},
      {"id":"button","role":"AXButton","frame":{"x":400,"y":100,"width":100,"height":24}},
      {"role":"AXStaticText","value":"Beside:","frame":{"x":330,"y":100,"width":60,"height":20}},
      {"role":"AXStaticText","value":"Pick:","frame":{"x":10,"y":200,"width":40,"height":20}},
      {"role":"AXTextField","title":"Between","frame":{"x":60,"y":200,"width":100,"height":24}},
      {"role":"AXComboBox","frame":{"x":170,"y":200,"width":100,"height":24}},
      {"id":"menu","role":"AXMenu","showing":false,"children":[{"role":"AXMenuItem","title":"Open"}]}
    ]}]}]})");
  auto reading = r.read(7);
  auto field = [&](const char* role, std::optional<std::string> label) {
    return withRef(reading.nodes, [&](const AxNode& n) { return n.role == role && n.label == label; });
  };
  struct Case {
    std::string what;
    const AxNode* node;
    std::optional<std::string> name;
    std::optional<NameSource> from;
  };
  // Collects label-less text fields in pre-order: city, title and below, in that order.
  std::vector<const AxNode*> unnamed;
  std::function<void(const std::vector<AxNode>&)> collect = [&](const std::vector<AxNode>& nodes) {
    for (const auto& n : nodes) {
      if (n.role == "textField" && !n.label) unnamed.push_back(&n);
      collect(n.children);
    }
  };
  collect(reading.nodes);
  ASSERT_EQ(unnamed.size(), 3u);
  // Title: ends at x 70, nearer the field at x 80 than Far: ending at x 20; City: sits at y 300
  // while its field is at y 10, so only the relation ties them; Pick: is followed by Between, so
  // the combo box gets nothing.
  const Case cases[] = {
      // The relation wins even when the label sits far away.
      {"labelled by relation", unnamed[0], "City:", NameSource::labelledBy},
      // The nearest caption ending left of it in its row.
      {"caption beside it", unnamed[1], "Title:", NameSource::inferred},
      // A caption above it, or one in the row of a button, names nothing.
      {"no caption in its row", unnamed[2], std::nullopt, std::nullopt},
      {"own name", field("textField", "Own"), std::nullopt, std::nullopt},
      {"not a field", withRef(reading.nodes, [](const AxNode& n) { return n.role == "button"; }), std::nullopt,
       std::nullopt},
      // The caption names the field between them, not what comes after.
      {"another element between", withRef(reading.nodes, [](const AxNode& n) { return n.role == "comboBox"; }),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.node, nullptr) << c.what;
    EXPECT_EQ(c.node->name, c.name) << c.what;
    EXPECT_EQ(c.node->nameFrom, c.from) << c.what;
  }
  // What is not on screen reads so; the rest does not say it.
  const AxNode* menu = withRef(reading.nodes, [](const AxNode& n) { return n.role == "menu"; });
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(menu->showing);
  EXPECT_TRUE(menu->children.at(0).showing);  // as the scene says: the outline hides the subtree
  // The window's scene sets no showing entry, and it reads as showing.
  EXPECT_TRUE(reading.nodes[0].showing);
}

}  // namespace
}  // namespace tessel
