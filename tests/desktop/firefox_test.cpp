// Firefox (Gecko) read through its accessibility tree: it ends itself while
// answering Action.GetActions for an element with an access key, so its
// actions are counted and named one by one. One browser start for the
// suite: Firefox is slow to start.

#include <sys/stat.h>

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

class Firefox : public Desktop {
 protected:
  // Whether the process still runs (it is the test's child: a crash leaves
  // it waitable).
  static bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }
  // The end of what Firefox printed: libdbus's complaint when it aborted.
  std::string lastWords() {
    std::string out = contents(state_ + "/firefox.out");
    return out.size() > 1500 ? out.substr(out.size() - 1500) : out;
  }
  // The actions of the node with that role and label; none when it is not
  // in the tree.
  static Json actionsOf(const Json& nodes, const std::string& role, const std::string& label) {
    Json node = findNode(nodes, role, label);
    return node.is_object() ? node.value("actions", Json::array()) : Json::array();
  }
};

TEST_F(Firefox, ReadingElementsWithAccessKeysLeavesFirefoxRunning) {
  ASSERT_EQ(access("/usr/bin/firefox-esr", X_OK), 0) << "Firefox is missing: install the firefox-esr package";
  std::string page = state_ + "/keys.html";
  std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>Access keys</title></head><body>"
                         "<button accesskey=s onclick=\"this.textContent='Saved'\">Save</button>"
                         "<button accesskey=o>Open</button><button accesskey=p>Print</button>"
                         "<a href=#one accesskey=1>First link</a><button>No key</button></body></html>";
  // Its errors go with its output: libdbus says there why it aborted.
  pid_t browser = firefox(page, "firefox");
  ASSERT_GT(browser, 0);

  HelperProcess h({"", {}});
  auto tree = [&] {
    return request(h, {{"id", 2}, {"method", "axTree"}, {"params", {{"pid", browser}, {"maxDepth", 40}}}});
  };
  Json nodes;
  EXPECT_TRUE(eventually(
      [&] {
        if (!running(browser)) return true;  // told below
        if (!listed(h, browser)) return false;
        nodes = tree()["result"]["nodes"];
        return !actionsOf(nodes, "button", "Save").empty();
      },
      60))
      << "the page's buttons and their actions are in the browser's tree";
  ASSERT_TRUE(running(browser)) << "Firefox ended while its tree was read:\n" << lastWords();

  // Every read asks each element's actions again.
  for (int i = 0; i < 20 && running(browser); ++i) {
    Json read = tree();
    ASSERT_EQ(read["ok"], true) << "read " << i << ": " << read.dump().substr(0, 300);
    nodes = read["result"]["nodes"];
  }
  ASSERT_TRUE(running(browser)) << "Firefox ended while its tree was read:\n" << lastWords();
  for (const auto& [role, label] : std::initializer_list<std::pair<const char*, const char*>>{
           {"button", "Save"}, {"button", "Open"}, {"button", "Print"}, {"link", "First link"}, {"button", "No key"}})
    EXPECT_EQ(actionsOf(nodes, role, label), Json::array({"press"})) << role << " " << label;

  // The press is found among the actions by index, as they were read.
  Json save = findNode(nodes, "button", "Save");
  Json pressed =
      request(h, {{"id", 3}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", save["ref"]}}}}}});
  EXPECT_EQ(pressed["result"]["method"], "accessibility") << pressed.dump();
  EXPECT_TRUE(eventually([&] { return !findNode(tree()["result"]["nodes"], "button", "Saved").is_null(); }))
      << "the page ran the button's click handler";
  EXPECT_TRUE(running(browser));

  // Web elements are placed on screen inside the browser's window (Gecko
  // gives some no place in screen coordinates; they are placed through
  // their window).
  nodes = tree()["result"]["nodes"];
  Json window = findWhere(nodes, [](const Json& n) { return n["role"] == "window"; });
  Json plain = findNode(nodes, "button", "No key");
  ASSERT_TRUE(window.contains("frame") && plain.contains("frame")) << plain.dump();
  const Json &w = window["frame"], &b = plain["frame"];
  EXPECT_GT(b["width"].get<double>(), 0);
  EXPECT_GE(b["x"].get<double>(), w["x"].get<double>());
  EXPECT_GE(b["y"].get<double>(), w["y"].get<double>());
  EXPECT_LE(b["x"].get<double>() + b["width"].get<double>(), w["x"].get<double>() + w["width"].get<double>());
  EXPECT_LE(b["y"].get<double>() + b["height"].get<double>(), w["y"].get<double>() + w["height"].get<double>());
}

// An option of a page's <select> is chosen by its ref through the list's
// selection, and the page sees the choice when it reads the select (as a
// form's submit does: a button puts the value in the title); the answer is
// given only once the option reads as chosen. (Firefox fires no change
// event for a choice made through accessibility.)
TEST_F(Firefox, AnOptionIsChosenByItsRefAndThePageSeesIt) {
  ASSERT_EQ(access("/usr/bin/firefox-esr", X_OK), 0) << "Firefox is missing: install the firefox-esr package";
  std::string page = state_ + "/choose.html";
  std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>Choose</title></head><body>"
                         "<select id=colour><option>Red</option><option>Green</option><option>Blue</option></select>"
                         "<button onclick=\"document.title='Chosen '+colour.value\">Send</button></body></html>";
  pid_t browser = firefox(page, "firefox-choose");
  ASSERT_GT(browser, 0);
  HelperProcess h({"", {}});
  Json nodes;
  ASSERT_TRUE(eventually(
      [&] {
        if (!listed(h, browser)) return false;
        nodes = deepTree(h, browser);
        return !findNode(nodes, "menuItem", "Green").is_null() && !findNode(nodes, "button", "Send").is_null();
      },
      60))
      << "the select's options and the button are in the browser's tree";
  Json green = findNode(nodes, "menuItem", "Green");
  Json chosen =
      request(h, {{"id", 3}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", green["ref"]}}}}}});
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(chosen["result"]["method"], "accessibility") << chosen.dump();
  Json send = findNode(nodes, "button", "Send");
  Json sent =
      request(h, {{"id", 4}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", send["ref"]}}}}}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_TRUE(eventually([&] {
    return run("xdotool search --name 'Chosen Green' getwindowname").find("Chosen Green") != std::string::npos;
  })) << "the page saw the choice";
  kill(browser, SIGKILL);
}

}  // namespace
}  // namespace tessel::testing
