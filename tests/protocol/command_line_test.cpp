// The binary's command line for people: what it prints and its exit status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <string>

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
      {"--version", 0, "tessel-computer-use-helper 1.2.0 (protocol 3)\n"},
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

TEST(CommandLine, DoctorWithoutADesktopSaysWhatToDo) {
  auto r = helper("doctor --json", "env -u DISPLAY -u WAYLAND_DISPLAY -u TESSEL_COMPUTER_USE_SCENE "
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

}  // namespace
}  // namespace tessel::testing
