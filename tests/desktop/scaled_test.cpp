// Applications that draw at a scale of their own (GDK_SCALE, the scale
// GNOME sets at 200 %, and QT_SCALE_FACTOR) answer their accessible
// extents in their own pixels. On a large virtual screen, their frames,
// hit tests and synthesized input must all be in the screen's pixels:
// each check here is an effect the application itself reports.

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

class Scaled : public Desktop {
 protected:
  static void SetUpTestSuite() { startDesktop("3840x2160x24"); }

  // Waits for a line the application printed.
  bool printed(const std::string& file, const std::string& line) {
    return eventually([&] { return contents(file).find(line + "\n") != std::string::npos; });
  }
  Json tree(HelperProcess& h, pid_t pid) {
    return request(h,
                   {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", pid}, {"maxDepth", 40}}}})["result"]["nodes"];
  }
  static Json click(HelperProcess& h, const Json& node, int count = 1) {
    return request(h, {{"id", 2},
                       {"method", "click"},
                       {"params", {{"target", {{"kind", "ref"}, {"ref", node["ref"]}}}, {"clickCount", count}}}});
  }
  // The fixture app at scale 2, with its table, its window at (x, y) in
  // its own pixels; once its tree shows the table.
  pid_t scaledFixture(HelperProcess& h, const std::string& output, Json& nodes, int x = 40, int y = 40) {
    pid_t app = spawn({"env", "GDK_SCALE=2", TESSEL_FIXTURE_APP, "--table", "--rows", "8", "--at", std::to_string(x),
                       std::to_string(y)},
                      output);
    eventually([&] {
      nodes = tree(h, app);
      return !findNode(nodes, "cell", "Banana").is_null() && !findNode(nodes, "button", "Press me").is_null();
    });
    return app;
  }
  static double centreX(const Json& n) { return n["frame"]["x"].get<double>() + n["frame"]["width"].get<double>() / 2; }
};

TEST_F(Scaled, Gtk3AtScaleTwoIsReadAndDrivenInScreenPixels) {
  std::string out = state_ + "/gtk3.out";
  HelperProcess h({"", {}});
  Json nodes;
  pid_t app = scaledFixture(h, out, nodes);
  ASSERT_TRUE(printed(out, "ready"));
  Json window = nodes[0], press = findNode(nodes, "button", "Press me");
  ASSERT_FALSE(press.is_null()) << nodes.dump().substr(0, 400);
  // The window asked for (40, 40) in its own pixels: (80, 80) on screen,
  // and twice as large as GTK says.
  EXPECT_EQ(window["frame"]["x"], 80.0);
  EXPECT_EQ(window["frame"]["y"], 80.0);
  EXPECT_GT(window["frame"]["width"].get<double>(), 1200.0);

  // Synthesized: a double click at the frame's centre reaches the button.
  EXPECT_EQ(click(h, press, 2)["result"]["method"], "synthesized");
  EXPECT_TRUE(printed(out, "status: pressed 2")) << contents(out);

  // A point in the lower right of the window hits what is there, not the
  // element at half the coordinates.
  Json reset = findNode(nodes, "button", "Reset");
  ASSERT_TRUE(clickCentre(h, reset)["ok"] == true);
  EXPECT_TRUE(printed(out, "status: reset"));
  Json row = findNode(nodes, "staticText", "Row 8");
  ASSERT_FALSE(row.is_null());
  Json atRow = clickCentre(h, row);
  EXPECT_EQ(atRow["ok"], true) << atRow.dump();
  EXPECT_TRUE(printed(out, "status: selected: Row 8")) << contents(out);

  // A list row and a table cell clicked by ref are selected, as under the
  // pointer; a double click on the cell activates its row.
  Json row3 = findWhere(nodes, [&](const Json& n) {
    return n["role"] == "row" && n.contains("children") && !findNode(n["children"], "staticText", "Row 3").is_null();
  });
  ASSERT_FALSE(row3.is_null());
  Json selected = click(h, row3);
  EXPECT_EQ(selected["result"]["method"], "accessibility") << selected.dump();
  EXPECT_TRUE(printed(out, "status: selected: Row 3")) << contents(out);
  EXPECT_EQ(contents(out).find("status: row: 3"), std::string::npos) << "selected, not activated";

  Json banana = findNode(nodes, "cell", "Banana");
  Json picked = click(h, banana);
  EXPECT_EQ(picked["ok"], true) << picked.dump();
  EXPECT_TRUE(printed(out, "status: table selected: Banana")) << contents(out);
  EXPECT_EQ(contents(out).find("table activated"), std::string::npos) << "a click does not activate the row";
  Json cherry = findNode(nodes, "cell", "Cherry");
  EXPECT_EQ(click(h, cherry, 2)["result"]["method"], "synthesized");
  EXPECT_TRUE(printed(out, "status: table activated: Cherry")) << contents(out);
  kill(app, SIGTERM);
}

// A dialog over the target: the synthesized click is refused, naming the
// dialog, and the button under it is not pressed.
TEST_F(Scaled, ACoveredTargetIsNotClickedThroughADialog) {
  std::string out = state_ + "/covered.out";
  HelperProcess h({"", {}});
  Json nodes;
  scaledFixture(h, out, nodes);
  ASSERT_TRUE(printed(out, "ready"));
  Json press = findNode(nodes, "button", "Press me"), open = findNode(nodes, "button", "Open dialog");
  ASSERT_EQ(click(h, open)["result"]["method"], "accessibility");
  ASSERT_TRUE(printed(out, "status: dialog opened"));
  // The dialog goes over the button.
  std::string move = "xdotool search --sync --name '^Details$' windowmove --sync " +
                     std::to_string(static_cast<int>(press["frame"]["x"].get<double>()) - 40) + " " +
                     std::to_string(static_cast<int>(press["frame"]["y"].get<double>()) - 60);
  run(move);
  Json refused;
  ASSERT_TRUE(eventually([&] {
    refused = click(h, press, 2);
    return refused["ok"] == false;
  })) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "targetNotFound");
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("window 'Details'"), std::string::npos)
      << refused.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(contents(out).find("status: pressed"), std::string::npos) << "nothing under the dialog was pressed";
}

TEST_F(Scaled, QtAtScaleTwoIsReadAndDrivenInScreenPixels) {
  std::string out = state_ + "/qt.out";
  pid_t app = spawn({"env", "QT_SCALE_FACTOR=2", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "/usr/bin/python3",
                     sourcePath("tests/apps/qt_fixture.py")},
                    out);
  ASSERT_TRUE(printed(out, "ready"));
  HelperProcess h({"", {}});
  Json nodes;
  ASSERT_TRUE(eventually([&] {
    nodes = tree(h, app);
    return !findNode(nodes, "checkBox", "Remember me").is_null();
  }));
  Json check = findNode(nodes, "checkBox", "Remember me"), press = findNode(nodes, "button", "Press me");
  // A double click toggles the box twice, at its place on screen.
  EXPECT_EQ(click(h, check, 2)["result"]["method"], "synthesized");
  EXPECT_TRUE(printed(out, "status: check: on"));
  EXPECT_TRUE(printed(out, "status: check: off")) << contents(out);
  // A point at the button's centre hits the button.
  Json clicked = clickCentre(h, press);
  EXPECT_EQ(clicked["ok"], true) << clicked.dump();
  EXPECT_TRUE(printed(out, "status: pressed")) << contents(out);
}

TEST_F(Scaled, Gtk4AtScaleTwoIsReadAndDrivenInScreenPixels) {
  pid_t app = spawn({"env", "GDK_SCALE=2", "gnome-calculator"}, state_ + "/calculator.out");
  HelperProcess h({"", {}});
  auto button = [](const Json& nodes, const std::string& face) {
    return findWhere(nodes,
                     [&](const Json& n) { return n["role"] == "button" && n.value("label", "").rfind(face, 0) == 0; });
  };
  auto display = [](const Json& nodes) {
    return findWhere(nodes,
                     [](const Json& n) { return n["role"] == "textArea" && n.value("label", "") == "GtkSourceView"; });
  };
  Json nodes;
  ASSERT_TRUE(eventually([&] {
    nodes = tree(h, app);
    return !button(nodes, "=").is_null() && !display(nodes).is_null() && button(nodes, "8").contains("frame");
  })) << nodes.dump().substr(0, 300);
  // Point clicks at the frames' centres and a double click by ref.
  for (const char* face : {"8", "+"}) EXPECT_EQ(clickCentre(h, button(nodes, face))["ok"], true) << face;
  EXPECT_EQ(click(h, button(nodes, "3"), 2)["result"]["method"], "synthesized");
  EXPECT_TRUE(eventually([&] { return display(tree(h, app)).value("value", "") == "8+33"; }))
      << display(tree(h, app)).dump();
}

// GTK 4.8 names its check buttons' role "checkbox" and gives them no
// action: a check box with its state as value, toggled by the pointer.
TEST_F(Scaled, Gtk4CheckButtonsAreCheckBoxes) {
  std::string out = state_ + "/gtk4check.out";
  pid_t app = spawn({"env", "GDK_SCALE=2", "/usr/bin/python3", sourcePath("tests/apps/gtk4_check.py")}, out);
  ASSERT_TRUE(printed(out, "ready"));
  HelperProcess h({"", {}});
  Json check;
  ASSERT_TRUE(eventually([&] {
    check = findNode(tree(h, app), "checkBox", "Remember me");
    return !check.is_null() && check.contains("frame");
  }));
  EXPECT_EQ(check["value"], "0");
  EXPECT_EQ(click(h, check)["ok"], true);
  EXPECT_TRUE(printed(out, "check: on")) << contents(out);
  EXPECT_TRUE(eventually([&] { return findNode(tree(h, app), "checkBox", "Remember me")["value"] == "1"; }));
}

// Two monitors on one screen, the scaled application on the right one:
// its frames, the capture's default display and its clicks are right.
TEST_F(Scaled, AScaledApplicationOnTheRightMonitor) {
  run("xrandr --setmonitor left 1920/508x2160/572+0+0 none >/dev/null 2>&1; "
      "xrandr --setmonitor right 1920/508x2160/572+1920+0 none >/dev/null 2>&1");
  std::string out = state_ + "/right.out";
  HelperProcess h({"", {}});
  Json nodes;
  pid_t app = scaledFixture(h, out, nodes, 1000, 40);
  ASSERT_TRUE(printed(out, "ready"));
  Json press = findNode(nodes, "button", "Press me");
  ASSERT_FALSE(press.is_null());
  EXPECT_GT(press["frame"]["x"].get<double>(), 1920.0) << "on the right monitor";
  ASSERT_TRUE(eventually([&] { return request(h, {{"id", 3}, {"method", "frontmostApp"}})["result"]["pid"] == app; }));
  Json shot = request(h, {{"id", 4}, {"method", "capture"}, {"params", {{"maxLongEdge", 1920}}}});
  EXPECT_EQ(shot["result"]["display"]["bounds"]["x"], 1920.0) << shot["result"]["display"].dump();
  EXPECT_EQ(click(h, press, 2)["result"]["method"], "synthesized");
  EXPECT_TRUE(printed(out, "status: pressed 2")) << contents(out);
  run("xrandr --delmonitor left >/dev/null 2>&1; xrandr --delmonitor right >/dev/null 2>&1");
}

}  // namespace
}  // namespace tessel::testing
