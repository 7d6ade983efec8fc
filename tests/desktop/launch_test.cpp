// Opening applications by name on the Linux desktop: which desktop entry a
// name opens when several answer to it.

#include <sys/stat.h>

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

class Launch : public Desktop {
 protected:
  // A data folder of the test's own whose applications/ holds the entries.
  std::string dataDir(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string dir = state_ + "/data-" + std::to_string(++folders_);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/applications").c_str(), 0755);
    for (const auto& [id, body] : entries) std::ofstream(dir + "/applications/" + id + ".desktop") << body;
    return dir;
  }
  static std::string entry(const std::string& name, const std::string& exec, bool hidden = false) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" +
           (hidden ? "NoDisplay=true\n" : "");
  }
  // The program a process runs, as its first argument names it.
  static std::string program(pid_t pid) {
    std::string argv0 = contents("/proc/" + std::to_string(pid) + "/cmdline");
    argv0 = argv0.substr(0, argv0.find('\0'));
    return argv0.substr(argv0.rfind('/') + 1);
  }
  int folders_ = 0;
};

// Each case names "fixture-app"; the entry that must open is "chosen".
TEST_F(Launch, ANameOpensTheEntryThatAnswersToItBest) {
  const std::string fixture = TESSEL_FIXTURE_APP;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"the entry named so beats one whose executable is so named",
       {{"aaa-settings", entry("Fixture Settings", fixture)}, {"chosen", entry("Fixture-App", "xterm -title chosen")}}},
      {"the entry whose id is the name beats one named so",
       {{"aaa-named", entry("fixture-app", "xterm -title wrong")}, {"fixture-app", entry("Chosen", fixture)}}},
      {"an entry shown in menus beats a hidden one that answers as well",
       {{"aaa-hidden", entry("fixture-app", "xterm -title hidden", true)},
        {"chosen", entry("FIXTURE-APP", "xterm -title chosen")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = dataDir(c.entries);
    HelperProcess h({"", {{"XDG_DATA_DIRS", dir + ":/usr/share"}, {"XDG_DATA_HOME", dir + "/home"}}});
    auto opened =
        request(h, {{"id", 1}, {"method", "openApplication"}, {"params", {{"app", "fixture-app"}, {"waitMs", 3000}}}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    pid_t pid = opened["result"]["app"]["pid"];
    children_.push_back(pid);
    std::string expectedId = c.entries.back().first;
    EXPECT_EQ(opened["result"]["app"]["id"], expectedId);
    std::string expectedProgram =
        c.entries.back().second.find("Exec=xterm") != std::string::npos ? "xterm" : "fixture-app";
    EXPECT_EQ(program(pid), expectedProgram) << "the process that started is the chosen entry's";
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    children_.pop_back();
  }
}

}  // namespace
}  // namespace tessel::testing
