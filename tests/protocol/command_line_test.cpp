// The binary's command line for people: what it prints and its exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "helper_process.h"

namespace tessel::testing {
namespace {

struct Run {
  std::string out;
  int status = -1;
};

// Runs the helper with the arguments under a shell; `environment` is put
// before it (assignments, or "env -u NAME"). Standard error is dropped.
Run helper(const std::string& arguments, const std::string& environment = "") {
  std::string command = environment + " " + TESSEL_HELPER_BINARY + " " + arguments + " 2>/dev/null </dev/null";
  Run r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string sceneEnv(const std::string& name) {
  return "TESSEL_COMPUTER_USE_SCENE=" + sourcePath("tests/scenes/" + name);
}

TEST(CommandLine, HelpVersionAndUnknownArguments) {
  struct Case {
    std::string arguments;
    int status;
    std::string inOutput;  // empty: nothing on standard output
  };
  const Case cases[] = {
      {"--version", 0, "tessel-computer-use-helper " + std::string(kHelperVersion) + " (protocol 3)\n"},
      {"--help", 0, "doctor [--json]"},
      {"-h", 0, "TESSEL_COMPUTER_USE_SCENE=FILE"},
      {"--bogus", 2, ""},
      {"frobnicate", 2, ""},
      {"doctor --yaml", 2, ""},
      {"--version extra", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = helper(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    if (c.inOutput.empty()) {
      EXPECT_EQ(r.out, "") << c.arguments << ": usage goes to standard error";
    } else {
      EXPECT_NE(r.out.find(c.inOutput), std::string::npos) << c.arguments << ": " << r.out;
    }
  }
}

TEST(CommandLine, DoctorOnScenes) {
  auto ok = helper("doctor", sceneEnv("small-tree.json"));
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("ok    accessibility permission: granted by the scene"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Ready."), std::string::npos);

  auto untrusted = helper("doctor --json", sceneEnv("untrusted.json"));
  EXPECT_EQ(untrusted.status, 1);
  auto report = nlohmann::json::parse(untrusted.out);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["desktop"], "scene");
  bool named = false;
  for (const auto& c : report["checks"])
    if (c["name"] == "accessibility permission") {
      named = true;
      EXPECT_EQ(c["verdict"], "failure");
      EXPECT_TRUE(c.contains("remedy"));
    }
  EXPECT_TRUE(named) << untrusted.out;

  auto broken = helper("doctor", sceneEnv("broken.json"));
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("FAIL  scene: could not load the scene"), std::string::npos) << broken.out;
}

TEST(CommandLine, OneShotCommandsShowWhatAnAgentSees) {
  const std::string demo = "TESSEL_COMPUTER_USE_SCENE=" + sourcePath("examples/scenes/demo.json");
  auto apps = helper("apps", demo);
  EXPECT_EQ(apps.status, 0);
  EXPECT_NE(apps.out.find("- \"TextPad\" pid 501 (com.example.TextPad) frontmost\n"), std::string::npos) << apps.out;

  auto tree = helper("tree --pid 501", demo);
  EXPECT_EQ(tree.status, 0);
  EXPECT_EQ(tree.out.rfind("app \"TextPad\" (pid 501), generation 1\n- window ", 0), 0u) << tree.out;
  EXPECT_NE(tree.out.find("  - button \"Save\" [ref=e1."), std::string::npos) << tree.out;
  auto full = helper("tree --frontmost --full", demo);
  EXPECT_NE(full.out.find("[frame="), std::string::npos) << full.out;

  char dir[] = "/tmp/tessel-cli-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/shot.png";
  auto shot = helper("screenshot " + file + " --max-long-edge 640", demo);
  EXPECT_EQ(shot.status, 0) << shot.out;
  EXPECT_NE(shot.out.find(": a 640x400 image of display "), std::string::npos) << shot.out;
  EXPECT_EQ(shot.out.find("Give x and y"), std::string::npos) << "words for a model, not a person: " << shot.out;
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char header[24] = {};
  ASSERT_EQ(fread(header, 1, sizeof header, f), sizeof header);
  fclose(f);
  auto be32 = [&](int at) { return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3]; };
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG");
  EXPECT_EQ(be32(16), 640);
  EXPECT_EQ(be32(20), 400);
  std::remove(file.c_str());
  rmdir(dir);

  struct Case {
    std::string arguments;
    int status;
  };
  const Case failures[] = {{"tree --pid 9", 1},           {"tree --pid", 2}, {"tree --colour", 2}, {"screenshot", 2},
                           {"screenshot --display 1", 2}, {"apps extra", 2}};
  for (const auto& c : failures) EXPECT_EQ(helper(c.arguments, demo).status, c.status) << c.arguments;
}

TEST(CommandLine, DoctorWithoutADesktopSaysWhatToDo) {
  auto r = helper("doctor --json",
                  "env -u DISPLAY -u WAYLAND_DISPLAY -u TESSEL_COMPUTER_USE_SCENE "
                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
  EXPECT_EQ(r.status, 1);
  auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["desktop"], "linux");
  const auto& display = report["checks"][1];
  EXPECT_EQ(display["name"], "X display");
  EXPECT_EQ(display["verdict"], "failure");
  EXPECT_NE(display["remedy"].get<std::string>().find("DISPLAY"), std::string::npos);
}

// Without a display there is no X11 session: the doctor says so, and its
// advice starts the package's own private desktop, naming the Debian
// packages that desktop still needs among the programs PATH holds (folders
// of stand-in programs here).
TEST(CommandLine, DoctorWithoutADisplayAdvisesAPrivateDesktop) {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/tessel-doctor-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto folder = [&](const std::string& name, const std::vector<std::string>& programs) {
    fs::path path = fs::path(dir) / name;
    fs::create_directory(path);
    for (const auto& program : programs) {
      std::ofstream(path / program) << "#!/bin/sh\nexit 0\n";
      fs::permissions(path / program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    return path.string();
  };
  const std::vector<std::string> others = {"openbox", "dbus-daemon", "dbus-send", "xdpyinfo", "xprop"};
  std::vector<std::string> everything = others;
  everything.push_back("Xvfb");
  everything.push_back("tessel-desktop-session");
  std::vector<std::string> noXvfb = others;
  noXvfb.push_back("tessel-desktop-session");

  struct Case {
    std::string path;
    std::string display;  // empty: unset
    std::string detail;
    std::vector<std::string> named, unnamed;
  };
  const Case cases[] = {
      {folder("none", {}),
       "",
       "DISPLAY is not set",
       {"tessel-desktop-session start", "deploy/tessel-desktop-session", "apt-get install xvfb openbox dbus x11-utils"},
       {}},
      {folder("no-xvfb", noXvfb),
       "",
       "DISPLAY is not set",
       {"tessel-desktop-session start", "Xvfb", "apt-get install xvfb)"},
       {"openbox", "x11-utils", "deploy/"}},
      {folder("everything", everything),
       ":9999",
       "DISPLAY=:9999 does not answer",
       {"tessel-desktop-session start"},
       {"apt-get", "not installed", "deploy/"}},
  };
  for (const auto& c : cases) {
    std::string environment =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u TESSEL_COMPUTER_USE_SCENE "
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus PATH=" +
        c.path + (c.display.empty() ? "" : " DISPLAY=" + c.display);
    auto r = helper("doctor --json", environment);
    EXPECT_EQ(r.status, 1) << c.path;
    auto report = nlohmann::json::parse(r.out);
    const auto& session = report["checks"][0];
    EXPECT_EQ(session["name"], "session type");
    EXPECT_EQ(session["verdict"], "failure") << r.out;
    std::string detail = session.value("detail", "");
    EXPECT_NE(detail.find("no display"), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    std::string remedy = session.value("remedy", "");
    for (const auto& word : c.named) EXPECT_NE(remedy.find(word), std::string::npos) << c.path << ": " << remedy;
    for (const auto& word : c.unnamed) EXPECT_EQ(remedy.find(word), std::string::npos) << c.path << ": " << remedy;
    EXPECT_EQ(report["checks"][1]["remedy"], remedy) << "the X display's failure gives the same advice";
  }

  auto text = helper("doctor",
                     "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u TESSEL_COMPUTER_USE_SCENE "
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus PATH=" +
                         cases[0].path);
  EXPECT_EQ(text.out.find("ok    session type"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("FAIL  session type: no display"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("to do: start a private desktop with tessel-desktop-session start"), std::string::npos)
      << text.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::testing
