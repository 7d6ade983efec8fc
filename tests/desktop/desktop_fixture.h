#pragma once
// The desktop suites' shared harness: a virtual desktop each suite starts
// itself (Xvfb, session D-Bus, the accessibility bus, openbox), the helper
// over pipes, programs the tests spawn and stop, and small readers of what
// the helper answers (trees, PNG captures).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "helper_process.h"

// After gtest: Xlib defines macros (None, Bool) that gtest uses as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace tessel::testing {

using Json = nlohmann::json;

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string unbase64(const std::string& text) {
  std::string out;
  int bits = 0, acc = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

inline bool eventually(const std::function<bool()>& condition, int seconds = 15) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startDesktop(); }
  // Starts the suite's desktop; `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
  static void startDesktop(const std::string& screen = "1920x1080x24") {
    char dir[] = "/tmp/tessel-desktop-XXXXXX";
    state_ = mkdtemp(dir);
    std::string env = run("TESSEL_SCREEN=" + screen + " " + sourcePath("scripts/virtual-desktop") + " start " + state_);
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

  // A program the test stops at its end; with `output`, its standard output
  // goes to that file (and its errors nowhere).
  pid_t spawn(std::vector<std::string> argv, const std::string& output = "") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    children_.push_back(pid);
    return pid;
  }

  // Firefox ESR showing a local page, with a fresh profile of its own
  // (named `name`) that asks nothing on its first run; what it prints, its
  // errors included, goes to `name`.out in the state directory.
  pid_t firefox(const std::string& page, const std::string& name) {
    std::string profile = state_ + "/" + name;
    mkdir(profile.c_str(), 0700);
    std::ofstream(profile + "/user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n";
    return spawn({"sh", "-c",
                  "GNOME_ACCESSIBILITY=1 MOZ_CRASHREPORTER_DISABLE=1 exec firefox-esr --no-remote --new-instance "
                  "--profile " +
                      profile + " file://" + page + " 2>&1"},
                 state_ + "/" + name + ".out");
  }

  // The GTK fixture application; "ready" once its window is on screen. Its
  // status lines land in `output`.
  pid_t fixtureApp(const std::string& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TESSEL_FIXTURE_APP};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t pid = spawn(argv, output);
    if (pid > 0) eventually([&] { return contents(output).find("ready\n") != std::string::npos; });
    return pid;
  }

  static std::string contents(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The lines of a file (a fixture's output) that start with `prefix`, in
  // order.
  static std::vector<std::string> linesOf(const std::string& file, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(contents(file));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

  // A terminal whose shell copies what is typed into a file.
  pid_t terminalInto(const std::string& file) {
    return spawn({"xterm", "-u8", "-fn", "fixed", "-geometry", "80x24+100+100", "-e", "sh", "-c", "cat > " + file});
  }

  // The frontmost application once it is `pid` (the window manager
  // activates a new window a moment after it is mapped).
  static Json frontmostOnce(HelperProcess& h, pid_t pid) {
    Json front;
    eventually([&] {
      front = Json::parse(h.request(R"({"id":2,"method":"frontmostApp"})"));
      return front["result"]["pid"] == pid;
    });
    return front;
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

// A window of the test's own: known place, size and colour, owned by this
// process, drawn by the server from its background.
class OwnWindow {
 public:
  OwnWindow(int x, int y, int width, int height, unsigned long rgb, bool advertisePid = true)
      : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, 0, rgb);
    long pid = getpid();
    if (advertisePid)
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    // (not named after the host product: its windows are never captured)
    XClassHint hint{const_cast<char*>("fixture"), const_cast<char*>("PaintFixture")};
    XSetClassHint(display_, window_, &hint);
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = x, size.y = y, size.width = width, size.height = height;
    XSetWMNormalHints(display_, window_, &size);
    XMapWindow(display_, window_);
    XFlush(display_);
  }
  ~OwnWindow() {
    if (display_) XCloseDisplay(display_);
  }

  // Asks the window manager to make the window the active one (front and
  // keyboard focus), as a pager does.
  void activate() {
    if (!display_) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: window managers honour it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// The first node the predicate accepts, depth first; null when none does.
inline Json findWhere(const Json& nodes, const std::function<bool(const Json&)>& accept) {
  for (const auto& n : nodes) {
    if (accept(n)) return n;
    if (n.contains("children")) {
      Json inside = findWhere(n["children"], accept);
      if (!inside.is_null()) return inside;
    }
  }
  return nullptr;
}

inline Json findNode(const Json& nodes, const std::string& role, const std::string& label) {
  return findWhere(nodes, [&](const Json& n) { return n["role"] == role && n.value("label", "") == label; });
}

inline Json request(HelperProcess& h, const Json& r) { return Json::parse(h.request(r.dump())); }

// An application's tree read deep enough for a browser's page: its nodes.
inline Json deepTree(HelperProcess& h, pid_t pid) {
  return request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", pid}, {"maxDepth", 40}}}})["result"]["nodes"];
}

// A click at the centre of the node's frame.
inline Json clickCentre(HelperProcess& h, const Json& node) {
  const Json& f = node["frame"];
  double x = f["x"].get<double>() + f["width"].get<double>() / 2,
         y = f["y"].get<double>() + f["height"].get<double>() / 2;
  return request(h,
                 {{"id", 2}, {"method", "click"}, {"params", {{"target", {{"kind", "point"}, {"x", x}, {"y", y}}}}}});
}

// A PNG capture's pixels (RGBA) with its width and height; empty when the
// answer holds no readable image.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  const unsigned char* at(int x, int y) const {
    return &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
  }
};

inline Picture decodeCapture(const Json& response) {
  Picture out;
  if (!response.contains("result") || !response["result"].contains("dataBase64")) return out;
  std::string bin = unbase64(response["result"]["dataBase64"]);
  int n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bin.data()),
                                            static_cast<int>(bin.size()), &out.width, &out.height, &n, 4);
  if (px) out.rgba.assign(px, px + static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  stbi_image_free(px);
  return out;
}

}  // namespace tessel::testing
