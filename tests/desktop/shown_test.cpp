// What a read says of what the screen shows, and a combo box's choice made
// through the accessibility interface, on a virtual desktop: fields named
// by the captions beside them, the closed list of a combo box not on
// screen, a terminal's text, and each way of choosing an option checked by
// what the application itself printed.

#include "desktop_fixture.h"
#include "platform/x11/x11_platform.h"

namespace tessel::testing {
namespace {

namespace R = platform::AxRoles;
namespace Act = platform::AxActions;
using A = platform::AxAttribute;

class Shown : public Desktop {
 protected:
  static void SetUpTestSuite() {
    startDesktop();
    // The backend in this process, for the seam's own calls; one for the
    // suite, as the helper keeps one.
    if (ready_) platform_ = new x11::X11Platform();
  }

  static Json withName(const Json& nodes, const std::string& role, const std::string& name) {
    return findWhere(nodes, [&](const Json& n) { return n["role"] == role && n.value("name", "") == name; });
  }
  // The nodes of a role inside a node, depth first.
  static std::vector<Json> inside(const Json& node, const std::string& role) {
    std::vector<Json> out;
    findWhere(node.value("children", Json::array()), [&](const Json& n) {
      if (n["role"] == role) out.push_back(n);
      return false;
    });
    return out;
  }

  // The application's elements as the seam reads them.
  static std::vector<platform::AxNodeRecord> records(Pid pid) {
    auto& ax = platform_->accessibility();
    platform::AxSubtreeQuery q;
    q.roots = {ax.applicationElement(pid)};
    q.maxDepth = 40;
    q.nodeLimit = 5000;
    return ax.readSubtree(q).nodes;
  }
  static std::string titleOf(const platform::AxNodeRecord& r) {
    const auto* s = std::get_if<std::string>(&r.title);
    return s ? *s : "";
  }
  // The record of that role and title, the first inside `within` (a record
  // index, -1 for anywhere); null when none.
  static const platform::AxNodeRecord* recordOf(const std::vector<platform::AxNodeRecord>& all,
                                                const platform::AxRole& role, const std::string& title,
                                                std::int32_t within = -1) {
    auto inside = [&](std::int32_t i) {
      for (; i >= 0; i = all[static_cast<std::size_t>(i)].parent)
        if (i == within) return true;
      return within < 0;
    };
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].role == role && titleOf(all[i]) == title && inside(static_cast<std::int32_t>(i))) return &all[i];
    return nullptr;
  }
  static std::int32_t indexOf(const std::vector<platform::AxNodeRecord>& all, const platform::AxNodeRecord* r) {
    return static_cast<std::int32_t>(r - all.data());
  }

  static inline platform::Platform* platform_ = nullptr;
};

// The GTK fixture's form: a caption with nothing tying it to its entry, a
// mnemonic label (which says it labels its entry), and a combo box whose
// list is closed.
TEST_F(Shown, Gtk3FieldsAreNamedByTheirCaptionsAndAClosedListIsNotOnScreen) {
  pid_t app = fixtureApp(state_ + "/form.out");
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  Json nodes = deepTree(h, app);
  struct Field {
    const char* name;
    const char* from;
  };
  for (const Field& f : {Field{"Title:", "inferred"}, Field{"City:", "labelledBy"}}) {
    Json field = withName(nodes, "textField", f.name);
    ASSERT_FALSE(field.is_null()) << f.name << " in " << nodes.dump().substr(0, 600);
    EXPECT_EQ(field["nameFrom"], f.from) << f.name;
    EXPECT_FALSE(field.contains("label")) << "GTK gives the entry no name of its own: " << field.dump();
  }
  // A field named by the application keeps its own name.
  EXPECT_FALSE(findNode(nodes, "textField", "Message").contains("name"));

  Json combo = findNode(nodes, "comboBox", "Left");
  ASSERT_FALSE(combo.is_null()) << nodes.dump().substr(0, 600);
  EXPECT_FALSE(combo.contains("showing")) << "the combo box itself is on screen";
  auto options = inside(combo, "menuItem");
  EXPECT_EQ(options.size(), 3u) << combo.dump();
  for (const auto& o : options) EXPECT_EQ(o.value("showing", true), false) << o.dump();
  EXPECT_FALSE(findNode(nodes, "button", "Press me").contains("showing"));
}

// Each way the seam offers to choose an option of a closed combo box, in
// turn; each counts only by the application's own report of its choice.
TEST_F(Shown, Gtk3ComboBoxChoosesThroughItsSelectionItsItemsSelectionAndAPress) {
  std::string output = state_ + "/combo.out";
  pid_t app = fixtureApp(output);
  ASSERT_GT(app, 0);
  auto& ax = platform_->accessibility();
  auto all = records(app);
  const auto* combo = recordOf(all, R::comboBox, "Left");
  ASSERT_NE(combo, nullptr);
  auto option = [&](const char* title) {
    const auto* r = recordOf(all, R::menuItem, title, indexOf(all, combo));
    EXPECT_NE(r, nullptr) << title;
    return r ? r->element : platform::AxElement();
  };
  auto settable = ax.isAttributeSettable(combo->element, A::selectedChildren);
  ASSERT_TRUE(settable.ok() && settable.value());

  struct Route {
    const char* name;
    const char* choice;
    std::function<platform::AxError(const platform::AxElement&)> choose;
  };
  const Route routes[] = {
      {"the combo box's selection", "Middle",
       [&](const platform::AxElement& o) {
         return ax.setAttributeValue(combo->element, A::selectedChildren, std::vector<platform::AxElement>{o});
       }},
      {"the item's selection", "Right",
       [&](const platform::AxElement& o) { return ax.setAttributeValue(o, A::selected, true); }},
      {"a press on the item", "Left", [&](const platform::AxElement& o) { return ax.performAction(o, Act::press); }},
  };
  for (const auto& r : routes) {
    EXPECT_EQ(r.choose(option(r.choice)), platform::AxErrors::success) << r.name;
    std::string line = std::string("status: combo: ") + r.choice;
    EXPECT_TRUE(eventually([&] {
      auto lines = linesOf(output, "status: combo: ");
      return !lines.empty() && lines.back() == line;
    })) << r.name
        << ": " << contents(output);
    auto chosen = ax.copyAttributeValue(combo->element, A::selectedChildren);
    ASSERT_TRUE(chosen.ok()) << r.name;
    EXPECT_EQ(std::get<std::vector<platform::AxElement>>(chosen.value()),
              std::vector<platform::AxElement>{option(r.choice)})
        << r.name;
  }

  // What is not among the combo box's items is refused, and changes nothing.
  const auto* field = recordOf(all, R::textField, "");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(ax.setAttributeValue(combo->element, A::selectedChildren, std::vector<platform::AxElement>{field->element}),
            platform::AxErrors::illegalArgument);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(linesOf(output, "status: combo: ").size(), 3u) << contents(output);
}

// Qt names a field after its buddy label itself, and says the list of a
// closed combo box is on screen: it places that list with no size. No way
// of choosing through the accessibility interface changes a closed Qt combo
// box's choice, and none is answered as done.
TEST_F(Shown, QtFieldIsNamedByItsBuddyAndAClosedComboBoxIsNotChosenThroughItsList) {
  std::string output = state_ + "/qt-form.out";
  pid_t app =
      spawn({"env", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "/usr/bin/python3", sourcePath("tests/apps/qt_fixture.py")},
            output);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(eventually([&] { return contents(output).find("ready\n") != std::string::npos; }));
  HelperProcess h({"", {}});
  Json nodes;
  ASSERT_TRUE(eventually([&] {
    nodes = deepTree(h, app);
    return !findNode(nodes, "comboBox", "Left").is_null();
  })) << nodes.dump().substr(0, 600);
  EXPECT_FALSE(findNode(nodes, "textField", "City:").is_null()) << nodes.dump().substr(0, 600);
  Json combo = findNode(nodes, "comboBox", "Left");
  auto options = inside(combo, "row");
  EXPECT_EQ(options.size(), 3u) << combo.dump();
  for (const auto& o : options) EXPECT_EQ(o.value("showing", true), false) << o.dump();

  auto& ax = platform_->accessibility();
  auto all = records(app);
  const auto* box = recordOf(all, R::comboBox, "Left");
  ASSERT_NE(box, nullptr);
  const auto* middle = recordOf(all, R::row, "Middle", indexOf(all, box));
  ASSERT_NE(middle, nullptr);
  auto settable = ax.isAttributeSettable(box->element, A::selectedChildren);
  EXPECT_TRUE(settable.ok() && !settable.value()) << "Qt's combo box has no selection";
  EXPECT_NE(ax.setAttributeValue(middle->element, A::selected, true), platform::AxErrors::success);
  EXPECT_NE(ax.performAction(middle->element, Act::press), platform::AxErrors::success);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(linesOf(output, "status: combo: ").empty()) << contents(output);
}

// A web page's <select>, closed, in the two browsers: neither combo box has
// a selection of its own. Firefox's list takes a selection, which changes
// the form's value (and runs no change handler of the page), and its items
// offer no action; Chromium's list refuses a selection, and its item's
// action chooses it. Each way counts only by the value the page reads (it
// copies it into its title), and a way that does not choose is not
// answered as done.
TEST_F(Shown, ABrowsersSelectIsChosenOnlyByTheWayThatChangesItsValue) {
  struct Browser {
    const char* name;
    const char* executable;
    bool bySelection, byPress;
  };
  const Browser browsers[] = {{"Firefox", "/usr/bin/firefox-esr", true, false},
                              {"Chromium", "/usr/bin/chromium", false, true}};
  std::string page = state_ + "/select.html";
  std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>align Left</title></head><body>"
                         "<select id=align><option>Left</option><option>Middle</option><option>Right</option></select>"
                         "<script>setInterval(() => { document.title = 'align ' + "
                         "document.getElementById('align').value; }, 50);</script></body></html>";
  auto& ax = platform_->accessibility();
  for (const auto& b : browsers) {
    SCOPED_TRACE(b.name);
    ASSERT_EQ(access(b.executable, X_OK), 0) << b.name << " is missing";
    pid_t browser =
        std::string(b.name) == "Firefox"
            ? firefox(page, "firefox-select")
            : spawn({"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                     "--force-renderer-accessibility", "--user-data-dir=" + state_ + "/chromium", "file://" + page},
                    state_ + "/chromium.out");
    ASSERT_GT(browser, 0);
    auto title = [] {
      return run("for w in $(xdotool search --onlyvisible --name '^align '); do xdotool getwindowname $w; done");
    };
    HelperProcess h({"", {}});
    std::vector<platform::AxNodeRecord> all;
    const platform::AxNodeRecord* combo = nullptr;
    ASSERT_TRUE(eventually(
        [&] {
          if (!listed(h, browser)) return false;
          all = records(browser);
          // The page's, not the address bar (which has a name).
          combo = recordOf(all, R::comboBox, "");
          return combo && recordOf(all, R::menuItem, "Right", indexOf(all, combo));
        },
        60))
        << "the page's list is read";
    auto settable = ax.isAttributeSettable(combo->element, A::selectedChildren);
    EXPECT_TRUE(settable.ok() && !settable.value()) << "the combo box has no selection";
    const auto* middle = recordOf(all, R::menuItem, "Middle", indexOf(all, combo));
    const auto* right = recordOf(all, R::menuItem, "Right", indexOf(all, combo));
    ASSERT_TRUE(middle && right);

    EXPECT_EQ(ax.setAttributeValue(middle->element, A::selected, true) == platform::AxErrors::success, b.bySelection);
    const std::string chosen = b.bySelection ? "align Middle" : "align Left";
    EXPECT_TRUE(eventually([&] { return title().find(chosen) != std::string::npos; })) << title();
    EXPECT_EQ(ax.performAction(right->element, Act::press) == platform::AxErrors::success, b.byPress);
    const std::string pressed = b.byPress ? "align Right" : chosen;
    EXPECT_TRUE(eventually([&] { return title().find(pressed) != std::string::npos; })) << title();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(title().find(pressed), std::string::npos) << "nothing else changed: " << title();
    kill(browser, SIGKILL);
  }
}

// A page's caption is often its paragraph's own text, just before the
// field, with nothing that ties them: the field takes it as its name.
TEST_F(Shown, AWebFieldIsNamedByTheWordsBeforeItInItsParagraph) {
  std::string page = state_ + "/caption.html";
  std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>captions</title></head><body>"
                         "<p>Some words first.<br>Title: <input id=t></p><p><input id=bare></p></body></html>";
  pid_t browser = firefox(page, "firefox-caption");
  ASSERT_GT(browser, 0);
  HelperProcess h({"", {}});
  Json field;
  ASSERT_TRUE(eventually(
      [&] {
        field = findWhere(deepTree(h, browser),
                          [](const Json& n) { return n["role"] == "textField" && n.value("name", "") != ""; });
        return !field.is_null();
      },
      60))
      << "the page's fields are read";
  EXPECT_EQ(field["name"], "Title:");
  EXPECT_EQ(field["nameFrom"], "inferred");
  // The field with no words before it stays unnamed.
  int unnamed = 0;
  std::function<void(const Json&)> count = [&](const Json& nodes) {
    for (const auto& n : nodes) {
      if (n["role"] == "textField" && !n.contains("name") && !n.contains("label")) ++unnamed;
      if (n.contains("children")) count(n["children"]);
    }
  };
  count(deepTree(h, browser));
  EXPECT_EQ(unnamed, 1);
  kill(browser, SIGKILL);
}

// A terminal's screen is its text: what a command printed reads in it.
TEST_F(Shown, ATerminalShowsWhatACommandPrinted) {
  pid_t term = spawn({"lxterminal", "--no-remote", "-e", "sh"}, state_ + "/lxterminal.out");
  ASSERT_GT(term, 0);
  HelperProcess h({"", {}});
  auto terminal = [&] { return findWhere(deepTree(h, term), [](const Json& n) { return n["role"] == "terminal"; }); };
  ASSERT_TRUE(eventually([&] { return !terminal().is_null(); }));
  ASSERT_EQ(frontmostOnce(h, term)["result"]["pid"], term);
  // The marker shows only as the command's output, not as typed.
  Json typed = request(h, {{"id", 3}, {"method", "type"}, {"params", {{"text", "echo tessel-$((6*7))-marker\n"}}}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  Json node;
  EXPECT_TRUE(eventually([&] {
    node = terminal();
    return node.value("text", "").find("tessel-42-marker") != std::string::npos;
  })) << node.dump();
}

}  // namespace
}  // namespace tessel::testing
