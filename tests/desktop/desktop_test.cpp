// The real backend on a virtual desktop the test starts itself (Xvfb,
// session D-Bus, openbox), checked through other programs: xdotool for the
// pointer, a terminal running cat for typed text, the capture's pixels.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper_process.h"

extern char** environ;

namespace tessel::testing {
namespace {

using Json = nlohmann::json;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool eventually(const std::function<bool()>& condition, int seconds = 15) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/tessel-desktop-XXXXXX";
    state_ = mkdtemp(dir);
    std::string env = run(sourcePath("scripts/virtual-desktop") + " start " + state_);
    std::istringstream lines(env);
    std::string line;
    while (std::getline(lines, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    ready_ = getenv("DISPLAY") && *getenv("DISPLAY");
  }
  static void TearDownTestSuite() {
    run(sourcePath("scripts/virtual-desktop") + " stop " + state_);
    unsetenv("DISPLAY");
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "the virtual desktop did not start"; }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }

  pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    children_.push_back(pid);
    return pid;
  }

  // A terminal whose shell copies what is typed into a file.
  pid_t terminalInto(const std::string& file) {
    return spawn({"xterm", "-u8", "-fn", "fixed", "-geometry", "80x24+100+100", "-e", "sh", "-c", "cat > " + file});
  }

  static bool listed(HelperProcess& h, pid_t pid) {
    auto apps = Json::parse(h.request(R"({"id":1,"method":"listApps"})"))["result"];
    for (const auto& a : apps)
      if (a["pid"] == pid) return true;
    return false;
  }

  static inline std::string state_;
  static inline bool ready_ = false;
  std::vector<pid_t> children_;
};

TEST_F(Desktop, ApplicationsPointerAndTyping) {
  std::string file = state_ + "/typed.txt";
  pid_t term = terminalInto(file);
  HelperProcess h({"", {}});
  ASSERT_TRUE(eventually([&] { return listed(h, term); })) << "the terminal shows up as an application";
  // The window manager activates the window a moment after it is mapped.
  Json front;
  ASSERT_TRUE(eventually([&] {
    front = Json::parse(h.request(R"({"id":2,"method":"frontmostApp"})"));
    return front["result"]["pid"] == term;
  })) << front.dump();
  EXPECT_EQ(front["result"]["id"], "XTerm");

  EXPECT_EQ(h.request(R"({"id":3,"method":"mouseMove","params":{"target":{"kind":"point","x":640,"y":360}}})"),
            R"({"id":3,"ok":true,"result":{"ok":true,"method":"synthesized"}})");
  EXPECT_NE(run("xdotool getmouselocation").find("x:640 y:360"), std::string::npos);
  EXPECT_EQ(h.request(R"({"id":4,"method":"cursorPosition"})"), R"({"id":4,"ok":true,"result":{"x":640.0,"y":360.0}})");

  EXPECT_EQ(Json::parse(h.request(R"({"id":5,"method":"type","params":{"text":"hello wörld ✓ 😀\n"}})"))["ok"], true);
  EXPECT_EQ(Json::parse(h.request(R"({"id":6,"method":"key","params":{"chord":"ctrl+d"}})"))["ok"], true);
  std::string typed;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    typed = s.str();
    return !typed.empty() && typed.back() == '\n';
  }));
  EXPECT_EQ(typed, "hello wörld ✓ 😀\n") << "every character arrived, in order";
}

TEST_F(Desktop, CapturesShowWindowsAndLeaveOutExcludedOnes) {
  pid_t term = terminalInto("/dev/null");
  HelperProcess h({"", {}});
  ASSERT_TRUE(eventually([&] { return listed(h, term); }));
  auto decode = [](const Json& r) {
    std::string b64 = r["result"]["dataBase64"];
    std::string bin;
    int bits = 0, acc = 0;
    for (char c : b64) {
      int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
      if (v < 0) break;
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bin += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    int w = 0, hgt = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bin.data()),
                                              static_cast<int>(bin.size()), &w, &hgt, &n, 4);
    std::vector<unsigned char> out;
    if (px) out.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt) * 4);
    stbi_image_free(px);
    return std::make_pair(w, out);
  };
  auto at = [&](const std::vector<unsigned char>& p, int x, int y) { return &p[(static_cast<std::size_t>(y) * 1920 + static_cast<std::size_t>(x)) * 4]; };
  Json full;
  std::vector<unsigned char> pixels;
  // The terminal is listed as soon as it is mapped; it paints a moment later.
  EXPECT_TRUE(eventually([&] {
    full = Json::parse(h.request(R"({"id":1,"method":"capture","params":{"maxLongEdge":1920}})"));
    auto decoded = decode(full);
    pixels = decoded.second;
    return decoded.first == 1920 && at(pixels, 300, 250)[0] == 255;
  })) << "the terminal's white page is inside its window; got " << pixels.size() << " bytes, pixel "
       << (pixels.size() > 1920 * 251 * 4 ? int(at(pixels, 300, 250)[0]) : -1) << " "
       << full.dump().substr(0, 200);
  EXPECT_EQ(full["result"]["height"], 1080);
  EXPECT_EQ(full["result"]["display"]["bounds"]["width"], 1920.0);
  EXPECT_EQ(at(pixels, 1500, 900)[0], 0) << "the bare root is black";

  auto excluded = Json::parse(h.request("{\"id\":2,\"method\":\"capture\",\"params\":{\"maxLongEdge\":1920,\"excludePids\":[" +
                                        std::to_string(term) + "]}}"));
  EXPECT_EQ(excluded["result"]["excludedPids"], Json::array({term}));
  auto [w2, without] = decode(excluded);
  ASSERT_EQ(w2, 1920);
  EXPECT_EQ(at(without, 300, 250)[3], 0) << "the excluded window is not in the picture";
}

}  // namespace
}  // namespace tessel::testing
