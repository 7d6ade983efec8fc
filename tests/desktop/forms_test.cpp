// A web form filled in by refs in the two browsers people use, each action
// straight after the last as an agent sends them: the page's own script
// reads the fields when the form is sent and puts what it read in the
// window's title, which the window manager shows (xdotool reads it).
#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

class Forms : public Desktop {
 protected:
  std::string writePage() {
    std::string page = state_ + "/form.html";
    std::ofstream(page)
        << "<!doctype html><html><head><meta charset=utf-8><title>Form</title></head><body>"
           "<label>Name <input id=name></label>"
           "<label>Colour <select "
           "id=colour><option>Red</option><option>Green</option><option>Blue</option></select></label>"
           "<label><input type=checkbox id=news> News</label>"
           "<button onclick=\"var f=function(i){return document.getElementById(i)};"
           "document.title='Sent '+f('name').value+'|'+f('colour').value+'|'+f('news').checked\">Send</button>"
           "</body></html>";
    return page;
  }
  std::string titles() {
    return run("for w in $(xdotool search --onlyvisible --name 'Sent'); do xdotool getwindowname $w; done");
  }
};

struct Browser {
  const char* name;
  const char* package;
  const char* executable;
};

TEST_F(Forms, AFormFilledByRefsIsWhatThePageSends) {
  const Browser browsers[] = {{"Firefox", "firefox-esr", "/usr/bin/firefox-esr"},
                              {"Chromium", "chromium", "/usr/bin/chromium"}};
  for (const auto& b : browsers) {
    SCOPED_TRACE(b.name);
    ASSERT_EQ(access(b.executable, X_OK), 0) << b.name << " is missing: install the " << b.package << " package";
    std::string page = writePage();
    HelperProcess h({"", {}});
    pid_t browser =
        std::string(b.name) == "Firefox"
            ? firefox(page, "firefox")
            : spawn({"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                     "--force-renderer-accessibility", "--user-data-dir=" + state_ + "/chromium", "file://" + page},
                    state_ + "/chromium.out");
    ASSERT_GT(browser, 0);
    auto tree = [&] {
      return request(h, {{"id", 2}, {"method", "axTree"}, {"params", {{"pid", browser}, {"maxDepth", 40}}}});
    };
    Json nodes;
    ASSERT_TRUE(eventually(
        [&] {
          if (!listed(h, browser)) return false;
          nodes = tree()["result"]["nodes"];
          // The page's elements come into the tree as it loads: all of them.
          return !findNode(nodes, "button", "Send").is_null() && !findNode(nodes, "checkBox", "News").is_null() &&
                 !findNode(nodes, "textField", "Name").is_null() &&
                 !findWhere(nodes, [](const Json& n) { return n.value("label", "") == "Green"; }).is_null();
        },
        60))
        << "the form is in the browser's tree";
    auto field =
        findWhere(nodes, [](const Json& n) { return n["role"] == "textField" && n.value("label", "") == "Name"; });
    auto news =
        findWhere(nodes, [](const Json& n) { return n["role"] == "checkBox" && n.value("label", "") == "News"; });
    auto green = findWhere(nodes, [](const Json& n) {
      return (n["role"] == "menuItem" || n["role"] == "option" || n["role"] == "listItem") &&
             n.value("label", "") == "Green";
    });
    ASSERT_FALSE(field.is_null()) << "the Name field";
    ASSERT_FALSE(news.is_null()) << "the check box";
    auto act = [&](const std::string& method, Json params) {
      Json answer = request(h, {{"id", 3}, {"method", method}, {"params", params}});
      EXPECT_EQ(answer["ok"], true) << method << ": " << answer.dump();
      return answer;
    };
    auto byRef = [](const Json& n) { return Json{{"kind", "ref"}, {"ref", n["ref"]}}; };
    act("type", {{"text", "Ada Lovelace"}, {"target", byRef(field)}});
    act("click", {{"target", byRef(news)}});  // at once: the typing must be whole by now
    if (!green.is_null()) act("click", {{"target", byRef(green)}});
    Json sent = act("click", {{"target", byRef(findNode(nodes, "button", "Send"))}});
    // The answer itself says the page's title changed.
    const Json& retitled = sent["result"]["effect"].value("windowsRetitled", Json::array());
    EXPECT_TRUE(!retitled.empty() && retitled[0].value("label", "").starts_with("Sent ")) << sent.dump();
    const std::string expected = std::string("Sent Ada Lovelace|") + (green.is_null() ? "Red" : "Green") + "|true";
    EXPECT_TRUE(eventually([&] { return titles().find(expected) != std::string::npos; }))
        << "the page sent: " << titles();
    EXPECT_FALSE(green.is_null()) << "the select's options are in the tree";
    kill(browser, SIGKILL);
  }
}

}  // namespace
}  // namespace tessel::testing
