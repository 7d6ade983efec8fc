// GNOME Text Editor (GTK 4), an ordinary application started over D-Bus:
// opened by the helper, it is reported as the process that shows its
// window; its Save As dialog (a top-level of a plain widget's role) is read
// and operated until the file is on disk; and its deep text view, cut by
// the default depth, is found where the read says it stopped.

#include <sys/stat.h>

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

class Editor : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    ASSERT_EQ(access("/usr/bin/gnome-text-editor", X_OK), 0)
        << "GNOME Text Editor is missing: install the gnome-text-editor package";
  }
  void TearDown() override {
    // Started by the session bus, not by the test: stopped by its pid.
    for (pid_t p : editors()) kill(p, SIGKILL);
    // The next test's launch must not find this editor still holding its
    // name on the bus (it would be reported as the instance that runs).
    eventually(
        [] {
          return run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.NameHasOwner string:org.gnome.TextEditor")
                     .find("boolean false") != std::string::npos;
        },
        10);
    Desktop::TearDown();
  }
  // The editor's processes on this suite's desktop, as the system lists
  // them (other desktops of the machine may run editors of their own).
  static std::vector<pid_t> editors() {
    std::vector<pid_t> out;
    std::istringstream lines(run("pgrep -f '^/usr/bin/gnome-text-editor'"));
    const std::string ours = std::string("DISPLAY=") + getenv("DISPLAY");
    for (pid_t p; lines >> p;) {
      std::string environ = contents("/proc/" + std::to_string(p) + "/environ");
      std::istringstream vars(environ);
      for (std::string v; std::getline(vars, v, '\0');)
        if (v == ours) out.push_back(p);
    }
    return out;
  }
  // Opens the editor through the helper; its pid as answered.
  pid_t open(HelperProcess& h) {
    Json opened =
        request(h, {{"id", 1}, {"method", "openApplication"}, {"params", {{"app", "Text Editor"}, {"waitMs", 20000}}}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(opened["result"]["launched"], true) << opened.dump();
    return opened["result"]["app"].value("pid", 0);
  }
  static Json tree(HelperProcess& h, pid_t pid, const Json& extra = Json::object()) {
    Json params = {{"pid", pid}};
    params.update(extra);
    return request(h, {{"id", 3}, {"method", "axTree"}, {"params", params}});
  }
  // The nodes of a read once one of them is accepted.
  static Json nodesOnce(HelperProcess& h, pid_t pid, const std::function<bool(const Json&)>& accept, int seconds = 30) {
    Json nodes;
    eventually(
        [&] {
          Json read = tree(h, pid, {{"maxDepth", 40}});
          nodes = read["result"]["nodes"];
          return read["ok"] == true && !findWhere(nodes, accept).is_null();
        },
        seconds);
    return nodes;
  }
  static bool isTextView(const Json& n) { return n["role"] == "textArea"; }
};

TEST_F(Editor, OpenedOverTheBusItIsReportedAsTheProcessThatRuns) {
  HelperProcess h({"", {}});
  pid_t pid = open(h);
  ASSERT_TRUE(eventually([&] { return !editors().empty(); })) << "the editor never ran";
  EXPECT_EQ(editors(), std::vector<pid_t>{pid}) << "the pid answered is the editor's";
  EXPECT_FALSE(nodesOnce(h, pid, isTextView).is_null()) << "its window is read under that pid";
  EXPECT_EQ(frontmostOnce(h, pid)["result"]["pid"], pid);
}

// The text view lies deeper than the default depth: the read says where it
// stopped, and a read from there finds it. Typed into by that ref, the
// document is saved through the Save As dialog (a top-level GTK 4 gives a
// plain widget's role), and the file on disk holds the text.
TEST_F(Editor, ACutReadLeadsToTheTextViewAndTheSaveAsDialogSavesIt) {
  HelperProcess h({"", {}});
  pid_t pid = open(h);
  ASSERT_GT(pid, 0);
  Json deep = findWhere(nodesOnce(h, pid, isTextView), isTextView);
  ASSERT_FALSE(deep.is_null()) << "the editor's text view, read 40 levels deep";

  Json shallow = tree(h, pid);
  ASSERT_EQ(shallow["ok"], true) << shallow.dump().substr(0, 300);
  EXPECT_EQ(shallow["result"]["truncated"], true);
  EXPECT_TRUE(findWhere(shallow["result"]["nodes"], isTextView).is_null()) << "beyond the default depth";
  std::vector<Json> cuts;
  findWhere(shallow["result"]["nodes"], [&](const Json& n) {
    if (n.value("truncated", false)) cuts.push_back(n);
    return false;
  });
  ASSERT_FALSE(cuts.empty());
  Json found;
  for (const auto& c : cuts) {
    EXPECT_FALSE(c.contains("children")) << "cut by the depth: " << c.dump().substr(0, 300);
    EXPECT_GT(c.value("childrenNotRead", 0), 0) << c.dump().substr(0, 300);
    Json below = tree(h, pid, {{"ref", c["ref"]}});
    ASSERT_EQ(below["ok"], true) << below.dump().substr(0, 300);
    EXPECT_EQ(below["result"]["nodes"][0]["ref"], c["ref"]) << "read from the element cut";
    if (found.is_null()) found = findWhere(below["result"]["nodes"], isTextView);
  }
  ASSERT_FALSE(found.is_null()) << "the text view is below one of the cuts";
  EXPECT_EQ(found["ref"], deep["ref"]);
  EXPECT_EQ(found["frame"], deep["frame"]);

  ASSERT_EQ(frontmostOnce(h, pid)["result"]["pid"], pid);
  Json typed = request(
      h, {{"id", 4},
          {"method", "type"},
          {"params", {{"text", "written by the helper"}, {"target", {{"kind", "ref"}, {"ref", found["ref"]}}}}}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();

  ASSERT_EQ(request(h, {{"id", 5}, {"method", "key"}, {"params", {{"chord", "ctrl+shift+s"}}}})["ok"], true);
  auto nameField = [](const Json& n) {
    return (n["role"] == "textField" || n["role"] == "textArea") && n.value("label", "") == "Name:";
  };
  Json nodes = nodesOnce(h, pid, nameField);
  Json dialog;
  for (const auto& root : nodes)
    if (root.value("label", "") == "Save As") dialog = root;
  ASSERT_FALSE(dialog.is_null()) << "the dialog is a root of the read";
  Json field = findWhere(Json::array({dialog}), nameField);
  ASSERT_FALSE(field.is_null()) << "the file name field is read in the dialog";
  ASSERT_TRUE(field.contains("frame")) << "the dialog is on screen: its field has a place";
  Json save = findWhere(Json::array({dialog}), [](const Json& n) {
    return n["role"] == "button" && n.value("label", "").rfind("Save", 0) == 0;
  });
  ASSERT_FALSE(save.is_null());

  // The field comes with a name of its own, part of it selected: all of
  // it is replaced.
  const std::string path = state_ + "/saved-by-helper.txt";
  Json focused =
      request(h, {{"id", 6}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", field["ref"]}}}}}});
  ASSERT_EQ(focused["ok"], true) << focused.dump();
  ASSERT_EQ(request(h, {{"id", 7}, {"method", "key"}, {"params", {{"chord", "ctrl+a"}}}})["ok"], true);
  Json named = request(h, {{"id", 8},
                           {"method", "type"},
                           {"params", {{"text", path}, {"target", {{"kind", "ref"}, {"ref", field["ref"]}}}}}});
  ASSERT_EQ(named["ok"], true) << named.dump();
  Json pressed =
      request(h, {{"id", 9}, {"method", "click"}, {"params", {{"target", {{"kind", "ref"}, {"ref", save["ref"]}}}}}});
  ASSERT_EQ(pressed["ok"], true) << pressed.dump();
  EXPECT_TRUE(eventually([&] { return contents(path).find("written by the helper") != std::string::npos; }))
      << "the file on disk holds the document: \"" << contents(path) << "\"; the folder holds " << run("ls " + state_);
}

}  // namespace
}  // namespace tessel::testing
