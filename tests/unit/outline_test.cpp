#include "core/outline.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

AxNode node(std::string ref, std::string role, std::optional<std::string> label = std::nullopt,
            std::optional<std::string> value = std::nullopt, std::vector<AxNode> children = {}) {
  AxNode n;
  n.ref = std::move(ref);
  n.role = std::move(role);
  n.label = std::move(label);
  n.value = std::move(value);
  n.children = std::move(children);
  return n;
}

TEST(Outline, LinesSayWhatANodeIs) {
  auto focused = node("e1.8", "textField", "Message", "hello");
  focused.focused = true;
  auto disabled = node("e1.9", "button", "Save");
  disabled.enabled = false;
  auto framed = node("e1.2", "button", "OK");
  framed.frame = Rect{53, 95.5, 94, 34};
  struct Case {
    AxNode node;
    bool full;
    std::string line;
  };
  const Case cases[] = {
      {node("e1.5", "button", "Press me"), false, R"(button "Press me" [ref=e1.5])"},
      {focused, false, R"(textField "Message" = "hello" [ref=e1.8] focused)"},
      {node("e1.9", "checkBox", "Remember me", "1"), false, R"(checkBox "Remember me" = 1 [ref=e1.9])"},
      {node("e1.3", "slider", "Volume", "-12.5"), false, R"(slider "Volume" = -12.5 [ref=e1.3])"},
      // A static text's value is its label: said once.
      {node("e1.3", "staticText", "ready", "ready"), false, R"(staticText "ready" [ref=e1.3])"},
      {node("e2.1", "textArea", std::nullopt, "a \"quoted\"\nline\tand\\"), false,
       R"(textArea = "a \"quoted\"\nline\tand\\" [ref=e2.1])"},
      {node("e2.2", "", "x\x01y"), false, R"(unknown "x y" [ref=e2.2])"},
      {node("e2.3", "staticText", "1.2.3"), false, R"(staticText "1.2.3" [ref=e2.3])"},
      {disabled, false, R"(button "Save" [ref=e1.9] disabled)"},
      {framed, true, R"(button "OK" [ref=e1.2] [frame=53,95.5,94,34])"},
      {framed, false, R"(button "OK" [ref=e1.2])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outline::lineOf(c.node, c.full), c.line);
}

TEST(Outline, AContainerOfChildrenMadeOnDemandSaysOnlyThoseOnScreenAreListed) {
  // Unnamed and without actions, it would fold away and the agent would
  // take its cells for all there is.
  auto sheet = node("e1.4", "table", std::nullopt, std::nullopt, {node("e1.5", "cell", "A1"), node("e1.6", "cell", "B1")});
  sheet.childrenOnScreenOnly = true;
  auto o = Outline::of({node("e1.1", "window", "Calc", std::nullopt, {sheet})}, {});
  ASSERT_EQ(o.lines().size(), 4u);
  EXPECT_EQ(o.lines()[1].text, "table [ref=e1.4] (children made on demand: only those on screen are listed)");
  EXPECT_EQ(o.lines()[2].depth, 2);
}

// Where the read stopped shows under the node it stopped at, with the ref
// to read from, whether the node is folded or shown, and whatever the
// count is known to be.
TEST(Outline, ACutTreeSaysWhereItWasCut) {
  auto atDepth = node("e1.4", "scrollArea");
  atDepth.truncated = true;
  atDepth.childrenNotRead = 3;
  auto one = node("e1.5", "group", "Toolbar");
  one.truncated = true;
  one.childrenNotRead = 1;
  auto unknown = node("e1.6", "group", "Side");
  unknown.truncated = true;
  // Cut by the node limit after one of its children: it is folded away,
  // the line takes its place.
  auto byLimit = node("e1.7", "group", std::nullopt, std::nullopt, {node("e1.8", "button", "First")});
  byLimit.truncated = true;
  byLimit.childrenNotRead = 40;
  auto o = Outline::of({node("e1.1", "window", "Editor", std::nullopt, {atDepth, one, unknown, byLimit})}, {});
  std::vector<std::pair<int, std::string>> lines;
  for (const auto& l : o.lines()) lines.emplace_back(l.depth, l.text);
  const std::vector<std::pair<int, std::string>> expected = {
      {0, R"(window "Editor" [ref=e1.1])"},
      {1, "scrollArea [ref=e1.4]"},
      {2, "… 3 children not read: snapshot with ref=e1.4 to read them"},
      {1, R"(group "Toolbar" [ref=e1.5])"},
      {2, "… 1 child not read: snapshot with ref=e1.5 to read them"},
      {1, R"(group "Side" [ref=e1.6])"},
      {2, "… children not read: snapshot with ref=e1.6 to read them"},
      {1, R"(button "First" [ref=e1.8])"},
      {1, "… 40 more children not read: snapshot with ref=e1.7 to read them"},
  };
  EXPECT_EQ(lines, expected);
  // A cut line is no node: maxNodes counts only nodes.
  EXPECT_EQ(Outline::of({node("e1.1", "window", "Editor", std::nullopt, {atDepth, one})}, {false, 3}).omitted(), 0);
}

TEST(Outline, LongTextsAreCutOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "ä";
  auto line = Outline::lineOf(node("e1.1", "textArea", std::nullopt, text), false);
  std::string expected = "textArea = \"";
  for (int i = 0; i < 200; ++i) expected += "ä";
  EXPECT_EQ(line, expected + "…\" [ref=e1.1]");
  // Bad bytes never reach the model's text.
  EXPECT_EQ(Outline::lineOf(node("e1.1", "button", std::string("a\xff")), false), "button \"a\xEF\xBF\xBD\" [ref=e1.1]");
}

std::vector<AxNode> fixture() {
  auto press = node("e1.5", "button", "Press me");
  press.actions = {"press"};
  auto field = node("e1.8", "textField", "Message", "hi");
  field.focused = true;
  auto row = node("e1.14", "row", std::nullopt, std::nullopt, {node("e1.15", "staticText", "Row 1", "Row 1")});
  auto empty = node("e1.20", "image");  // a leaf says something by being there
  return {node("e1.1", "window", "Fixture App", std::nullopt,
               {node("e1.2", "group", std::nullopt, std::nullopt,
                     {node("e1.4", "group", std::nullopt, std::nullopt, {press}), field,
                      node("e1.13", "list", "Items", std::nullopt, {row}), empty})})};
}

TEST(Outline, FoldsSilentContainersUnlessFull) {
  auto folded = Outline::of(fixture(), {});
  EXPECT_EQ(folded.text(Outline::heading("Fixture App", 4242, 3)),
            "app \"Fixture App\" (pid 4242), generation 3\n"
            "- window \"Fixture App\" [ref=e1.1]\n"
            "  - button \"Press me\" [ref=e1.5]\n"
            "  - textField \"Message\" = \"hi\" [ref=e1.8] focused\n"
            "  - list \"Items\" [ref=e1.13]\n"
            "    - staticText \"Row 1\" [ref=e1.15]\n"
            "  - image [ref=e1.20]\n");
  auto full = Outline::of(fixture(), {.full = true});
  ASSERT_EQ(full.lines().size(), 9u);
  EXPECT_EQ(full.lines()[1].text, "group [ref=e1.2]");
  EXPECT_EQ(full.lines()[3].depth, 3);  // the button under two groups
  EXPECT_EQ(full.omitted(), 0);
  EXPECT_EQ(Outline::heading(std::nullopt, 7, 1), "app (pid 7), generation 1");
}

TEST(Outline, NodeLimitKeepsReadingOrderAndSaysWhatIsLeftOut) {
  struct Case {
    std::int64_t limit;
    bool full;
    std::size_t lines;
    std::int64_t omitted;
  };
  const Case cases[] = {{0, false, 0, 6}, {1, false, 1, 5}, {3, false, 3, 3}, {6, false, 6, 0},
                        {100, false, 6, 0}, {2, true, 2, 7}};
  for (const auto& c : cases) {
    auto o = Outline::of(fixture(), {.full = c.full, .maxNodes = c.limit});
    EXPECT_EQ(o.lines().size(), c.lines) << c.limit;
    EXPECT_EQ(o.omitted(), c.omitted) << c.limit;
    auto text = o.text("h");
    EXPECT_EQ(text.find("left out by the node limit") != std::string::npos, c.omitted > 0) << text;
  }
  auto cut = Outline::of(fixture(), {.maxNodes = 3}).text("h");
  EXPECT_NE(cut.find("… 3 more nodes left out"), std::string::npos) << cut;
}

TEST(Outline, ChangesAreKeyedByRef) {
  auto before = fixture();
  auto after = fixture();
  auto& window = after[0];
  auto& group = window.children[0];
  group.children[1].value = "hello";            // ~ the field's value
  group.children.pop_back();                     // - the image
  group.children[0].children.push_back(node("e1.30", "button", "New"));  // + a button
  auto changes = Outline::changes(Outline::of(before, {}), Outline::of(after, {}));
  EXPECT_EQ(changes, (std::vector<std::string>{"+ button \"New\" [ref=e1.30]",
                                               "~ textField \"Message\" = \"hello\" [ref=e1.8] focused",
                                               "- image [ref=e1.20]"}));
  EXPECT_TRUE(Outline::changes(Outline::of(before, {}), Outline::of(before, {})).empty());
}

}  // namespace
}  // namespace tessel
