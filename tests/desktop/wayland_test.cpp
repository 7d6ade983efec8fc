// The Wayland backend on a headless sway with two outputs (the second at
// scale 2), with native Wayland GTK 3, GTK 4 and Qt 5 applications: frames
// are where clicks land (the applications say what was pressed), keys and
// shortcuts arrive, captures are the compositor's own pixels, and what the
// compositor cannot do is said, never pretended.

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

class Wayland : public Desktop {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/tessel-wayland-XXXXXX";
    state_ = mkdtemp(dir);
    std::string env =
        run(sourcePath("deploy/tessel-desktop-session") + " start --wayland --outputs 2 " + state_ + " 2>&1");
    std::istringstream lines(env);
    std::string line;
    while (std::getline(lines, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos || line.find(' ') < eq) continue;
      setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    unsetenv("DISPLAY");
    ready_ = getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY");
    if (!ready_) std::fprintf(stderr, "the Wayland session did not start:\n%s\n", env.c_str());
  }
  static void TearDownTestSuite() {
    run(sourcePath("deploy/tessel-desktop-session") + " stop " + state_);
    for (const char* v : {"WAYLAND_DISPLAY", "SWAYSOCK", "QT_QPA_PLATFORM"}) unsetenv(v);
  }

  static std::string sway(const std::string& command) { return run("swaymsg '" + command + "' 2>&1"); }

  // The rectangle sway gives the process's window (layout points).
  static Json swayRect(pid_t pid) {
    std::function<Json(const Json&)> find = [&](const Json& n) -> Json {
      if (n.value("pid", 0) == pid && n.contains("rect")) return n["rect"];
      for (const char* key : {"nodes", "floating_nodes"})
        if (n.contains(key))
          for (const auto& c : n[key])
            if (Json r = find(c); !r.is_null()) return r;
      return nullptr;
    };
    Json tree = Json::parse(run("swaymsg -t get_tree"), nullptr, false);
    return tree.is_discarded() ? Json() : find(tree);
  }

  // Floats the process's window on an output at a place (layout points)
  // and size; what sway answered, for the test's message. (sway forgets a
  // command's criteria once the window moved to another output.)
  static std::string place(pid_t pid, const std::string& output, int x, int y, int w, int h) {
    const std::string which = "[pid=" + std::to_string(pid) + "] ";
    // A toolkit says its window is shown a moment before sway maps it.
    eventually([&] { return !swayRect(pid).is_null(); });
    std::string said = sway(which + "move container to output " + output) +
                       sway(which + "floating enable, resize set " + std::to_string(w) + " " + std::to_string(h) +
                            ", move absolute position " + std::to_string(x) + " " + std::to_string(y));
    // The window is there once sway says so.
    eventually([&] {
      Json rect = swayRect(pid);
      return !rect.is_null() && rect["x"] == x && rect["y"] == y;
    });
    return said;
  }

  // The app's tree once a node `accept` takes is in it with a frame.
  static Json nodeOnceThere(HelperProcess& h, pid_t pid, const std::function<bool(const Json&)>& accept,
                            Json* all = nullptr) {
    Json found;
    eventually([&] {
      Json nodes = request(
          h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", pid}, {"maxDepth", 30}}}})["result"]["nodes"];
      if (all) *all = nodes;
      found = findWhere(nodes, accept);
      return !found.is_null() && found.contains("frame");
    });
    return found;
  }
  static Json labelled(HelperProcess& h, pid_t pid, const std::string& role, const std::string& label) {
    return nodeOnceThere(h, pid, [&](const Json& n) { return n["role"] == role && n.value("label", "") == label; });
  }

  // A double click (two presses, always synthesized) at a point.
  static Json doubleClick(HelperProcess& h, double x, double y) {
    return request(h, {{"id", 2},
                       {"method", "click"},
                       {"params", {{"target", {{"kind", "point"}, {"x", x}, {"y", y}}}, {"clickCount", 2}}}});
  }
  static std::size_t count(const std::string& file, const std::string& line) { return linesOf(file, line).size(); }
};

TEST_F(Wayland, DoctorSaysWhatTheCompositorOffers) {
  std::string out = run(std::string(TESSEL_HELPER_BINARY) + " doctor 2>&1");
  for (const char* part :
       {"Wayland on sway", "protocol wlr-screencopy: offered", "protocol wlr-virtual-pointer: offered",
        "protocol virtual-keyboard: offered", "sway IPC: sway", "accessibility bus: connected"})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  // The X11 desktop can still be chosen; with no X display it says so.
  std::string x11 = run("TESSEL_COMPUTER_USE_DESKTOP=x11 " + std::string(TESSEL_HELPER_BINARY) + " doctor 2>&1");
  EXPECT_NE(x11.find("X11"), std::string::npos) << x11;
  std::string wrong = run("TESSEL_COMPUTER_USE_DESKTOP=mir " + std::string(TESSEL_HELPER_BINARY) + " doctor 2>&1");
  EXPECT_NE(wrong.find("names no desktop"), std::string::npos) << wrong;
}

// GTK 3 draws its own shadow around a floating window and reports its frame
// with it; the window's content is placed where sway shows it, on the
// first output and on the scale-2 one.
TEST_F(Wayland, ClicksLandWhereFramesSayOnBothOutputs) {
  std::string output = state_ + "/fixture.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  struct Case {
    const char* output;
    int x, y;
  };
  for (const Case& c : {Case{"HEADLESS-1", 150, 120}, Case{"HEADLESS-2", 2100, 200}}) {
    SCOPED_TRACE(c.output);
    const std::string placed = place(app, c.output, c.x, c.y, 800, 500);
    Json window;
    ASSERT_TRUE(eventually([&] {
      window = labelled(h, app, "window", "Fixture App");
      Json rect = swayRect(app);
      return !window.is_null() && window["frame"]["width"].get<double>() > 0 && !rect.is_null() && rect["x"] == c.x &&
             rect["y"] == c.y;
    })) << placed
        << swayRect(app).dump();
    Json button = labelled(h, app, "button", "Press me");
    ASSERT_FALSE(button.is_null());
    const Json& f = button["frame"];
    const double x = f["x"], y = f["y"], w = f["width"], hgt = f["height"];
    // Inside at the centre and at both corners: each double click presses
    // twice; just outside it presses nothing.
    struct Probe {
      double x, y;
      bool presses;
    };
    const Probe probes[] = {{x + w / 2, y + hgt / 2, true},
                            {x + 1, y + 1, true},
                            {x + w - 1.5, y + hgt - 1.5, true},
                            {x - 3, y + hgt / 2, false},
                            {x + w / 2, y + hgt + 3, false}};
    for (const auto& p : probes) {
      const std::size_t before = linesOf(output, "status: pressed").size();
      Json clicked = doubleClick(h, p.x, p.y);
      ASSERT_EQ(clicked["result"]["method"], "synthesized") << clicked.dump();
      if (p.presses) {
        EXPECT_TRUE(eventually([&] { return linesOf(output, "status: pressed").size() == before + 2; }))
            << "at " << p.x << "," << p.y << " in " << f.dump();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(linesOf(output, "status: pressed").size(), before) << "at " << p.x << "," << p.y;
      }
    }
  }
}

TEST_F(Wayland, KeysAndShortcutsReachAGtkApplication) {
  std::string output = state_ + "/keys.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json front = frontmostOnce(h, app);
  ASSERT_EQ(front["result"]["pid"], app) << front.dump();
  EXPECT_EQ(front["result"]["id"], "fixture-app") << "the app_id GTK 3 gives its Wayland window names it";
  // The entry has the focus: keys typed one by one, with shift, then
  // control+a and a replacement: a shortcut works as a person's does.
  for (const char* chord : {"h", "i", "shift+1"})
    ASSERT_EQ(request(h, {{"id", 3}, {"method", "key"}, {"params", {{"chord", chord}}}})["result"]["method"],
              "synthesized");
  EXPECT_TRUE(eventually([&] { return contents(output).find("status: entry: hi!\n") != std::string::npos; }))
      << contents(output);
  request(h, {{"id", 4}, {"method", "key"}, {"params", {{"chord", "ctrl+a"}}}});
  request(h, {{"id", 5}, {"method", "key"}, {"params", {{"chord", "z"}}}});
  EXPECT_TRUE(eventually([&] { return contents(output).find("status: entry: z\n") != std::string::npos; }))
      << "control+a selected the text, z replaced it: " << contents(output);
  // Tab then space toggles the check box.
  request(h, {{"id", 6}, {"method", "key"}, {"params", {{"chord", "tab"}}}});
  request(h, {{"id", 7}, {"method", "key"}, {"params", {{"chord", "space"}}}});
  EXPECT_TRUE(eventually([&] { return contents(output).find("status: check: on\n") != std::string::npos; }))
      << contents(output);
}

// A terminal takes text only as keys: characters the US layout lacks are
// typed through keys the keyboard's keymap gains for them.
TEST_F(Wayland, TextTypedAsKeysArrivesWhole) {
  std::string file = state_ + "/typed.txt";
  pid_t term = spawn({"lxterminal", "--no-remote", "-e", "sh -c 'stty -echo; cat > " + file + "'"});
  ASSERT_GT(term, 0);
  HelperProcess h({"", {}});
  Json front;
  ASSERT_TRUE(eventually([&] {
    front = request(h, {{"id", 1}, {"method", "frontmostApp"}});
    return front["ok"] == true && front["result"].value("name", "").find("erminal") != std::string::npos;
  })) << front.dump();
  Json typed = request(h, {{"id", 2}, {"method", "type"}, {"params", {{"text", "Grüße, wörld ✓ € 😀 $(A)\n"}}}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_EQ(typed["result"]["method"], "synthesized") << typed.dump();
  std::string got;
  EXPECT_TRUE(eventually([&] {
    got = contents(file);
    return !got.empty() && got.back() == '\n';
  })) << got;
  EXPECT_EQ(got, "Grüße, wörld ✓ € 😀 $(A)\n") << "every character arrived, in order";
}

// Pixels the helper captured against grim's capture of the same output.
TEST_F(Wayland, CapturesAreTheCompositorsPixels) {
  std::string output = state_ + "/capture.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  const std::string placed = place(app, "HEADLESS-2", 2100, 200, 800, 500);
  ASSERT_FALSE(labelled(h, app, "button", "Press me").is_null());
  ASSERT_TRUE(eventually([&] {
    Json rect = swayRect(app);
    return !rect.is_null() && rect["x"] == 2100;
  })) << placed
      << swayRect(app).dump();
  struct Case {
    const char* output;
    int index, width, height;
  };
  auto ids = [&] {
    // The displays' ids (the compositor's names for its outputs, small
    // numbers), in its order.
    std::vector<std::uint32_t> out;
    for (std::uint32_t id = 1; id < 200 && out.size() < 2; ++id) {
      Json r = request(h, {{"id", 2}, {"method", "capture"}, {"params", {{"displayId", id}, {"maxLongEdge", 16}}}});
      if (r["ok"] == true && r["result"]["display"]["displayId"] == id) out.push_back(id);
    }
    return out;
  }();
  ASSERT_EQ(ids.size(), 2u);
  for (const Case& c : {Case{"HEADLESS-1", 0, 1920, 1080}, Case{"HEADLESS-2", 1, 3840, 2160}}) {
    SCOPED_TRACE(c.output);
    // The caret blinks: compare while it is still.
    Json r = request(h, {{"id", 3},
                         {"method", "capture"},
                         {"params", {{"displayId", ids[static_cast<std::size_t>(c.index)]}, {"maxLongEdge", 4000}}}});
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    Picture mine = decodeCapture(r);
    std::string file = state_ + "/" + c.output + ".png";
    run("grim -o " + std::string(c.output) + " " + file);
    int w = 0, hgt = 0, n = 0;
    unsigned char* theirs = stbi_load(file.c_str(), &w, &hgt, &n, 4);
    ASSERT_NE(theirs, nullptr) << "grim captured " << c.output;
    EXPECT_EQ(mine.width, c.width);
    EXPECT_EQ(mine.height, c.height);
    ASSERT_EQ(w, mine.width);
    ASSERT_EQ(hgt, mine.height);
    std::size_t same = 0, all = static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt);
    for (std::size_t i = 0; i < all; ++i)
      if (std::equal(theirs + i * 4, theirs + i * 4 + 3, mine.rgba.data() + i * 4)) ++same;
    stbi_image_free(theirs);
    EXPECT_GT(static_cast<double>(same) / static_cast<double>(all), 0.999) << same << " of " << all;
  }
  // sway cannot leave a window out of a capture: the answer says whose
  // windows it shows instead of claiming they were left out.
  Json excluded = request(
      h, {{"id", 4}, {"method", "capture"}, {"params", {{"displayId", ids[1]}, {"excludePids", Json::array({app})}}}});
  ASSERT_EQ(excluded["ok"], true) << excluded.dump().substr(0, 300);
  EXPECT_EQ(excluded["result"]["excludedPids"], Json::array());
  EXPECT_EQ(excluded["result"]["notExcludedPids"], Json::array({app}));
}

// The overlay is a layer surface over every window: grim sees it, a click
// goes through it to the window beneath, and the helper's own captures
// never show it.
TEST_F(Wayland, TheOverlayShowsTakesNoClicksAndStaysOutOfCaptures) {
  std::string output = state_ + "/overlay.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  place(app, "HEADLESS-1", 100, 100, 800, 500);
  Json button = labelled(h, app, "button", "Press me");
  ASSERT_FALSE(button.is_null());
  const Json& f = button["frame"];
  const double x = f["x"].get<double>() + f["width"].get<double>() / 2,
               y = f["y"].get<double>() + f["height"].get<double>() / 2;
  auto blueIn = [](const unsigned char* px, std::size_t pixels) {
    std::size_t blue = 0;
    for (std::size_t i = 0; i < pixels * 4; i += 4) blue += px[i] == 0 && px[i + 1] == 122 && px[i + 2] == 255;
    return blue;
  };
  auto grimBlue = [&] {
    std::string file = state_ + "/overlay.png";
    run("grim -o HEADLESS-1 " + file);
    int w = 0, hgt = 0, n = 0;
    unsigned char* px = stbi_load(file.c_str(), &w, &hgt, &n, 4);
    if (!px) return std::size_t{0};
    std::size_t blue = blueIn(px, static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt));
    stbi_image_free(px);
    return blue;
  };
  ASSERT_EQ(grimBlue(), 0u) << "nothing of the accent's blue before the overlay";
  // The first click announces itself and lands through the overlay; the
  // second comes while the overlay shows where it acts.
  for (int i = 1; i <= 2; ++i) {
    Json clicked = doubleClick(h, x, y);
    ASSERT_EQ(clicked["ok"], true) << clicked.dump();
    EXPECT_TRUE(eventually([&] {
      return linesOf(output, "status: pressed").size() == static_cast<std::size_t>(2 * i);
    })) << "the click went through the overlay: "
        << contents(output);
  }
  EXPECT_GT(grimBlue(), 0u) << "the compositor shows the overlay";
  Json capture = request(h, {{"id", 3}, {"method", "capture"}, {"params", {{"maxLongEdge", 1920}}}});
  Picture mine = decodeCapture(capture);
  ASSERT_GT(mine.width, 0);
  EXPECT_EQ(blueIn(mine.rgba.data(), static_cast<std::size_t>(mine.width) * static_cast<std::size_t>(mine.height)), 0u)
      << "no overlay pixels in the helper's capture";
  EXPECT_GT(grimBlue(), 0u) << "the overlay is back after the capture";
  EXPECT_TRUE(eventually([&] { return grimBlue() == 0; })) << "it hides a while after the last action";
}

// The clipboard through wlr-data-control, with wl-clipboard's programs and
// an application's own paste.
TEST_F(Wayland, ClipboardRoundTripsWithOtherPrograms) {
  std::string output = state_ + "/paste.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  run("printf 'copied by wl-copy ✓' | wl-copy");
  Json read;
  ASSERT_TRUE(eventually([&] {
    read = request(h, {{"id", 1}, {"method", "clipboardRead"}});
    return read["result"].value("text", "") == "copied by wl-copy ✓";
  })) << read.dump();
  Json wrote = request(h, {{"id", 2}, {"method", "clipboardWrite"}, {"params", {{"text", "set by the helper ✓"}}}});
  ASSERT_EQ(wrote["ok"], true) << wrote.dump();
  EXPECT_EQ(run("timeout 5 wl-paste -n"), "set by the helper ✓") << "another program pastes what the helper set";
  // The application pastes it with its own shortcut, into its entry.
  ASSERT_EQ(frontmostOnce(h, app)["result"]["pid"], app);
  request(h, {{"id", 3}, {"method", "key"}, {"params", {{"chord", "ctrl+v"}}}});
  EXPECT_TRUE(eventually([&] {
    return contents(output).find("status: entry: set by the helper ✓\n") != std::string::npos;
  })) << contents(output);
}

TEST_F(Wayland, Gtk4AndQtApplicationsAreDrivenByPoint) {
  HelperProcess h({"", {}});
  {
    std::string out = state_ + "/gtk4.out";
    pid_t app = spawn({"/usr/bin/python3", sourcePath("tests/apps/gtk4_check.py")}, out);
    ASSERT_TRUE(eventually([&] { return contents(out).find("ready") != std::string::npos; }));
    place(app, "HEADLESS-2", 2300, 300, 400, 200);
    Json check = labelled(h, app, "checkBox", "Remember me");
    ASSERT_FALSE(check.is_null());
    const Json& f = check["frame"];
    Json clicked = doubleClick(h, f["x"].get<double>() + 10, f["y"].get<double>() + f["height"].get<double>() / 2);
    EXPECT_EQ(clicked["result"]["method"], "synthesized") << clicked.dump();
    EXPECT_TRUE(eventually([&] { return count(out, "check: off") == 1 && count(out, "check: on") == 1; }))
        << "two clicks toggled it on and off: " << contents(out);
  }
  {
    std::string out = state_ + "/qt.out";
    pid_t app = spawn(
        {"env", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "/usr/bin/python3", sourcePath("tests/apps/qt_fixture.py")}, out);
    ASSERT_TRUE(eventually([&] { return contents(out).find("ready") != std::string::npos; }));
    place(app, "HEADLESS-1", 300, 250, 500, 300);
    Json button = nodeOnceThere(h, app, [](const Json& n) { return n["role"] == "button"; });
    ASSERT_FALSE(button.is_null());
    Json clicked = doubleClick(h, button["frame"]["x"].get<double>() + button["frame"]["width"].get<double>() / 2,
                               button["frame"]["y"].get<double>() + button["frame"]["height"].get<double>() / 2);
    EXPECT_EQ(clicked["result"]["method"], "synthesized") << clicked.dump();
    EXPECT_TRUE(eventually([&] { return count(out, "status: pressed") == 2; }))
        << "a double click at the button's centre pressed it twice: " << contents(out);
  }
}

}  // namespace
}  // namespace tessel::testing
