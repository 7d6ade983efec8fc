// The real backend on a virtual desktop the test starts itself (Xvfb,
// session D-Bus, openbox), checked through other programs: xdotool for the
// pointer, a terminal running cat for typed text, the capture's pixels.

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

TEST_F(Desktop, DoctorFindsEverythingTheDesktopNeeds) {
  auto report = Json::parse(run(std::string(TESSEL_HELPER_BINARY) + " doctor --json 2>/dev/null"));
  EXPECT_EQ(report["ready"], true) << report.dump(2);
  std::vector<std::string> names;
  for (const auto& c : report["checks"]) {
    names.push_back(c["name"]);
    EXPECT_EQ(c["verdict"], "ok") << c.dump();
  }
  for (const char* name : {"X display", "X extensions", "accessibility bus", "accessibility registry", "clipboard"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// An application with a window but nothing on the accessibility bus reads
// as an empty application: doctor names it and says what to set.
TEST_F(Desktop, DoctorNamesApplicationsWithoutAnAccessibilityTree) {
  pid_t term = terminalInto(state_ + "/doctor-term.txt");
  pid_t app = fixtureApp(state_ + "/doctor-app.out");
  ASSERT_GT(term, 0);
  ASSERT_GT(app, 0);
  {
    HelperProcess h({"", {}});
    ASSERT_TRUE(eventually([&] { return listed(h, term) && listed(h, app); }));
  }
  auto report = Json::parse(run(std::string(TESSEL_HELPER_BINARY) + " doctor --json 2>/dev/null"));
  Json check;
  for (const auto& c : report["checks"])
    if (c["name"] == "applications on the bus") check = c;
  ASSERT_TRUE(check.is_object()) << report.dump(2);
  EXPECT_EQ(check["verdict"], "warning") << check.dump();
  std::string detail = check.dump();
  EXPECT_NE(detail.find("xterm (pid " + std::to_string(term) + ")"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("pid " + std::to_string(app) + ")"), std::string::npos)
      << "the GTK application answers: " << detail;
  EXPECT_NE(detail.find("GTK_MODULES=gail:atk-bridge"), std::string::npos) << detail;
  kill(term, SIGKILL);
  kill(app, SIGKILL);
}

TEST_F(Desktop, ApplicationsPointerAndTyping) {
  std::string file = state_ + "/typed.txt";
  pid_t term = terminalInto(file);
  HelperProcess h({"", {}});
  ASSERT_TRUE(eventually([&] { return listed(h, term); })) << "the terminal shows up as an application";
  Json front = frontmostOnce(h, term);
  ASSERT_EQ(front["result"]["pid"], term) << front.dump();
  EXPECT_EQ(front["result"]["id"], "debian-xterm") << "identified by its desktop entry";
  EXPECT_EQ(front["result"]["name"], "XTerm");

  EXPECT_EQ(h.request(R"({"id":3,"method":"mouseMove","params":{"target":{"kind":"point","x":640,"y":360}}})"),
            R"({"id":3,"ok":true,"result":{"ok":true,"method":"synthesized"}})");
  EXPECT_NE(run("xdotool getmouselocation").find("x:640 y:360"), std::string::npos);
  EXPECT_EQ(h.request(R"({"id":4,"method":"cursorPosition"})"), R"({"id":4,"ok":true,"result":{"x":640.0,"y":360.0}})");
  // The terminal has no accessibility: a click on it is still aimed at it,
  // and synthesized.
  EXPECT_EQ(
      Json::parse(h.request(
          R"({"id":7,"method":"click","params":{"target":{"kind":"point","x":300,"y":200}}})"))["result"]["method"],
      "synthesized");
  EXPECT_NE(run("xdotool getmouselocation").find("x:300 y:200"), std::string::npos);

  EXPECT_EQ(Json::parse(h.request(R"({"id":5,"method":"type","params":{"text":"hello wörld ✓ 😀\n"}})"))["ok"], true);
  EXPECT_EQ(Json::parse(h.request(R"({"id":6,"method":"key","params":{"chord":"ctrl+d"}})"))["ok"], true);
  std::string typed;
  EXPECT_TRUE(eventually([&] {
    typed = contents(file);
    return !typed.empty() && typed.back() == '\n';
  }));
  EXPECT_EQ(typed, "hello wörld ✓ 😀\n") << "every character arrived, in order";
}

TEST_F(Desktop, TypingAndKeysReachAGtkApplication) {
  std::string output = state_ + "/fixture.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json front = frontmostOnce(h, app);
  ASSERT_EQ(front["result"]["pid"], app) << front.dump();
  EXPECT_EQ(front["result"]["id"], "org.example.FixtureApp") << "the GTK application id, there is no desktop entry";

  // The entry has the focus when the window opens: text without a target
  // goes to the focused element, through its text interface.
  EXPECT_EQ(Json::parse(h.request(R"({"id":2,"method":"type","params":{"text":"Grüße ✓"}})"))["result"]["method"],
            "accessibility");
  EXPECT_TRUE(eventually([&] { return contents(output).find("status: entry: Grüße ✓\n") != std::string::npos; }))
      << contents(output);
  // Tab moves on to the check box; space toggles it.
  EXPECT_EQ(Json::parse(h.request(R"({"id":3,"method":"key","params":{"chord":"tab"}})"))["result"]["method"],
            "synthesized");
  EXPECT_EQ(Json::parse(h.request(R"({"id":4,"method":"key","params":{"chord":"space"}})"))["result"]["method"],
            "synthesized");
  EXPECT_TRUE(eventually([&] { return contents(output).find("status: check: on\n") != std::string::npos; }))
      << contents(output);

  // Once a read has the helper hearing the application's events, the
  // focused element follows them: after Tab back and forth, text without
  // a target goes to whatever has the focus now, never to the element the
  // focus was on when it was last looked for.
  ASSERT_EQ(request(h, {{"id", 5}, {"method", "axTree"}, {"params", {{"pid", app}}}})["ok"], true);
  request(h, {{"id", 6}, {"method", "key"}, {"params", {{"chord", "shift+tab"}}}});
  Json toEntry = request(h, {{"id", 7}, {"method", "type"}, {"params", {{"text", "!"}}}});
  EXPECT_EQ(toEntry["ok"], true) << toEntry.dump();
  // (Whether the entry's text was selected by the keyboard's focus is the
  // entry's business: the "!" is what must reach it.)
  auto lastEntry = [&] {
    std::string all = contents(output), line;
    for (std::size_t at = all.find("status: entry: "); at != std::string::npos;
         at = all.find("status: entry: ", at + 1))
      line = all.substr(at, all.find('\n', at) - at);
    return line;
  };
  EXPECT_TRUE(eventually([&] { return lastEntry().ends_with("!"); })) << contents(output);
  request(h, {{"id", 8}, {"method", "key"}, {"params", {{"chord", "tab"}}}});
  Json toCheck = request(h, {{"id", 9}, {"method", "type"}, {"params", {{"text", " "}}}});
  EXPECT_EQ(toCheck["ok"], true) << toCheck.dump();
  EXPECT_TRUE(eventually([&] { return contents(output).find("status: check: off\n") != std::string::npos; }))
      << contents(output);
  EXPECT_TRUE(lastEntry().ends_with("!")) << "the space went to the entry: " << contents(output);
}

TEST_F(Desktop, CapturesShowWindowsAndLeaveOutExcludedOnes) {
  OwnWindow window(200, 150, 800, 500, 0xFF8800);
  HelperProcess h({"", {}});
  ASSERT_TRUE(eventually([&] { return listed(h, getpid()); }));
  auto decode = [](const Json& r) {
    std::string bin = unbase64(r["result"]["dataBase64"]);
    int w = 0, hgt = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bin.data()),
                                              static_cast<int>(bin.size()), &w, &hgt, &n, 4);
    std::vector<unsigned char> out;
    if (px) out.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt) * 4);
    stbi_image_free(px);
    return std::make_pair(w, out);
  };
  auto count = [](const std::vector<unsigned char>& p, const std::function<bool(const unsigned char*)>& f) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 4 <= p.size(); i += 4) n += f(&p[i]) ? 1 : 0;
    return n;
  };
  auto orange = [](const unsigned char* px) { return px[0] == 255 && px[1] == 0x88 && px[2] == 0 && px[3] == 255; };
  Json full;
  std::vector<unsigned char> pixels;
  EXPECT_TRUE(eventually([&] {
    full = Json::parse(h.request(R"({"id":1,"method":"capture","params":{"maxLongEdge":1920}})"));
    auto decoded = decode(full);
    pixels = decoded.second;
    return decoded.first == 1920 && count(pixels, orange) == 800u * 500u;
  })) << "the window's 800x500 orange pixels are in the picture; found "
      << count(pixels, orange);
  EXPECT_EQ(full["result"]["height"], 1080);
  EXPECT_EQ(full["result"]["display"]["bounds"]["width"], 1920.0);

  auto excluded =
      Json::parse(h.request("{\"id\":2,\"method\":\"capture\",\"params\":{\"maxLongEdge\":1920,\"excludePids\":[" +
                            std::to_string(getpid()) + "]}}"));
  EXPECT_EQ(excluded["result"]["excludedPids"], Json::array({getpid()}));
  auto [w2, without] = decode(excluded);
  ASSERT_EQ(w2, 1920);
  EXPECT_EQ(count(without, orange), 0u) << "the excluded window is not in the picture";

  auto small = Json::parse(h.request(R"({"id":3,"method":"capture"})"));
  EXPECT_EQ(small["result"]["width"], 1080) << "shrunk to the default long edge";
  EXPECT_EQ(small["result"]["height"], 608);
}

// Plain Xlib clients seldom say who they are; the server still knows the
// process behind the connection, and exclusion by pid must reach them too.
TEST_F(Desktop, WindowsThatDoNotAdvertiseTheirPidAreStillOwned) {
  OwnWindow window(300, 200, 400, 300, 0x0088FF, /*advertisePid=*/false);
  HelperProcess h({"", {}});
  EXPECT_TRUE(eventually([&] { return listed(h, getpid()); })) << "listed under the pid the server knows";
  auto bluePixels = [&](const std::string& exclude) {
    auto r =
        Json::parse(h.request("{\"id\":2,\"method\":\"capture\",\"params\":{\"maxLongEdge\":1920" + exclude + "}}"));
    std::string bin = unbase64(r["result"]["dataBase64"]);
    int w = 0, hgt = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bin.data()),
                                              static_cast<int>(bin.size()), &w, &hgt, &n, 4);
    std::size_t blue = 0;
    for (std::size_t i = 0; px && i < static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt) * 4; i += 4)
      blue += px[i] == 0 && px[i + 1] == 0x88 && px[i + 2] == 0xFF ? 1 : 0;
    stbi_image_free(px);
    return blue;
  };
  // (the window manager may size it; what matters is that it is seen, then not)
  EXPECT_TRUE(eventually([&] { return bluePixels("") > 0; })) << "the window is on screen";
  EXPECT_EQ(bluePixels(",\"excludePids\":[" + std::to_string(getpid()) + "]"), 0u)
      << "left out of the picture by the pid the server knows";
}

TEST_F(Desktop, ClipboardWithOtherPrograms) {
  HelperProcess h({"", {}});
  EXPECT_EQ(h.request(R"({"id":1,"method":"clipboardWrite","params":{"text":"from the helper é"}})"),
            R"({"id":1,"ok":true,"result":{"ok":true,"method":"accessibility"}})");
  EXPECT_EQ(run("xclip -o -selection clipboard"), "from the helper é");
  EXPECT_EQ(run("xclip -o -selection clipboard -t TARGETS"),
            "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\nTEXT\n");

  // xclip stays behind to serve its selection: it must not hold our pipe.
  // xclip's background child takes the selection a moment after it returns.
  auto clipboard = [&](const std::function<bool(const Json&)>& wanted) {
    Json r;
    bool ok = eventually([&] {
      r = Json::parse(h.request(R"({"id":2,"method":"clipboardRead"})"))["result"];
      return wanted(r);
    });
    return std::make_pair(ok, r);
  };
  run("printf 'from xclip \\342\\234\\223' | xclip -selection clipboard >/dev/null 2>&1");
  auto [small, smallRead] = clipboard([](const Json& r) { return r["text"] == "from xclip ✓"; });
  EXPECT_TRUE(small);
  EXPECT_EQ(smallRead["length"], 12);
  EXPECT_EQ(smallRead["hasNonTextContent"], false);

  // Large texts travel in increments, both ways.
  std::string big(300000, 'x');
  big += "end";
  auto wrote =
      Json::parse(h.request(Json{{"id", 3}, {"method", "clipboardWrite"}, {"params", {{"text", big}}}}.dump()));
  EXPECT_EQ(wrote["ok"], true);
  EXPECT_EQ(run("xclip -o -selection clipboard | wc -c"), "300003\n");
  std::string file = state_ + "/big.txt";
  { std::ofstream(file) << big << "!"; }
  run("xclip -selection clipboard -i " + file + " >/dev/null 2>&1");
  EXPECT_TRUE(clipboard([](const Json& r) { return r["length"] == 300004; }).first) << "a large text read whole";

  // Only an image: no text, but content of another kind.
  std::string png = state_ + "/pixel.png";
  { std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8); }
  run("xclip -selection clipboard -t image/png -i " + png + " >/dev/null 2>&1");
  auto [image, imageRead] = clipboard([](const Json& r) { return r["hasNonTextContent"] == true; });
  EXPECT_TRUE(image);
  EXPECT_EQ(imageRead["text"], "");
  EXPECT_EQ(imageRead["length"], 0);
}

// Each write clears the clipboard and takes it again; the server's notice
// that the clear gave it up must not undo the write that followed.
TEST_F(Desktop, EveryClipboardWriteHolds) {
  HelperProcess h({"", {}});
  for (int i = 1; i <= 6; ++i) {
    std::string text = "write " + std::to_string(i);
    auto wrote = request(h, {{"id", i}, {"method", "clipboardWrite"}, {"params", {{"text", text}}}});
    ASSERT_EQ(wrote["ok"], true) << wrote.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run("xclip -o -selection clipboard"), text) << "another program reads write " << i;
    EXPECT_EQ(request(h, {{"id", 10 + i}, {"method", "clipboardRead"}})["result"]["text"], text);
  }
}

TEST_F(Desktop, OpensAnInstalledApplicationFromItsDesktopEntry) {
  HelperProcess h({"", {}});
  auto opened = Json::parse(h.request(R"({"id":1,"method":"openApplication","params":{"app":"xterm","waitMs":5000}})"));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  pid_t pid = opened["result"]["app"]["pid"];
  children_.push_back(pid);
  EXPECT_EQ(opened["result"]["app"]["id"], "debian-xterm");
  EXPECT_EQ(opened["result"]["launched"], true);
  EXPECT_TRUE(listed(h, pid));
  auto again = Json::parse(h.request(R"({"id":2,"method":"openApplication","params":{"app":"xterm","waitMs":2000}})"));
  EXPECT_EQ(again["result"]["launched"], false) << "running: activated, not launched again";
  EXPECT_EQ(again["result"]["app"]["pid"], pid);
  EXPECT_EQ(
      h.request(R"({"id":3,"method":"openApplication","params":{"app":"--version"}})"),
      R"({"id":3,"ok":false,"error":{"code":"targetNotFound","message":"no application matching '--version' is running or installed","retryable":false}})")
      << "a name is never read as an option";
}

TEST_F(Desktop, TheOverlayShowsItselfStaysOutOfScreenshotsAndHides) {
  OwnWindow window(100, 100, 600, 400, 0xFFFFFF);
  HelperProcess h({"", {}});
  ASSERT_TRUE(eventually([&] { return listed(h, getpid()); }));
  auto overlayState = [] {
    std::string info = run("xwininfo -name 'tessel-computer-use overlay' 2>/dev/null");
    if (info.find("IsViewable") != std::string::npos) return std::string("shown");
    if (info.find("IsUnMapped") != std::string::npos) return std::string("hidden");
    return std::string("absent");
  };
  EXPECT_EQ(overlayState(), "absent");
  EXPECT_EQ(Json::parse(h.request(
                R"({"id":1,"method":"mouseMove","params":{"target":{"kind":"point","x":300,"y":300}}})"))["ok"],
            true);
  EXPECT_TRUE(eventually([&] { return overlayState() == "shown"; })) << "the action announced itself";
  Json apps = Json::parse(h.request(R"({"id":2,"method":"listApps"})"));
  for (const auto& app : apps["result"])
    EXPECT_NE(app["id"], "tessel-computer-use overlay") << "the overlay is no application";

  // A screenshot taken while the overlay is up does not show it.
  auto capture = Json::parse(h.request(R"({"id":3,"method":"capture","params":{"maxLongEdge":1920}})"));
  std::string bin = unbase64(capture["result"]["dataBase64"]);
  int w = 0, hgt = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bin.data()),
                                            static_cast<int>(bin.size()), &w, &hgt, &n, 4);
  ASSERT_NE(px, nullptr);
  std::size_t blue = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt) * 4; i += 4)
    blue += px[i] == 0 && px[i + 1] == 122 && px[i + 2] == 255;
  stbi_image_free(px);
  EXPECT_EQ(blue, 0u) << "no overlay pixels in the picture";

  EXPECT_TRUE(eventually([&] { return overlayState() != "shown"; })) << "hidden 1.8 s after the last action";
}

TEST_F(Desktop, ReadsAndDrivesAGtkApplicationThroughAccessibility) {
  std::string output = state_ + "/fixture-ax.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  auto saw = [&](const std::string& line) {
    return eventually([&] { return contents(output).find(line + "\n") != std::string::npos; });
  };
  auto tree = [&] { return request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}}); };

  Json first = tree();
  ASSERT_EQ(first["ok"], true) << first.dump().substr(0, 500);
  const Json& nodes = first["result"]["nodes"];
  struct Expected {
    const char* role;
    const char* label;
    const char* value;  // "" when the node has none
  };
  for (const Expected& e : std::initializer_list<Expected>{{"window", "Fixture App", ""},
                                                           {"button", "Press me", ""},
                                                           {"textField", "Message", ""},
                                                           {"checkBox", "Remember me", "0"},
                                                           {"slider", "Volume", "50"},
                                                           {"staticText", "ready", "ready"},
                                                           {"list", "Items", ""},
                                                           {"staticText", "Row 40", "Row 40"}}) {
    Json n = findNode(nodes, e.role, e.label);
    ASSERT_FALSE(n.is_null()) << e.role << " " << e.label;
    EXPECT_EQ(n.value("value", ""), e.value) << e.label;
    EXPECT_TRUE(n["ref"].get<std::string>().starts_with("e")) << e.label;
  }
  Json button = findNode(nodes, "button", "Press me");
  EXPECT_EQ(button["actions"], Json::array({"press"}));
  EXPECT_GT(button["frame"]["width"].get<double>(), 0.0);

  Json second = tree();
  EXPECT_EQ(findNode(second["result"]["nodes"], "button", "Press me")["ref"], button["ref"])
      << "refs stay the same across reads";
  std::int64_t generation = second["result"]["generation"];

  auto diff = [&](std::int64_t since) {
    return request(h, {{"id", 2}, {"method", "axTreeDiff"}, {"params", {{"pid", app}, {"sinceGeneration", since}}}});
  };
  EXPECT_EQ(diff(generation)["result"]["unchanged"], true) << "nothing happened since the read";

  // A press through the accessibility action changes the label.
  Json pressed =
      request(h, {{"id", 3}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", button["ref"]}}}}}});
  EXPECT_EQ(pressed["result"]["method"], "accessibility") << pressed.dump();
  EXPECT_TRUE(saw("status: pressed 1")) << contents(output);
  Json settled = request(h, {{"id", 4}, {"method", "settle"}, {"params", {{"pid", app}}}});
  EXPECT_EQ(settled["result"]["settled"], true) << settled.dump();
  Json changed = diff(generation);
  EXPECT_NE(changed["result"]["unchanged"], true) << "the click changed the application";
  EXPECT_FALSE(findNode(tree()["result"]["nodes"], "staticText", "pressed 1").is_null());

  // Typing into the entry through its text interface.
  Json entry = findNode(tree()["result"]["nodes"], "textField", "Message");
  Json typed = request(h, {{"id", 5},
                           {"method", "type"},
                           {"params", {{"text", "Grüße ✓"}, {"target", {{"kind", "ref"}, {"ref", entry["ref"]}}}}}});
  EXPECT_EQ(typed["result"]["method"], "accessibility") << typed.dump();
  EXPECT_TRUE(saw("status: entry: Grüße ✓")) << contents(output);
  EXPECT_EQ(findNode(tree()["result"]["nodes"], "textField", "Message")["value"], "Grüße ✓");

  // A click at a point finds the element there.
  Json reset = findNode(tree()["result"]["nodes"], "button", "Reset");
  Json atPoint = clickCentre(h, reset);
  EXPECT_EQ(atPoint["ok"], true) << atPoint.dump();
  EXPECT_TRUE(saw("status: reset")) << contents(output);

  // The check box reads as 0/1; the slider steps by its increment.
  Json check = findNode(tree()["result"]["nodes"], "checkBox", "Remember me");
  request(h, {{"id", 7}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", check["ref"]}}}}}});
  EXPECT_TRUE(saw("status: check: on")) << contents(output);
  EXPECT_TRUE(
      eventually([&] { return findNode(tree()["result"]["nodes"], "checkBox", "Remember me")["value"] == "1"; }));

  // Scrolling a slider steps it through its value; scrolling the list's
  // scroll area turns the wheel over it and brings later rows into view.
  Json slider = findNode(tree()["result"]["nodes"], "slider", "Volume");
  Json stepped = request(
      h, {{"id", 8},
          {"method", "scroll"},
          {"params", {{"target", {{"kind", "ref"}, {"ref", slider["ref"]}}}, {"direction", "up"}, {"amount", 2}}}});
  EXPECT_EQ(stepped["result"]["method"], "accessibility") << stepped.dump();
  EXPECT_TRUE(saw("status: slider: 52")) << contents(output);

  auto firstVisibleRow = [&](const Json& nodes) {
    Json area = findNode(nodes, "scrollArea", "");
    double top = area["frame"]["y"].get<double>();
    std::string first;
    std::function<void(const Json&)> visit = [&](const Json& list) {
      for (const auto& n : list) {
        if (first.empty() && n["role"] == "staticText" && n.value("label", "").starts_with("Row ") &&
            n.contains("frame") && n["frame"]["y"].get<double>() >= top)
          first = n["label"];
        if (n.contains("children")) visit(n["children"]);
      }
    };
    visit(nodes);
    return first;
  };
  Json before = tree()["result"]["nodes"];
  EXPECT_EQ(firstVisibleRow(before), "Row 1");
  Json wheel = request(h, {{"id", 9},
                           {"method", "scroll"},
                           {"params",
                            {{"target", {{"kind", "ref"}, {"ref", findNode(before, "scrollArea", "")["ref"]}}},
                             {"direction", "down"},
                             {"amount", 5}}}});
  EXPECT_EQ(wheel["result"]["method"], "synthesized") << wheel.dump();
  EXPECT_TRUE(eventually([&] { return firstVisibleRow(tree()["result"]["nodes"]) != "Row 1"; }))
      << "later rows came into view";
}

// Each action's answer says what the helper saw it do, and the
// application's own output agrees; an action that did nothing is not
// reported as having worked.
TEST_F(Desktop, ActionsAnswerWithWhatTheyWereSeenToDo) {
  std::string output = state_ + "/fixture-effect.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json nodes = request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}})["result"]["nodes"];
  auto byRef = [](const Json& node) { return Json{{"kind", "ref"}, {"ref", node["ref"]}}; };
  auto saw = [&](const std::string& line) {
    return eventually([&] { return contents(output).find(line + "\n") != std::string::npos; });
  };

  // Typing: the field's value before and after, under the field's ref.
  Json entry = findNode(nodes, "textField", "Message");
  Json typed =
      request(h, {{"id", 2}, {"method", "type"}, {"params", {{"text", "Ada Lovelace"}, {"target", byRef(entry)}}}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  const Json& typedEffect = typed["result"]["effect"];
  EXPECT_EQ(typedEffect["observed"], true) << typed.dump();
  EXPECT_EQ(typedEffect["target"]["after"]["value"], "Ada Lovelace") << typed.dump();
  EXPECT_EQ(typedEffect["target"]["after"]["ref"], entry["ref"]) << typed.dump();
  EXPECT_FALSE(typedEffect.contains("warning")) << typed.dump();
  EXPECT_TRUE(saw("status: entry: Ada Lovelace")) << contents(output);

  // A press whose effect is elsewhere (the status line): notifications.
  Json pressed = request(
      h, {{"id", 3}, {"method", "click"}, {"params", {{"target", byRef(findNode(nodes, "button", "Press me"))}}}});
  ASSERT_EQ(pressed["ok"], true) << pressed.dump();
  EXPECT_EQ(pressed["result"]["effect"]["observed"], true) << pressed.dump();
  EXPECT_GT(pressed["result"]["effect"]["notifications"].get<int>(), 0) << pressed.dump();
  EXPECT_TRUE(saw("status: pressed 1")) << contents(output);

  // A dialog opens and takes the focus.
  Json opened = request(
      h, {{"id", 4}, {"method", "click"}, {"params", {{"target", byRef(findNode(nodes, "button", "Open dialog"))}}}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const Json& openedEffect = opened["result"]["effect"];
  ASSERT_TRUE(openedEffect.contains("windowsOpened")) << opened.dump();
  EXPECT_EQ(openedEffect["windowsOpened"][0]["label"], "Details") << opened.dump();
  EXPECT_TRUE(openedEffect["windowsOpened"][0]["ref"].get<std::string>().starts_with("e")) << opened.dump();
  EXPECT_EQ(openedEffect["focus"]["to"]["label"], "Close") << opened.dump();
  Json listed = request(h, {{"id", 5}, {"method", "axTree"}, {"params", {{"pid", app}}}});
  EXPECT_FALSE(findNode(listed["result"]["nodes"], "window", "Details").is_null())
      << "the dialog is on the application's own list";

  // The dialog's Close button, by the ref the effect gave: the dialog closes.
  Json closeButton = openedEffect["focus"]["to"];
  Json closed = request(h, {{"id", 6}, {"method", "click"}, {"params", {{"target", byRef(closeButton)}}}});
  ASSERT_EQ(closed["ok"], true) << closed.dump();
  ASSERT_TRUE(closed["result"]["effect"].contains("windowsClosed")) << closed.dump();
  EXPECT_EQ(closed["result"]["effect"]["windowsClosed"][0]["label"], "Details") << closed.dump();

  // A key the application has no use for: delivered, nothing seen.
  Json idle = request(h, {{"id", 7}, {"method", "key"}, {"params", {{"chord", "escape"}}}});
  ASSERT_EQ(idle["ok"], true) << idle.dump();
  EXPECT_EQ(idle["result"]["effect"]["observed"], false) << idle.dump();
  EXPECT_EQ(idle["result"]["effect"]["warning"], "no change observed") << idle.dump();
}

// A pointer event by ref goes to the middle of what shows of the element:
// the fixture's list is taller than its scroll area and its window, and
// the middle of its whole frame is below the window (a wheel there turns
// nothing of the application's). A row scrolled out of view is refused
// with what to do, and nothing moves.
TEST_F(Desktop, PointerActionsAimAtWhatShowsOfTheirTarget) {
  std::string output = state_ + "/fixture-visible.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  auto tree = [&] {
    return request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}})["result"]["nodes"];
  };
  Json nodes = tree();
  Json list = findNode(nodes, "list", "Items");
  Json window = findNode(nodes, "window", "Fixture App");
  ASSERT_FALSE(list.is_null());
  const double windowBottom = window["frame"]["y"].get<double>() + window["frame"]["height"].get<double>();
  ASSERT_GT(list["frame"]["y"].get<double>() + list["frame"]["height"].get<double>() / 2, windowBottom)
      << "the fixture no longer shows the case: the list's middle is inside its window";
  auto rowShows = [](const Json& nodes, const std::string& label) {
    Json row = findNode(nodes, "staticText", label);
    return !row.is_null() && row.contains("frame");
  };
  ASSERT_TRUE(rowShows(nodes, "Row 1"));
  ASSERT_FALSE(rowShows(nodes, "Row 40")) << "the last row starts out of view";

  Json refused = request(h, {{"id", 2},
                             {"method", "scroll"},
                             {"params",
                              {{"target", {{"kind", "ref"}, {"ref", findNode(nodes, "staticText", "Row 40")["ref"]}}},
                               {"direction", "down"},
                               {"amount", 5}}}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_TRUE(rowShows(tree(), "Row 1")) << "nothing moved";

  Json wheel = request(
      h, {{"id", 3},
          {"method", "scroll"},
          {"params", {{"target", {{"kind", "ref"}, {"ref", list["ref"]}}}, {"direction", "down"}, {"amount", 10}}}});
  ASSERT_EQ(wheel["ok"], true) << wheel.dump();
  EXPECT_TRUE(eventually([&] { return !rowShows(tree(), "Row 1"); })) << "the list scrolled";
  Json pointer = request(h, {{"id", 4}, {"method", "cursorPosition"}});
  EXPECT_LT(pointer["result"]["y"].get<double>(), windowBottom) << "the wheel turned inside the window";
}

TEST_F(Desktop, ClosedWindowsGoStaleAndHungApplicationsTimeOut) {
  std::string output = state_ + "/fixture-stale.out";
  pid_t app = fixtureApp(output, {"--rows", "5"});
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  auto tree = [&] { return request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}}); };
  auto press = [&](const Json& ref) {
    return request(h, {{"id", 2}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", ref}}}}}});
  };
  Json open = findNode(tree()["result"]["nodes"], "button", "Open dialog");
  ASSERT_FALSE(open.is_null());
  press(open["ref"]);
  Json close;
  ASSERT_TRUE(eventually([&] {
    close = findNode(tree()["result"]["nodes"], "button", "Close");
    return !close.is_null();
  })) << "the second window is read with the first";
  EXPECT_FALSE(findNode(tree()["result"]["nodes"], "window", "Details").is_null());
  EXPECT_EQ(press(close["ref"])["ok"], true);
  ASSERT_TRUE(eventually([&] { return contents(output).find("status: dialog closed\n") != std::string::npos; }));
  Json stale = press(close["ref"]);
  EXPECT_EQ(stale["error"]["code"], "refStale") << stale.dump();

  // A stopped application does not answer: the read gives up in time and
  // says so, and the helper keeps answering.
  tree();
  kill(app, SIGSTOP);
  Json hung = tree();
  EXPECT_EQ(hung["error"]["code"], "timeout") << hung.dump().substr(0, 300);
  EXPECT_EQ(hung["error"]["retryable"], true);
  EXPECT_EQ(request(h, {{"id", 3}, {"method", "ping"}})["ok"], true);
  kill(app, SIGCONT);
  EXPECT_TRUE(eventually([&] { return tree()["ok"] == true; })) << "reads work again once it runs";
}

TEST_F(Desktop, ObservationSamplesAnApplicationInTheBackground) {
  std::string output = state_ + "/fixture-observe.out";
  pid_t app = fixtureApp(output, {"--rows", "5"});
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json started = request(h, {{"id", 1},
                             {"method", "observeStart"},
                             {"params",
                              {{"pid", app},
                               {"appId", "org.example.FixtureApp"},
                               {"intervalMs", 500},
                               {"stopAtMs", 9223372036854775807LL},
                               {"content", "axTree"}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  Json status;
  EXPECT_TRUE(eventually([&] {
    status = request(h, {{"id", 2}, {"method", "observeStatus"}});
    return !status["result"]["sessions"].empty() && status["result"]["sessions"][0].value("samples", 0) >= 2;
  })) << status.dump();
  request(h, {{"id", 3}, {"method", "observeStop"}, {"params", {{"pid", app}}}});
}

// Chromium builds its accessibility tree when the session's accessibility
// switch is on as it starts; forcing accessibility turns that switch on.
TEST_F(Desktop, ForcedAccessibilityOpensChromiumsWebContent) {
  std::string page = state_ + "/page.html";
  {
    std::ofstream(page) << "<!doctype html><html><head><title>Fixture Page</title></head><body>"
                           "<h1>Hello page</h1><button onclick=\"document.getElementById('out').textContent="
                           "'clicked'\">Web button</button><p id=out>waiting</p></body></html>";
  }
  pid_t app = fixtureApp(state_ + "/fixture-force.out", {"--rows", "5"});
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json forced = request(h, {{"id", 1}, {"method", "forceElectronAccessibility"}, {"params", {{"pid", app}}}});
  EXPECT_EQ(forced["result"]["applied"], true) << forced.dump();

  pid_t browser = spawn({"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                         "--user-data-dir=" + state_ + "/chromium", "file://" + page},
                        state_ + "/chromium.out");
  ASSERT_GT(browser, 0);
  auto tree = [&] {
    return request(h, {{"id", 2}, {"method", "axTree"}, {"params", {{"pid", browser}, {"maxDepth", 40}}}});
  };
  Json button;
  EXPECT_TRUE(eventually(
      [&] {
        if (!listed(h, browser)) return false;
        button = findNode(tree()["result"]["nodes"], "button", "Web button");
        return !button.is_null();
      },
      40))
      << "the page's button is in the browser's tree";
  ASSERT_FALSE(button.is_null());
  Json nodes = tree()["result"]["nodes"];
  EXPECT_FALSE(findNode(nodes, "webArea", "Fixture Page").is_null());
  EXPECT_FALSE(findNode(nodes, "heading", "Hello page").is_null());

  Json pressed =
      request(h, {{"id", 3}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", button["ref"]}}}}}});
  EXPECT_EQ(pressed["result"]["method"], "accessibility") << pressed.dump();
  EXPECT_TRUE(eventually([&] { return !findNode(tree()["result"]["nodes"], "staticText", "clicked").is_null(); }))
      << "the page ran its click handler";
}

// A process on the accessibility bus without a window is an accessory
// application: not in "listApps", but a target by its pid.
TEST_F(Desktop, ApplicationsWithoutWindowsAreTargetsButNotListed) {
  pid_t app = fixtureApp(state_ + "/fixture-accessory.out", {"--no-window"});
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json tree;
  EXPECT_TRUE(eventually([&] {
    tree = request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}});
    return tree["ok"] == true;
  })) << tree.dump();
  EXPECT_EQ(tree["result"]["app"]["id"], "fixture-app") << "named by its executable";
  EXPECT_EQ(tree["result"]["nodes"][0]["role"], "application");
  EXPECT_FALSE(listed(h, app));
}

// A GTK application from a Debian package reads in the same vocabulary.
TEST_F(Desktop, ReadsGtk3WidgetFactory) {
  pid_t app = spawn({"gtk3-widget-factory"}, state_ + "/widget-factory.out");
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json nodes;
  EXPECT_TRUE(eventually([&] {
    Json tree = request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}});
    nodes = tree["result"]["nodes"];
    return tree["ok"] == true && !findNode(nodes, "radioButton", "Page 2").is_null();
  })) << nodes.dump().substr(0, 300);
  EXPECT_EQ(nodes[0]["role"], "window");
  for (const auto& [role, label] : std::initializer_list<std::pair<const char*, const char*>>{
           {"radioButton", "Page 1"}, {"checkBox", "checkbutton"}, {"checkBox", "togglebutton"}, {"button", "Close"}})
    EXPECT_FALSE(findNode(nodes, role, label).is_null()) << role << " " << label;

  // Later reads learn nothing new about the elements: each lists the same
  // actions as the first read did, a button still offers its press.
  auto actionsOf = [](const Json& tree) {
    std::vector<std::string> out;
    std::function<void(const Json&)> walk = [&](const Json& n) {
      if (!n.value("actions", Json::array()).empty())
        out.push_back(n.value("role", "") + " " + n.value("label", "") + ": " + n["actions"].dump());
      for (const auto& c : n.value("children", Json::array())) walk(c);
    };
    for (const auto& n : tree) walk(n);
    return out;
  };
  const auto first = actionsOf(nodes);
  ASSERT_FALSE(first.empty());
  Json again = request(h, {{"id", 2}, {"method", "axTree"}, {"params", {{"pid", app}}}})["result"]["nodes"];
  EXPECT_EQ(actionsOf(again), first);
  EXPECT_EQ(findNode(again, "button", "Close").value("actions", Json::array()), Json::array({"press"}));
}

// Qt's bridge is asked for each property on its own: asked for all of an
// object's properties at once (Properties.GetAll) it drops off the bus.
// The tree reads, the application lives on, and presses, typing and clicks
// at a point reach it.
TEST_F(Desktop, ReadsAndDrivesAQtApplication) {
  std::string output = state_ + "/qt.out";
  pid_t app =
      spawn({"env", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "/usr/bin/python3", sourcePath("tests/apps/qt_fixture.py")},
            output);
  ASSERT_GT(app, 0);
  auto printed = [&](const std::string& line) {
    return eventually([&] { return contents(output).find(line + "\n") != std::string::npos; });
  };
  ASSERT_TRUE(printed("ready"));
  HelperProcess h({"", {}});
  auto tree = [&] { return request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}}); };
  Json nodes;
  ASSERT_TRUE(eventually([&] {
    Json t = tree();
    nodes = t["result"]["nodes"];
    return t["ok"] == true && !findNode(nodes, "checkBox", "Remember me").is_null();
  })) << nodes.dump().substr(0, 300);
  EXPECT_EQ(kill(app, 0), 0) << "the application survived the read";
  EXPECT_EQ(findNode(nodes, "checkBox", "Remember me")["value"], "0");
  Json button = findNode(nodes, "button", "Press me"), entry = findNode(nodes, "textField", "Message");
  ASSERT_FALSE(button.is_null());
  ASSERT_FALSE(entry.is_null());

  Json pressed =
      request(h, {{"id", 2}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", button["ref"]}}}}}});
  EXPECT_EQ(pressed["result"]["method"], "accessibility") << pressed.dump();
  EXPECT_TRUE(printed("status: pressed"));
  request(h, {{"id", 3},
              {"method", "type"},
              {"params", {{"text", "Grüße 👋"}, {"target", {{"kind", "ref"}, {"ref", entry["ref"]}}}}}});
  EXPECT_TRUE(printed("status: entry: Grüße 👋")) << "the length Qt reads covers the text exactly";
  Json f = findNode(nodes, "checkBox", "Remember me")["frame"];
  double x = f["x"].get<double>() + 8, y = f["y"].get<double>() + f["height"].get<double>() / 2;
  request(h, {{"id", 4}, {"method", "click"}, {"params", {{"target", {{"kind", "point"}, {"x", x}, {"y", y}}}}}});
  EXPECT_TRUE(printed("status: check: on")) << "the click at the check box's frame reached it";

  // Qt answers a query on an interface it lacks (Collection) as if the
  // object had gone; the count behind forced accessibility still sees the
  // window's elements.
  Json forced = request(h, {{"id", 5}, {"method", "forceElectronAccessibility"}, {"params", {{"pid", app}}}});
  EXPECT_EQ(forced["result"]["treePopulated"], true) << forced.dump();
}

// The windows on screen that the window manager does not manage (popovers,
// menus, tooltips), as x, y, width, height.
std::vector<std::array<int, 4>> popupWindows() {
  std::vector<std::array<int, 4>> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.map_state == IsViewable && a.width > 1)
        out.push_back({a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

// GTK 4 places its elements relative to its own window. Their frames are
// answered on the screen all the same, so clicks at a frame's centre land
// on that element, and a press through a ref works as with GTK 3.
TEST_F(Desktop, Gtk4ApplicationFramesAreOnScreen) {
  pid_t app = spawn({"gnome-calculator"}, state_ + "/calculator.out");
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  // GTK 4 nests deeply: a menu's items lie fourteen levels down.
  auto tree = [&] {
    return request(h,
                   {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}, {"maxDepth", 40}}}})["result"]["nodes"];
  };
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
    nodes = tree();
    return !button(nodes, "=").is_null() && !display(nodes).is_null();
  })) << nodes.dump().substr(0, 300);
  // The read's root is the window, or (while the window's own role does not
  // read yet, just after it maps) the application with the window in it.
  Json window = findWhere(nodes, [](const Json& n) { return n["role"] == "window"; });
  ASSERT_FALSE(window.is_null()) << nodes.dump().substr(0, 300);
  EXPECT_TRUE(nodes[0]["role"] == "window" || nodes[0]["role"] == "application") << nodes[0].dump().substr(0, 200);
  EXPECT_FALSE(window["frame"]["x"] == 0 && window["frame"]["y"] == 0) << "the window was placed away from the corner";

  // GTK 4 answers no Collection query: the focused element (the display)
  // is found by a walk, and text typed without a target goes into it
  // through accessibility.
  Json typed = request(h, {{"id", 5}, {"method", "type"}, {"params", {{"text", "7"}}}});
  EXPECT_EQ(typed["result"]["method"], "accessibility") << typed.dump();
  EXPECT_TRUE(eventually([&] { return display(tree()).value("value", "") == "7"; }));

  for (const char* face : {"8", "+", "3"}) {
    Json b = button(nodes, face);
    ASSERT_FALSE(b.is_null()) << face;
    const Json& f = b["frame"];
    // Inside the window, not at the window-relative place GTK reports.
    EXPECT_GE(f["x"].get<double>(), window["frame"]["x"].get<double>()) << face;
    EXPECT_GE(f["y"].get<double>(), window["frame"]["y"].get<double>()) << face;
    Json clicked = clickCentre(h, b);
    EXPECT_EQ(clicked["ok"], true) << clicked.dump();
  }
  EXPECT_TRUE(eventually([&] { return display(tree()).value("value", "") == "78+3"; }))
      << "the clicks at the frames' centres pressed 8, + and 3";

  Json pressed = request(h, {{"id", 3},
                             {"method", "click"},
                             {"params", {{"target", {{"kind", "ref"}, {"ref", button(nodes, "=")["ref"]}}}}}});
  EXPECT_EQ(pressed["result"]["method"], "accessibility") << pressed.dump();
  EXPECT_TRUE(eventually([&] { return display(tree()).value("value", "") == "81"; }));

  // A popover menu is a surface of its own: its items are where it shows
  // them, so a click at an item's frame chooses that item.
  Json mode = button(tree(), "Basic");
  ASSERT_FALSE(mode.is_null());
  EXPECT_EQ(clickCentre(h, mode)["ok"], true);
  Json item, menu;
  ASSERT_TRUE(eventually([&] {
    Json nodes = tree();
    item = findWhere(nodes,
                     [](const Json& n) { return n["role"] == "menuItemRadio" && n.value("label", "") == "Advanced"; });
    menu = findWhere(nodes, [](const Json& n) { return n["role"] == "menu" && n.contains("frame"); });
    return !item.is_null() && item.contains("frame") && !menu.is_null();
  })) << "the mode menu opened";
  const Json& m = menu["frame"];
  std::array<int, 4> shown{static_cast<int>(m["x"].get<double>()), static_cast<int>(m["y"].get<double>()),
                           static_cast<int>(m["width"].get<double>()), static_cast<int>(m["height"].get<double>())};
  auto popups = popupWindows();
  EXPECT_NE(std::find(popups.begin(), popups.end(), shown), popups.end())
      << "the menu's frame is its popup window: " << m.dump();
  EXPECT_EQ(clickCentre(h, item)["ok"], true);
  EXPECT_TRUE(eventually([&] { return !button(tree(), "Advanced").is_null(); }))
      << "the calculator is in advanced mode";
}

// An ordinary list dialog: a click on a cell by ref chooses its row, as a
// click of the pointer would, and leaves the dialog open until OK is
// pressed; the dialog then prints what was chosen.
TEST_F(Desktop, AListDialogChoosesTheRowWhoseCellWasClicked) {
  std::string out = state_ + "/zenity.out";
  pid_t app = spawn({"zenity", "--list", "--title", "Pick", "--column", "Name", "--column", "Colour", "Apple", "red",
                     "Banana", "yellow", "Cherry", "red"},
                    out);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json nodes;
  ASSERT_TRUE(eventually([&] {
    nodes =
        request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}, {"maxDepth", 30}}}})["result"]["nodes"];
    return !findNode(nodes, "cell", "Banana").is_null() && !findNode(nodes, "button", "OK").is_null();
  }));
  auto clickRef = [&](const Json& node) {
    return request(h,
                   {{"id", 2}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", node["ref"]}}}}}});
  };
  EXPECT_EQ(clickRef(findNode(nodes, "cell", "Banana"))["ok"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waitpid(app, nullptr, WNOHANG), 0) << "the dialog is still open: a click chooses, it does not confirm";
  EXPECT_EQ(clickRef(findNode(nodes, "button", "OK"))["ok"], true);
  EXPECT_TRUE(eventually([&] { return contents(out) == "Banana\n"; })) << contents(out);
}

}  // namespace
}  // namespace tessel::testing
