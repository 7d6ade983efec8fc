#include "front/mcp/outline.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// Outline options by what differs from the default.
Outline::Options options(bool full, std::optional<std::int64_t> maxNodes = std::nullopt,
                         std::string listAllUnder = "") {
  Outline::Options o;
  o.full = full;
  o.maxNodes = maxNodes;
  o.listAllUnder = std::move(listAllUnder);
  return o;
}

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
      // A toggle's value is its state.
      {node("e1.9", "checkBox", "Remember me", "1"), false, R"(checkBox "Remember me" [ref=e1.9] checked)"},
      {node("e1.9", "radioButton", "Small", "0"), false, R"(radioButton "Small" [ref=e1.9])"},
      {node("e1.9", "checkBox", "All", "2"), false, R"(checkBox "All" [ref=e1.9] mixed)"},
      {node("e1.3", "slider", "Volume", "-12.5"), false, R"(slider "Volume" = -12.5 [ref=e1.3])"},
      // A static text's value is its label: said once.
      {node("e1.3", "staticText", "ready", "ready"), false, R"(staticText "ready" [ref=e1.3])"},
      {node("e2.1", "textArea", std::nullopt, "a \"quoted\"\nline\tand\\"), false,
       R"(textArea = "a \"quoted\"\nline\tand\\" [ref=e2.1])"},
      {node("e2.2", "", "x\x01y"), false, R"(unknown "x y" [ref=e2.2])"},
      {node("e2.3", "staticText", "1.2.3"), false, R"(staticText "1.2.3" [ref=e2.3])"},
      // A page's label holding a check box: its placeholder is no text.
      {node("e2.4", "staticText", "Gift wrap", "\uFFFC Gift wrap"), false, R"(staticText "Gift wrap" [ref=e2.4])"},
      {disabled, false, R"(button "Save" [ref=e1.9] disabled)"},
      // GTK 4 names a widget without a label after its class: no name.
      {node("e2.5", "button", "GtkMenuButton"), false, R"(button [ref=e2.5])"},
      {node("e2.6", "button", "Gtkx"), false, R"(button "Gtkx" [ref=e2.6])"},
      {node("e2.7", "staticText", "Adw Tab"), false, R"(staticText "Adw Tab" [ref=e2.7])"},
      {framed, true, R"(button "OK" [ref=e1.2] [frame=53,95.5,94,34])"},
      {framed, false, R"(button "OK" [ref=e1.2])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outline::lineOf(c.node, c.full), c.line);
}

TEST(Outline, AContainerOfChildrenMadeOnDemandSaysOnlyThoseOnScreenAreListed) {
  // Unnamed and without actions, it would fold away and the agent would
  // take its cells for all there is.
  auto sheet =
      node("e1.4", "table", std::nullopt, std::nullopt, {node("e1.5", "cell", "A1"), node("e1.6", "cell", "B1")});
  sheet.childrenOnScreenOnly = true;
  auto o = Outline::of({node("e1.1", "window", "Calc", std::nullopt, {sheet})}, {});
  ASSERT_EQ(o.lines().size(), 4u);
  EXPECT_EQ(o.lines()[1].text, "table [ref=e1.4] (children made on demand: only those on screen are listed)");
  EXPECT_EQ(o.lines()[2].depth, 2);

  // A list longer than a read takes: how many rows are not listed.
  auto list = node("e2.4", "list", "Items", std::nullopt, {node("e2.5", "listItem", "Row 7")});
  list.childrenOnScreenOnly = true;
  list.childrenNotOnScreen = 3999;
  auto l = Outline::of({node("e2.1", "window", "Fixture", std::nullopt, {list})}, {});
  ASSERT_GE(l.lines().size(), 3u);
  EXPECT_EQ(l.lines()[1].text, R"(list "Items" [ref=e2.4] (only the children on screen are listed: 3999 more are not; )"
                               R"(scroll to bring them into view))");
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
  EXPECT_EQ(Outline::of({node("e1.1", "window", "Editor", std::nullopt, {atDepth, one})}, options(false, 3)).omitted(),
            0);
}

TEST(Outline, LongTextsAreCutOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "ä";
  auto line = Outline::lineOf(node("e1.1", "textArea", std::nullopt, text), false);
  std::string expected = "textArea = \"";
  for (int i = 0; i < 200; ++i) expected += "ä";
  EXPECT_EQ(line, expected + "…\" [ref=e1.1]");
  // Bad bytes never reach the model's text.
  EXPECT_EQ(Outline::lineOf(node("e1.1", "button", std::string("a\xff")), false),
            "button \"a\xEF\xBF\xBD\" [ref=e1.1]");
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
            "    - row [ref=e1.14]: \"Row 1\"\n"
            "  - image [ref=e1.20]\n");
  auto full = Outline::of(fixture(), options(true));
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
  const Case cases[] = {{0, false, 0, 6}, {1, false, 1, 5},   {3, false, 3, 3},
                        {6, false, 6, 0}, {100, false, 6, 0}, {2, true, 2, 7}};
  for (const auto& c : cases) {
    auto o = Outline::of(fixture(), options(c.full, c.limit));
    EXPECT_EQ(o.lines().size(), c.lines) << c.limit;
    EXPECT_EQ(o.omitted(), c.omitted) << c.limit;
    auto text = o.text("h");
    EXPECT_EQ(text.find("left out by the node limit") != std::string::npos, c.omitted > 0) << text;
  }
  auto cut = Outline::of(fixture(), options(false, 3)).text("h");
  EXPECT_NE(cut.find("… 3 more nodes left out"), std::string::npos) << cut;
}

TEST(Outline, ChangesAreKeyedByRef) {
  auto before = fixture();
  auto after = fixture();
  auto& window = after[0];
  auto& group = window.children[0];
  group.children[1].value = "hello";                                     // ~ the field's value
  group.children.pop_back();                                             // - the image
  group.children[0].children.push_back(node("e1.30", "button", "New"));  // + a button
  auto changes = Outline::changes(Outline::of(before, {}), Outline::of(after, {}));
  EXPECT_EQ(changes, (std::vector<std::string>{"+ button \"New\" [ref=e1.30]",
                                               "~ textField \"Message\" = \"hello\" [ref=e1.8] focused",
                                               "- image [ref=e1.20]"}));
  EXPECT_TRUE(Outline::changes(Outline::of(before, {}), Outline::of(before, {})).empty());
}

// The outline's lines as depth and text, for comparing with a table.
std::vector<std::pair<int, std::string>> linesOf(const std::vector<AxNode>& nodes, Outline::Options options = {}) {
  std::vector<std::pair<int, std::string>> out;
  auto outline = Outline::of(nodes, options);
  for (const auto& l : outline.lines()) out.emplace_back(l.depth, l.text);
  return out;
}

AxNode hidden(AxNode n) {
  n.showing = false;
  return n;
}

AxNode acting(AxNode n) {
  n.actions = {"press"};
  return n;
}

AxNode framed(AxNode n, double x, double y, double w, double h) {
  n.frame = Rect{x, y, w, h};
  return n;
}

using Lines = std::vector<std::pair<int, std::string>>;

// What is not on screen is left out, and the node that holds it says so
// in one line: the options of a closed combo box or menu, "(not shown)"
// for a page not selected, a count for the rest.
TEST(Outline, WhatIsNotOnScreenIsOneLineOfItsHolder) {
  auto combo = acting(node("e1.2", "comboBox", "Left", std::nullopt,
                           {hidden(node("e1.3", "menu", std::nullopt, std::nullopt,
                                        {node("e1.4", "menuItem", "Left"), node("e1.5", "menuItem", "Middle"),
                                         node("e1.6", "menuItem", "Right, or not")}))}));
  // A page's select: the list shows, only the chosen option is on screen.
  auto select = acting(node("e1.7", "comboBox", std::nullopt, std::nullopt,
                            {node("e1.8", "menu", std::nullopt, std::nullopt,
                                  {node("e1.9", "menuItem", "Red"), hidden(node("e1.10", "menuItem", "Green"))})}));
  auto page1 = acting(node("e1.11", "radioButton", "Page 1", std::nullopt, {node("e1.12", "button", "On page 1")}));
  auto page2 = acting(
      node("e1.13", "radioButton", "Page 2", std::nullopt,
           {hidden(node("e1.14", "group", std::nullopt, std::nullopt, {node("e1.15", "button", "On page 2")}))}));
  // A menu lists what opening it shows: its items and its submenus.
  auto file = acting(node("e1.16", "menu", "File", std::nullopt,
                          {hidden(node("e1.17", "menu", "New", std::nullopt, {node("e1.23", "menuItem", "Sheet")})),
                           hidden(node("e1.18", "menuItem", "Quit"))}));
  // A button's closed context menu is nothing a person sees.
  auto back = acting(node("e1.24", "button", "Back", std::nullopt, {hidden(node("e1.25", "menu", "Back"))}));
  // A closed popover has no place; content scrolled away has one.
  auto popover = hidden(node("e1.19", "group", std::nullopt, std::nullopt, {node("e1.20", "button", "Inspector")}));
  auto scrolledAway = framed(hidden(node("e1.22", "button", "Later")), 0, 900, 80, 20);
  auto focusedHidden = hidden(node("e1.21", "textField", "Search"));
  focusedHidden.focused = true;
  auto window = node("e1.1", "window", "Widgets", std::nullopt,
                     {combo, select, page1, page2, file, back, popover, focusedHidden, scrolledAway});
  EXPECT_EQ(
      linesOf({window}),
      (Lines{{0, R"(window "Widgets" [ref=e1.1])"},
             {1, R"(comboBox "Left" [ref=e1.2] options: Left, Middle, "Right, or not")"},
             {1, R"(comboBox [ref=e1.7] options: Red, Green)"},
             {1, R"(radioButton "Page 1" [ref=e1.11])"},
             {2, R"(button "On page 1" [ref=e1.12])"},
             {1, R"(radioButton "Page 2" [ref=e1.13] (not shown))"},
             {1, R"(menu "File" [ref=e1.16] items: New, Quit)"},
             {1, R"(button "Back" [ref=e1.24])"},
             {1, R"(textField "Search" [ref=e1.21] focused)"},
             {1, "… 1 more not on screen (hidden, or scrolled out of view): snapshot with full: true to list them"}}));
  // full keeps every node and marks the hidden ones.
  auto full = linesOf({window}, options(true));
  EXPECT_EQ(full.size(), 25u);
  EXPECT_EQ(full[2].second, R"(menu [ref=e1.3] (not on screen))");
  // A window that reads as hidden as a whole does not say what is on
  // screen: all of it is shown.
  auto all = linesOf({hidden(node("e2.1", "window", "Quiet", std::nullopt,
                                  {hidden(node("e2.2", "button", "A")), hidden(node("e2.3", "button", "B"))}))});
  EXPECT_EQ(
      all,
      (Lines{{0, R"(window "Quiet" [ref=e2.1])"}, {1, R"(button "A" [ref=e2.2])"}, {1, R"(button "B" [ref=e2.3])"}}));
}

// Names from labels, separators and fillers, text shown through the text
// interface.
TEST(Outline, ControlsShowTheirLabelsAndTextsWithoutNoise) {
  auto city = node("e1.3", "textField");
  city.name = "City:";
  city.nameFrom = NameSource::labelledBy;
  auto title = node("e1.5", "textField", std::nullopt, "draft");
  title.name = "Title:";
  title.nameFrom = NameSource::inferred;
  auto paragraph = node("e1.7", "paragraph");
  paragraph.text = std::string(310, 'a');
  paragraph.textLength = 5000;
  auto terminal = node("e1.8", "terminal");
  std::string screen;
  for (int i = 0; i < 100; ++i) screen += "line " + std::to_string(i) + "\n";
  screen += "$ echo done\ndone";
  terminal.text = screen;
  auto window =
      node("e1.1", "window", "Form", std::nullopt,
           {node("e1.2", "staticText", "City:", "City:"), city, node("e1.4", "staticText", "Title:", "Title:"), title,
            // A toolkit that names the field after its caption itself.
            node("e1.11", "staticText", "Zip:", "Zip:"), node("e1.12", "textField", "Zip:"), node("e1.6", "splitter"),
            node("e1.9", "group"), paragraph, terminal, node("e1.10", "staticText", "Elsewhere:", "Elsewhere:"),
            // A button's caption inside it is its name again.
            acting(node("e1.13", "button", "Try Again", std::nullopt, {node("e1.14", "staticText", "Try Again ")}))});
  // A browser lets every node be clicked, and its <label> holds its text
  // again: the caption still goes, as does a cell's own text.
  auto press = [](AxNode n) {
    n.actions = {"press"};
    return n;
  };
  auto browserLabel =
      press(node("e3.2", "staticText", "Email", "Email", {press(node("e3.3", "staticText", "Email", "Email"))}));
  auto browserCell = press(node("e3.6", "cell", "Tea", "Tea", {press(node("e3.7", "staticText", "Tea", "Tea"))}));
  auto page = node("e3.1", "webArea", "Form", std::nullopt,
                   {browserLabel, press(node("e3.4", "textField", "Email")),
                    node("e3.5", "row", std::nullopt, std::nullopt, {browserCell})});
  // GTK 4: a menu button around its button of the same name, a label
  // listing its own commands, an unnamed icon.
  auto label = node("e5.4", "staticText", "Open", "Open");
  label.actions = {"clipboard.copy", "menu.popup"};
  auto inner = acting(node("e5.3", "button", "Open", std::nullopt, {label, node("e5.5", "widget")}));
  EXPECT_EQ(linesOf({node("e5.1", "window", "Editor", std::nullopt,
                          {node("e5.2", "button", "Open", std::nullopt, {inner})})}),
            (Lines{{0, R"(window "Editor" [ref=e5.1])"}, {1, R"(button "Open" [ref=e5.3])"}}));
  EXPECT_EQ(linesOf({page}), (Lines{{0, R"(webArea "Form" [ref=e3.1])"},
                                    {1, R"(textField "Email" [ref=e3.4])"},
                                    {1, R"(row [ref=e3.5]: "Tea" [ref=e3.6])"}}));
  auto lines = linesOf({window});
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1].second, R"(textField "City:" [ref=e1.3])");
  EXPECT_EQ(lines[2].second, R"(textField "Title:" = "draft" [ref=e1.5] (name inferred))");
  EXPECT_EQ(lines[3].second, R"(textField "Zip:" [ref=e1.12])");
  lines.erase(lines.begin() + 3);
  EXPECT_EQ(lines[3].second, "paragraph [ref=e1.7]: \"" + std::string(300, 'a') + "…\" (5000 characters)");
  // A terminal shows its last lines, where new output appears.
  EXPECT_EQ(lines[4].second.rfind("terminal [ref=e1.8]: \"…", 0), 0u) << lines[4].second;
  EXPECT_NE(lines[4].second.find("$ echo done\\ndone\""), std::string::npos) << lines[4].second;
  EXPECT_EQ(lines[4].second.find("line 1\\n"), std::string::npos) << lines[4].second;
  EXPECT_EQ(lines[5].second, R"(staticText "Elsewhere:" [ref=e1.10])");
  EXPECT_EQ(lines[6].second, R"(button "Try Again" [ref=e1.13])");
  EXPECT_EQ(lines.size(), 7u);
}

// Rows read as rows: plain cells in one line, a table's header in one,
// cells listed without rows grouped by where they are; cells that act keep
// their refs. Long runs of alike siblings show their start and how to list
// the rest.
TEST(Outline, TablesReadAsRowsAndLongRunsAreCut) {
  auto header = [](std::string ref, std::string label) {
    return acting(node(std::move(ref), "tableColumnHeader", std::move(label)));
  };
  auto cell = [](std::string ref, std::optional<std::string> text, double y) {
    auto c = framed(node(std::move(ref), "cell", text, text), 0, y, 50, 20);
    c.actions = {"confirm"};
    return c;
  };
  // A check box in a row acts on its own; a click on another cell selects
  // the row.
  auto toggle = cell("e1.9", std::nullopt, 30);
  toggle.actions = {"press", "confirm"};
  auto table = node("e1.2", "table", std::nullopt, std::nullopt,
                    {header("e1.3", "Name"), header("e1.4", "Nick"), toggle, cell("e1.5", "Andrea", 30),
                     cell("e1.6", "Cimi", 30), cell("e1.7", std::nullopt, 50), cell("e1.8", "Otto", 50)});
  table.focused = true;  // a table that says nothing else is still shown when focused
  // A spreadsheet's cells: named by their address, holding their value.
  auto sheetRow =
      node("e1.40", "row", std::nullopt, std::nullopt,
           {node("e1.41", "cell", "A1", "42"), node("e1.42", "cell", "B1"), node("e1.43", "cell", "C1", "C1")});
  auto htmlRow = node("e1.10", "row", std::nullopt, std::nullopt,
                      {node("e1.11", "cell", std::nullopt, std::nullopt, {node("e1.12", "staticText", "Ada")}),
                       node("e1.13", "cell", "1815")});
  auto richRow = node("e1.14", "row", std::nullopt, std::nullopt,
                      {node("e1.15", "cell", std::nullopt, std::nullopt, {acting(node("e1.16", "link", "Ada"))})});
  std::vector<AxNode> items;
  for (int i = 1; i <= 25; ++i) {
    std::string ref = "e1." + std::to_string(100 + i);
    items.push_back(
        node(ref, "row", std::nullopt, std::nullopt, {node(ref + "0", "staticText", "Item " + std::to_string(i))}));
  }
  auto list = node("e1.30", "list", "Items", std::nullopt, items);
  auto window = node("e1.1", "window", "Data", std::nullopt, {table, sheetRow, htmlRow, richRow, list});
  auto lines = linesOf({window});
  const Lines head = {
      {0, R"(window "Data" [ref=e1.1])"},
      {1, "table [ref=e1.2] focused"},
      {2, R"(header: "Name" [ref=e1.3] | "Nick" [ref=e1.4])"},
      {2, R"(row [ref=e1.5]: "" [ref=e1.9] | "Andrea" | "Cimi")"},
      {2, R"(row [ref=e1.8]: "" | "Otto")"},
      {1, R"(row [ref=e1.40]: "A1" = "42" | "B1" | "C1")"},
      {1, R"(row [ref=e1.10]: "Ada" | "1815")"},
      // A cell that says nothing by itself folds like any container.
      {1, "row [ref=e1.14]"},
      {2, R"(link "Ada" [ref=e1.16])"},
      {1, R"(list "Items" [ref=e1.30])"},
  };
  ASSERT_EQ(lines.size(), head.size() + Outline::kRunShown + 1);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(lines[head.size()].second, R"(row [ref=e1.101]: "Item 1")");
  EXPECT_EQ(lines.back(),
            (std::pair<int, std::string>{2, "… 15 more rows like these: snapshot with ref=e1.30 to list them all"}));
  // Rows scrolled away are counted even where the toolkit gives them no
  // place.
  auto scrolled = items;
  for (std::size_t i = 12; i < scrolled.size(); ++i) scrolled[i].showing = false;
  auto shortList = linesOf({node("e1.30", "list", "Items", std::nullopt, scrolled)});
  ASSERT_EQ(shortList.size(), 14u);
  EXPECT_EQ(shortList.back().second,
            "… 13 more not on screen (hidden, or scrolled out of view): snapshot with full: true to list them");
  // Read from the list's ref, all of it.
  EXPECT_EQ(linesOf({list}, options(false, std::nullopt, "e1.30")).size(), 26u);
  // Controls are each their own, however many: a calculator's keys.
  std::vector<AxNode> keys;
  for (int i = 0; i < 25; ++i) keys.push_back(acting(node("e4." + std::to_string(i + 2), "button", std::to_string(i))));
  EXPECT_EQ(linesOf({node("e4.1", "window", "Calculator", std::nullopt, keys)}).size(), 26u);
  // A run of exactly the longest kept is shown whole.
  items.resize(Outline::kLongestRun);
  auto whole = linesOf({node("e1.30", "list", "Items", std::nullopt, items)});
  EXPECT_EQ(whole.size(), Outline::kLongestRun + 1) << whole.back().second;
}

}  // namespace
}  // namespace tessel
