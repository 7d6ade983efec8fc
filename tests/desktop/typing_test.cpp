// Typing lands the way a keyboard's would, checked by what the applications
// themselves say: text goes in at the caret, a line feed in a field of one
// line is Return, a text is never typed twice, and the answer comes once
// the application has the text (a browser's page included).

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

class Typing : public Desktop {
 protected:
  // The titles of the process's windows, one a line.
  static std::string titlesOf(pid_t pid) {
    return run("for w in $(xdotool search --pid " + std::to_string(pid) +
               " 2>/dev/null); do xdotool getwindowname $w 2>/dev/null; done");
  }
  std::string lastOf(const std::string& output, const std::string& prefix) {
    auto lines = linesOf(output, prefix);
    return lines.empty() ? "" : lines.back();
  }
  static Json typeInto(HelperProcess& h, const Json& node, const std::string& text) {
    return request(h, {{"id", 20},
                       {"method", "type"},
                       {"params", {{"text", text}, {"target", {{"kind", "ref"}, {"ref", node["ref"]}}}}}});
  }
  static Json typeText(HelperProcess& h, const std::string& text) {
    return request(h, {{"id", 21}, {"method", "type"}, {"params", {{"text", text}}}});
  }
  static Json press(HelperProcess& h, const std::string& chord) {
    return request(h, {{"id", 22}, {"method", "key"}, {"params", {{"chord", chord}}}});
  }
};

TEST_F(Typing, AGtkEntryTakesTextAtItsCaretAndReturnActivatesIt) {
  std::string output = state_ + "/typing-fixture.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  ASSERT_EQ(frontmostOnce(h, app)["result"]["pid"], app);
  auto entryShows = [&](const std::string& text) {
    return eventually([&] { return lastOf(output, "status: entry: ") == "status: entry: " + text; });
  };

  // The entry has the focus; Home puts the caret before its text. Giving
  // it the focus again would select all of it and the text replace it.
  EXPECT_EQ(typeText(h, "abc")["result"]["method"], "accessibility");
  ASSERT_TRUE(entryShows("abc")) << contents(output);
  EXPECT_EQ(press(h, "home")["ok"], true);
  Json typed = typeText(h, "<");
  EXPECT_EQ(typed["result"]["method"], "accessibility") << typed.dump();
  EXPECT_TRUE(entryShows("<abc")) << contents(output);

  // A line feed in a field of one line is the Return key: the entry is
  // activated with the text before it, and the text after goes on at the
  // caret.
  Json lines = typeText(h, "x\ny");
  EXPECT_EQ(lines["result"]["method"], "synthesized") << lines.dump();
  EXPECT_TRUE(entryShows("<xyabc")) << contents(output);
  EXPECT_EQ(lastOf(output, "status: activated: "), "status: activated: <xabc") << contents(output);

  // Offsets count characters on the bus and UTF-16 units in the helper:
  // after an emoji the caret is still where the keyboard left it.
  EXPECT_EQ(press(h, "end")["ok"], true);
  EXPECT_EQ(typeText(h,
                     "\xF0\x9F\x98\x80"
                     "b")["ok"],
            true);
  EXPECT_EQ(press(h, "left")["ok"], true);
  Json afterEmoji = typeText(h, "a");
  EXPECT_EQ(afterEmoji["result"]["method"], "accessibility") << afterEmoji.dump();
  EXPECT_TRUE(
      entryShows("<xyabc\xF0\x9F\x98\x80"
                 "ab"))
      << contents(output);

  // By ref while the focus is elsewhere: the entry takes the focus, as a
  // click gives it, and the text goes after what it holds (the entry
  // selects all its text when it takes the focus; that is not what a
  // click leaves).
  Json nodes = request(h, {{"id", 2}, {"method", "axTree"}, {"params", {{"pid", app}}}})["result"]["nodes"];
  Json entry = findNode(nodes, "textField", "Message");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(press(h, "tab")["ok"], true);
  Json byRef = typeInto(h, entry, "Z");
  EXPECT_EQ(byRef["ok"], true) << byRef.dump();
  EXPECT_TRUE(
      entryShows("<xyabc\xF0\x9F\x98\x80"
                 "abZ"))
      << contents(output);
  for (const auto& line : linesOf(output, "status: entry: "))
    EXPECT_EQ(line.find('\n'), std::string::npos) << "no line feed went into the entry";
}

// GTK 4: the text interface's "to the end" reads as nothing, and a spin
// button's number is committed only later. Each text arrives once.
TEST_F(Typing, Gtk4FieldsTakeTheTextOnce) {
  std::string output = state_ + "/gtk4-fields.out";
  pid_t app = spawn({"/usr/bin/python3", sourcePath("tests/apps/gtk4_fields.py")}, output);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(eventually([&] { return contents(output).find("ready\n") != std::string::npos; })) << contents(output);
  HelperProcess h({"", {}});
  Json nodes;
  ASSERT_TRUE(eventually([&] {
    nodes =
        request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}, {"maxDepth", 20}}}})["result"]["nodes"];
    return !findWhere(nodes, [](const Json& n) { return n.value("label", "") == "Count"; }).is_null();
  })) << nodes.dump().substr(0, 300);
  Json name = findWhere(nodes, [](const Json& n) { return n.value("label", "") == "Name"; });
  Json count = findWhere(nodes, [](const Json& n) { return n.value("label", "") == "Count"; });

  Json typed = typeInto(h, name, "Ada Lovelace");
  EXPECT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_EQ(lastOf(output, "entry: "), "entry: Ada Lovelace") << "the text is there when the answer comes";
  // The spin button shows the text; its number waits for Return.
  Json counted = typeInto(h, count, "42");
  EXPECT_EQ(counted["ok"], true) << counted.dump();
  EXPECT_EQ(lastOf(output, "count text: "), "count text: 542") << contents(output);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(lastOf(output, "entry: "), "entry: Ada Lovelace") << "typed once: " << contents(output);
  EXPECT_EQ(lastOf(output, "count text: "), "count text: 542") << "typed once: " << contents(output);
}

// Firefox: its text interface changes nothing and its page takes keys a
// moment after they are sent. The next action comes at once, and the page
// has the whole text by then.
TEST_F(Typing, FirefoxsPageHasTheWholeTextBeforeTheNextAction) {
  ASSERT_EQ(access("/usr/bin/firefox-esr", X_OK), 0) << "Firefox is missing: install the firefox-esr package";
  std::string page = state_ + "/typing.html";
  std::ofstream(page)
      << "<!doctype html><html><head><meta charset=utf-8><title>Typing</title></head><body>"
         "<input aria-label=Name id=name>"
         "<button onclick=\"document.title='shown:'+document.getElementById('name').value\">Show</button>"
         "<form onsubmit=\"window.submitted=document.getElementById('line').value;return false\">"
         "<input aria-label=Line id=line></form>"
         "<input aria-label=Other id=other onfocus=\"document.title='left:'+document.getElementById('line').value+"
         "' submitted:'+window.submitted\">"
         "<input aria-label=First id=first><input aria-label=Last id=last oninput=\"document.title='first:'+"
         "document.getElementById('first').value+' last:'+this.value\">"
         "</body></html>";
  pid_t browser = firefox(page, "firefox-typing");
  ASSERT_GT(browser, 0);
  HelperProcess h({"", {}});
  Json nodes;
  ASSERT_TRUE(eventually(
      [&] {
        if (!listed(h, browser)) return false;
        nodes = deepTree(h, browser);
        return !findNode(nodes, "textField", "Other").is_null() && !findNode(nodes, "button", "Show").is_null();
      },
      60))
      << "the page's fields are in the browser's tree";

  // Typed, then a click at once: the page shows all of it.
  Json typed = typeInto(h, findNode(nodes, "textField", "Name"), "Ada Lovelace");
  EXPECT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_EQ(typed["result"]["method"], "synthesized") << typed.dump();
  request(h, {{"id", 3},
              {"method", "click"},
              {"params", {{"target", {{"kind", "ref"}, {"ref", findNode(nodes, "button", "Show")["ref"]}}}}}});
  EXPECT_TRUE(eventually([&] { return titlesOf(browser).find("shown:") != std::string::npos; })) << titlesOf(browser);
  EXPECT_NE(titlesOf(browser).find("shown:Ada Lovelace"), std::string::npos) << titlesOf(browser);

  // A line feed in a field of one line submits its form; the text after
  // it goes on in the field; Tab at once moves on with all of it there.
  Json lines = typeInto(h, findNode(nodes, "textField", "Line"), "Grace\nHopper");
  EXPECT_EQ(lines["ok"], true) << lines.dump();
  EXPECT_EQ(press(h, "tab")["ok"], true);
  EXPECT_TRUE(eventually([&] { return titlesOf(browser).find("left:") != std::string::npos; })) << titlesOf(browser);
  EXPECT_NE(titlesOf(browser).find("left:GraceHopper submitted:Grace"), std::string::npos) << titlesOf(browser);

  // A tab moves on to the next field, which the page says a moment later;
  // the text after it goes there.
  Json fields = typeInto(h, findNode(nodes, "textField", "First"), "Ada\tLovelace");
  EXPECT_EQ(fields["ok"], true) << fields.dump();
  EXPECT_TRUE(eventually([&] { return titlesOf(browser).find("first:") != std::string::npos; })) << titlesOf(browser);
  EXPECT_NE(titlesOf(browser).find("first:Ada last:Lovelace"), std::string::npos) << titlesOf(browser);
}

}  // namespace
}  // namespace tessel::testing
