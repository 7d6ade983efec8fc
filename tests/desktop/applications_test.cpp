// Ordinary Debian applications where a careless accessibility client does
// harm: a spreadsheet whose sheet makes its cells on demand, a Qt
// calculator whose result arrives as the helper reads, and a long GTK 3
// list on a machine whose cores are busy. Each test checks the
// application's own result.
#include <signal.h>

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

int countWhere(const Json& nodes, const std::function<bool(const Json&)>& match) {
  int n = 0;
  for (const auto& x : nodes) {
    if (match(x)) ++n;
    if (x.contains("children")) n += countWhere(x["children"], match);
  }
  return n;
}

class Applications : public Desktop {
 protected:
  // The application's tree once it is listed and its tree holds a match.
  Json treeOnceItShows(HelperProcess& h, pid_t pid, const std::function<bool(const Json&)>& match, int seconds = 60) {
    Json nodes;
    eventually(
        [&] {
          if (!listed(h, pid)) return false;
          Json read = request(h, {{"id", 2}, {"method", "axTree"}, {"params", {{"pid", pid}, {"maxDepth", 40}}}});
          if (read["ok"] != true) return false;
          nodes = read["result"]["nodes"];
          return countWhere(nodes, match) > 0;
        },
        seconds);
    return nodes;
  }
};

// Calc's sheet claims two billion cells and makes each when asked: a read
// lists the cells on screen, and Calc is left able to work (typing into a
// cell and copying it gives the value).
TEST_F(Applications, ACalcSheetIsReadThroughItsCellsOnScreenAndCalcStaysResponsive) {
  ASSERT_EQ(access("/usr/bin/localc", X_OK), 0)
      << "LibreOffice Calc is missing: install libreoffice-calc and libreoffice-gtk3";
  pid_t calc = spawn({"sh", "-c",
                      "SAL_USE_VCLPLUGIN=gtk3 exec localc --norestore --nologo "
                      "-env:UserInstallation=file://" +
                          state_ + "/lo-profile 2>&1"},
                     state_ + "/calc.out");
  ASSERT_GT(calc, 0);
  HelperProcess h({"", {}});
  // Calc starts itself over once its new profile is made: its process is
  // found by name.
  pid_t shown = 0;
  ASSERT_TRUE(eventually(
      [&] {
        Json apps = request(h, {{"id", 1}, {"method", "listApps"}});
        for (const auto& a : apps["result"])
          if (a.value("name", "") == "LibreOffice Calc") shown = a["pid"];
        return shown > 0;
      },
      90))
      << "Calc is listed: " << h.request(R"({"id":1,"method":"listApps"})")
      << "\nCalc said: " << contents(state_ + "/calc.out") << run("ps aux | grep -i office");
  const pid_t started = calc;
  calc = shown;
  auto isCell = [](const Json& n) { return n["role"] == "cell"; };
  Json nodes =
      treeOnceItShows(h, calc, [](const Json& n) { return n["role"] == "cell" && n.value("label", "") == "A1"; });
  ASSERT_FALSE(findNode(nodes, "cell", "A1").is_null()) << "the sheet's first cell is read";
  int cells = countWhere(nodes, isCell);
  EXPECT_GT(cells, 100) << "the cells on screen are read";
  EXPECT_LE(cells, 5000) << "not the sheet's two billion";
  EXPECT_FALSE(findNode(nodes, "cell", "C3").is_null()) << "cells are read across rows and columns";
  // Reads again, as an agent does between actions; then Calc must still
  // take typing and a copy.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(request(h, {{"id", 3}, {"method", "axTree"}, {"params", {{"pid", calc}}}})["ok"], true);
  Json a1 = findNode(nodes, "cell", "A1");
  ASSERT_EQ(
      request(h,
              {{"id", 4}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", a1["ref"]}}}}}})["ok"],
      true);
  ASSERT_EQ(request(h, {{"id", 5}, {"method", "type"}, {"params", {{"text", "Tessel 42"}}}})["ok"], true);
  ASSERT_EQ(request(h, {{"id", 6}, {"method", "key"}, {"params", {{"chord", "return"}}}})["ok"], true);
  ASSERT_EQ(request(h, {{"id", 7}, {"method", "key"}, {"params", {{"chord", "up"}}}})["ok"], true);
  ASSERT_EQ(request(h, {{"id", 8}, {"method", "key"}, {"params", {{"chord", "ctrl+c"}}}})["ok"], true);
  std::string copied;
  EXPECT_TRUE(eventually([&] {
    copied = request(h, {{"id", 9}, {"method", "clipboardRead"}})["result"].value("text", "");
    return copied.find("Tessel 42") != std::string::npos;
  })) << "Calc copied the typed cell; the clipboard holds \""
      << copied << "\"";
  // A cell reads as the text it shows, not as the number an empty or
  // text cell also answers (0).
  Json again = request(h, {{"id", 10}, {"method", "axTree"}, {"params", {{"pid", calc}}}});
  EXPECT_EQ(findNode(again["result"]["nodes"], "cell", "A1").value("value", ""), "Tessel 42");
  EXPECT_EQ(findNode(again["result"]["nodes"], "cell", "B2").value("value", ""), "") << "an empty cell shows nothing";
  kill(calc, SIGKILL);
  kill(started, SIGKILL);
}

// KCalc shows a result a moment after a press, and says so with events that
// may arrive while the helper reads: a wait for the result must see it,
// never settle on "unchanged" with the old display.
TEST_F(Applications, AResultKCalcShowsDuringAReadIsSeen) {
  ASSERT_EQ(access("/usr/bin/kcalc", X_OK), 0) << "KCalc is missing: install the kcalc package";
  pid_t kcalc = spawn({"kcalc"}, state_ + "/kcalc.out");
  ASSERT_GT(kcalc, 0);
  HelperProcess h({"", {}});
  Json nodes =
      treeOnceItShows(h, kcalc, [](const Json& n) { return n["role"] == "button" && n.value("label", "") == "7"; });
  Json seven = findNode(nodes, "button", "7");
  ASSERT_FALSE(seven.is_null());
  auto shows = [](const Json& tree, const std::string& text) {
    return countWhere(tree, [&](const Json& n) { return n["role"] == "window" && n.value("label", "") == text; }) > 0;
  };
  for (const std::string display : {"7", "77", "777"}) {
    Json before = request(h, {{"id", 2}, {"method", "axTree"}, {"params", {{"pid", kcalc}}}});
    std::int64_t generation = before["result"]["generation"];
    Json pressed = request(
        h, {{"id", 3}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", seven["ref"]}}}}}});
    ASSERT_EQ(pressed["ok"], true) << pressed.dump();
    seven = findNode(before["result"]["nodes"], "button", "7");
    // As a wait for a text does: read only when something changed.
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      Json diff = request(
          h, {{"id", 4}, {"method", "axTreeDiff"}, {"params", {{"pid", kcalc}, {"sinceGeneration", generation}}}});
      ASSERT_EQ(diff["ok"], true) << diff.dump();
      if (diff["result"]["unchanged"] == true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      generation = diff["result"]["generation"];
      seen = shows(diff["result"]["nodes"], display);
      if (!seen) seven = findNode(diff["result"]["nodes"], "button", "7");
    }
    Json now = request(h, {{"id", 5}, {"method", "axTree"}, {"params", {{"pid", kcalc}}}});
    ASSERT_TRUE(shows(now["result"]["nodes"], display)) << "KCalc itself did not show " << display;
    EXPECT_TRUE(seen) << "the change to " << display << " was called unchanged";
    seven = findNode(now["result"]["nodes"], "button", "7");
  }
  kill(kcalc, SIGKILL);
}

// KCalc shows a pressed button down for a moment and clicks when it comes
// up; a press sent meanwhile was lost, so 77×33 computed 7×33. Presses by
// ref sent back to back must each run, and the result must be KCalc's own
// (its display, and what it copies).
TEST_F(Applications, PressesSentBackToBackEachRunInKCalc) {
  ASSERT_EQ(access("/usr/bin/kcalc", X_OK), 0) << "KCalc is missing: install the kcalc package";
  pid_t kcalc = spawn({"kcalc"}, state_ + "/kcalc.out");
  ASSERT_GT(kcalc, 0);
  HelperProcess h({"", {}});
  Json nodes =
      treeOnceItShows(h, kcalc, [](const Json& n) { return n["role"] == "button" && n.value("label", "") == "="; });
  int id = 10;
  for (const char* label : {"7", "7", "×", "3", "3", "="}) {
    Json button = findNode(nodes, "button", label);
    ASSERT_FALSE(button.is_null()) << label;
    Json pressed = request(
        h, {{"id", ++id}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", button["ref"]}}}}}});
    ASSERT_EQ(pressed["ok"], true) << label << ": " << pressed.dump();
  }
  // KCalc groups digits by the locale ("2,541").
  auto digits = [](std::string text) {
    std::erase(text, ',');
    return text;
  };
  auto shows = [&](const Json& tree, const std::string& text) {
    return countWhere(tree,
                      [&](const Json& n) { return n["role"] == "window" && digits(n.value("label", "")) == text; }) > 0;
  };
  EXPECT_TRUE(eventually([&] {
    return shows(request(h, {{"id", 30}, {"method", "axTree"}, {"params", {{"pid", kcalc}}}})["result"]["nodes"],
                 "2541");
  })) << "KCalc shows 77×33";
  ASSERT_EQ(request(h, {{"id", 31}, {"method", "key"}, {"params", {{"chord", "ctrl+c"}}}})["ok"], true);
  std::string copied;
  EXPECT_TRUE(eventually([&] {
    copied = request(h, {{"id", 32}, {"method", "clipboardRead"}})["result"].value("text", "");
    return digits(copied).find("2541") != std::string::npos;
  })) << "KCalc copied \""
      << copied << "\"";
  kill(kcalc, SIGKILL);
}

// A GTK 3 list of 4,000 rows (GTK finds each row by walking the list) read
// while two busy loops hold both cores: the reads complete, as a plain
// client's walk does.
TEST_F(Applications, ALongGtk3ListReadsWhileTheCoresAreBusy) {
  pid_t app = fixtureApp(state_ + "/long.out", {"--rows", "4000"});
  ASSERT_GT(app, 0);
  std::vector<pid_t> spinners;
  for (int i = 0; i < 2; ++i) spinners.push_back(spawn({"sh", "-c", "while :; do :; done"}));
  HelperProcess h({"", {}});
  for (int i = 0; i < 3; ++i) {
    Json read = request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}});
    EXPECT_EQ(read["ok"], true) << "read " << i << ": " << read.dump().substr(0, 300);
    if (read["ok"] == true) {
      EXPECT_FALSE(findNode(read["result"]["nodes"], "staticText", "Row 1").is_null()) << read.dump().substr(0, 300);
    }
  }
  for (pid_t s : spinners) kill(s, SIGKILL);
}

// The rows of a list with more rows than a read takes: those on screen,
// found without listing all 4,000 (which costs GTK 3 seconds), before and
// after the list is scrolled, also past the 32,767 pixels where X11
// positions wrap; the controls after the list are read too. Each listed
// row is where the screen shows it: a click at its centre selects that row
// (the fixture prints which).
TEST_F(Applications, AListLongerThanAReadTakesListsTheRowsOnScreen) {
  const std::string out = state_ + "/long-view.out";
  pid_t app = fixtureApp(out, {"--rows", "4000"});
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  auto rowsOf = [](const Json& list) {
    std::vector<Json> rows;
    for (const auto& row : list.value("children", Json::array())) rows.push_back(row);
    return rows;
  };
  auto rowName = [](const Json& row) {
    Json text = findWhere(Json::array({row}), [](const Json& n) { return n["role"] == "staticText"; });
    return text.is_null() ? std::string() : text.value("label", "");
  };
  auto read = [&] { return request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}}); };
  struct Step {
    const char* scroll;  // what the wheel turns over before the read: the list, one of its rows, or nothing
    int amount;
    int firstRowAtLeast;
  };
  std::string firstBefore = "Row 1";
  for (const Step& step : {Step{"", 0, 1}, Step{"list", 60, 100}, Step{"row", 700, 1600}}) {
    SCOPED_TRACE(std::string("after scrolling ") + step.scroll + " by " + std::to_string(step.amount));
    if (*step.scroll) {
      Json list = findNode(read()["result"]["nodes"], "list", "Items");
      Json over = std::string(step.scroll) == "list" ? list : rowsOf(list).at(2);
      Json wheel = request(
          h, {{"id", 2},
              {"method", "scroll"},
              {"params",
               {{"target", {{"kind", "ref"}, {"ref", over["ref"]}}}, {"direction", "down"}, {"amount", step.amount}}}});
      ASSERT_EQ(wheel["ok"], true) << wheel.dump();
      ASSERT_TRUE(eventually([&] {
        auto now = rowsOf(findNode(read()["result"]["nodes"], "list", "Items"));
        return !now.empty() && rowName(now.front()) != firstBefore;
      })) << "the list scrolled";
    }
    Json answer = read();
    ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 300);
    Json nodes = answer["result"]["nodes"];
    Json list = findNode(nodes, "list", "Items");
    ASSERT_FALSE(list.is_null());
    auto rows = rowsOf(list);
    ASSERT_GE(rows.size(), 10u) << list.dump().substr(0, 300);
    ASSERT_LE(rows.size(), 30u) << "only what a screen shows";
    EXPECT_EQ(list.value("childrenNotOnScreen", 0), 4000 - static_cast<int>(rows.size())) << list.dump().substr(0, 300);
    EXPECT_FALSE(findWhere(nodes, [](const Json& n) { return n["role"] == "comboBox"; }).is_null())
        << "what follows the list is read too";
    EXPECT_FALSE(answer["result"].value("truncated", false));
    // The rows run in order, with none left out between them.
    int previous = 0;
    for (const auto& row : rows) {
      std::string name = rowName(row);
      ASSERT_EQ(name.rfind("Row ", 0), 0u) << row.dump();
      int number = std::stoi(name.substr(4));
      if (previous) EXPECT_EQ(number, previous + 1) << name;
      previous = number;
    }
    firstBefore = rowName(rows.front());
    EXPECT_GE(std::stoi(firstBefore.substr(4)), step.firstRowAtLeast);
    const Json& middle = rows[rows.size() / 2];
    ASSERT_TRUE(middle.contains("frame")) << middle.dump();
    ASSERT_EQ(clickCentre(h, middle)["ok"], true);
    const std::string expected = "selected: " + rowName(middle) + "\n";
    EXPECT_TRUE(eventually([&] { return contents(out).find(expected) != std::string::npos; }))
        << "clicked " << rowName(middle) << "; the fixture printed: " << contents(out);
  }
}

}  // namespace
}  // namespace tessel::testing
