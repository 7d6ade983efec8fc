// The desktop's services fail under the helper: an application stops or
// dies mid-read; the X server is killed and started again on the same
// display. The helper must outlive it, answer every request meanwhile, and
// work again once the server is back, its clipboard and overlay windows
// made anew.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

int countNodes(const Json& nodes) {
  int n = 0;
  for (const auto& x : nodes) n += 1 + (x.contains("children") ? countNodes(x["children"]) : 0);
  return n;
}

// An application stopped or killed while its tree is read: the read fails
// with the reason, never answers the part it read as the whole tree.
TEST_F(Desktop, AnApplicationStoppedOrKilledMidReadFailsTheRead) {
  std::string out = state_ + "/long.out";
  pid_t app = fixtureApp(out, {"--rows", "3000"});
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  auto read = [&](int id) { return request(h, {{"id", id}, {"method", "axTree"}, {"params", {{"pid", app}}}}); };
  Json whole = read(1);
  ASSERT_EQ(whole["ok"], true) << whole.dump();
  const int all = countNodes(whole["result"]["nodes"]);
  struct Case {
    int signal;
    const char* code;
  };
  for (const Case& c : {Case{SIGSTOP, "timeout"}, Case{SIGKILL, "targetNotFound"}}) {
    h.sendLine(Json{{"id", 2}, {"method", "axTree"}, {"params", {{"pid", app}}}}.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill(app, c.signal);
    auto line = h.readLine();
    ASSERT_TRUE(line);
    Json answer = Json::parse(*line);
    if (answer["ok"] == true) {
      EXPECT_EQ(countNodes(answer["result"]["nodes"]), all) << "answered whole, or not at all";
    } else {
      EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
    }
    if (c.signal == SIGSTOP) {
      kill(app, SIGCONT);
      Json again;
      EXPECT_TRUE(eventually([&] {
        again = read(3);
        return again["ok"] == true;
      })) << "read whole again once it answers: "
          << again.dump();
      EXPECT_EQ(countNodes(again["result"]["nodes"]), all);
    }
  }
}

// An application killed at any moment of a read (before its windows are
// listed, while they are, during the walk): the answer is never ok with
// part of the tree, and a gone application is targetNotFound, not a stale
// ref.
TEST_F(Desktop, AnApplicationKilledAtAnyPointOfAReadNeverAnswersAFragment) {
  HelperProcess h({"", {}});
  for (int delayMs : {0, 10, 20, 30, 40, 50, 80, 120, 200}) {
    pid_t app = fixtureApp(state_ + "/killed-" + std::to_string(delayMs) + ".out");
    ASSERT_GT(app, 0);
    Json whole = request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}});
    ASSERT_EQ(whole["ok"], true) << whole.dump();
    const int all = countNodes(whole["result"]["nodes"]);
    h.sendLine(Json{{"id", 2}, {"method", "axTree"}, {"params", {{"pid", app}}}}.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(app, SIGKILL);
    auto line = h.readLine();
    ASSERT_TRUE(line);
    Json answer = Json::parse(*line);
    if (answer["ok"] == true) {
      EXPECT_EQ(countNodes(answer["result"]["nodes"]), all)
          << "killed after " << delayMs << " ms: answered whole, or not at all";
    } else {
      EXPECT_EQ(answer["error"]["code"], "targetNotFound") << "killed after " << delayMs << " ms: " << answer.dump();
    }
    Json after = request(h, {{"id", 3}, {"method", "axTree"}, {"params", {{"pid", app}}}});
    EXPECT_EQ(after["ok"], false) << "a read after the kill: " << after.dump();
    EXPECT_EQ(after["error"]["code"], "targetNotFound") << after.dump();
  }
}

// The accessibility bus dies under a running application (its launcher
// starts a new one, which the application never joins): the application
// can no longer be read, and a read says so instead of answering an
// empty application.
TEST_F(Desktop, AnApplicationCutOffFromTheAccessibilityBusFailsToRead) {
  pid_t app = fixtureApp(state_ + "/cutoff.out");
  ASSERT_GT(app, 0);
  HelperProcess h({"", {}});
  auto read = [&] { return request(h, {{"id", 1}, {"method", "axTree"}, {"params", {{"pid", app}}}}); };
  ASSERT_EQ(read()["ok"], true);
  std::string daemon = run("pgrep -f 'dbus-daemon.*accessibility.conf.*" + state_ + "'");
  ASSERT_FALSE(daemon.empty()) << "the desktop's accessibility bus";
  run("kill -9 " + daemon);
  Json after;
  EXPECT_TRUE(eventually([&] {
    after = read();
    return after["ok"] == false;
  })) << after.dump();
  EXPECT_EQ(after["error"]["code"], "timeout") << after.dump();
  EXPECT_EQ(request(h, {{"id", 2}, {"method", "ping"}})["ok"], true);
}

class ServerLoss : public Desktop {
 protected:
  pid_t serverPid() { return static_cast<pid_t>(std::stol(contents(state_ + "/xvfb.pid"))); }
  static bool serverAnswers() { return run("xdpyinfo >/dev/null 2>&1 && echo yes") == "yes\n"; }

  // While its server is gone, the display stays this test's: an X server
  // another suite starts meanwhile (with -displayfd: the lowest number it
  // can bind and lock) would take it, and the helper would reconnect to
  // that one. The test holds the display's lock file (naming this live
  // process) and its abstract socket until it starts the new server.
  static std::string displayNumber() {
    std::string display = getenv("DISPLAY");
    return display.substr(display.find(':') + 1);
  }
  static std::string lockFile() { return "/tmp/.X" + displayNumber() + "-lock"; }
  static void lockDisplay() {
    char lock[16];
    std::snprintf(lock, sizeof lock, "%10d\n", static_cast<int>(getpid()));
    std::ofstream(lockFile(), std::ios::trunc) << lock;
  }
  // Once the server has let go of it.
  void holdSocket() {
    held_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "/tmp/.X11-unix/X" + displayNumber();
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // Bound but never listening: a client's connect is refused at once.
    for (int i = 0; i < 200 && bind(held_, reinterpret_cast<sockaddr*>(&address), length) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void releaseDisplay() {
    if (held_ >= 0) close(held_);
    held_ = -1;
    std::remove(lockFile().c_str());
  }
  void killServer() {
    pid_t pid = serverPid();
    // The server reads its lock only when it starts: the file can name
    // this process before the server goes.
    lockDisplay();
    kill(pid, SIGKILL);
    holdSocket();
    ASSERT_TRUE(eventually([&] { return kill(pid, 0) != 0 && !serverAnswers(); })) << "the X server is gone";
  }
  int held_ = -1;
  // A new server on the same display; the desktop's stop takes it down.
  void restartServer() {
    std::string display = getenv("DISPLAY");
    releaseDisplay();
    std::string pid = run("Xvfb " + display +
                          " -screen 0 1920x1080x24 -noreset -nolisten tcp +extension RANDR "
                          "+extension Composite >" +
                          state_ + "/xvfb2.log 2>&1 & echo $!");
    std::ofstream(state_ + "/xvfb.pid") << pid;
    ASSERT_TRUE(eventually(serverAnswers)) << "the X server is back";
    // The window manager went with the old server, as in a real session.
    std::string wm = run("openbox --sm-disable >" + state_ + "/openbox2.log 2>&1 & echo $!");
    std::ofstream(state_ + "/openbox.pid") << wm;
    ASSERT_TRUE(
        eventually([] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
  }
  // The helper's own override-redirect windows on screen (its overlay).
  static int ownOverlays(pid_t helper) {
    int found = 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(helper))
          ++found;
        if (data) XFree(data);
      }
      if (children) XFree(children);
    }
    XCloseDisplay(d);
    return found;
  }
  static Json moveTo(HelperProcess& h, double x, double y) {
    return request(
        h, {{"id", 7}, {"method", "mouseMove"}, {"params", {{"target", {{"kind", "point"}, {"x", x}, {"y", y}}}}}});
  }
};

// A stopped X server keeps every call to it waiting. "status" asks it, but
// is answered from a thread of its own: "ping" and "cancel" sent after it
// are answered first, and "status" answers that nothing can be used now.
TEST_F(ServerLoss, AStoppedServerNeverHoldsUpImmediateMethods) {
  HelperProcess h({"", {}});
  ASSERT_EQ(request(h, {{"id", 1}, {"method", "status"}})["result"]["screenRecordingGranted"], true);
  pid_t server = serverPid();
  kill(server, SIGSTOP);
  h.sendLine(R"({"id":2,"method":"status"})");
  h.sendLine(R"({"id":3,"method":"ping"})");
  h.sendLine(R"({"id":4,"method":"cancel"})");
  std::vector<Json> answers;
  for (int i = 0; i < 3; ++i) {
    auto line = h.readLine();
    ASSERT_TRUE(line) << "answer " << i;
    answers.push_back(Json::parse(*line));
  }
  kill(server, SIGCONT);
  EXPECT_EQ(answers[0]["id"], 3) << "ping first";
  EXPECT_EQ(answers[1]["id"], 4) << "then cancel";
  EXPECT_EQ(answers[2]["id"], 2) << "status last";
  EXPECT_EQ(answers[2]["result"]["screenRecordingGranted"], false) << answers[2].dump();
  Json again;
  EXPECT_TRUE(eventually([&] {
    again = request(h, {{"id", 5}, {"method", "status"}});
    return again["result"]["screenRecordingGranted"] == true;
  })) << "granted again once the server runs: "
      << again.dump();
}

TEST_F(ServerLoss, TheHelperOutlivesTheXServerAndWorksWhenItReturns) {
  HelperProcess h({"", {}});
  // Every connection the helper keeps is in use: the main one, the
  // clipboard's and the overlay's.
  ASSERT_EQ(request(h, {{"id", 1}, {"method", "clipboardWrite"}, {"params", {{"text", "before"}}}})["ok"], true);
  {
    // (closed before the server goes: Xlib would end this test with it)
    OwnWindow window(600, 400, 600, 400, 0xFFFFFF);
    ASSERT_TRUE(eventually([&] { return listed(h, getpid()); }));
    Json first = moveTo(h, 900, 600);
    ASSERT_EQ(first["ok"], true) << first.dump();
    ASSERT_TRUE(eventually([&] { return ownOverlays(h.pid()) > 0; })) << "the overlay showed";
    ASSERT_EQ(request(h, {{"id", 2}, {"method", "capture"}})["ok"], true);
  }

  killServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(kill(h.pid(), 0), 0) << "the helper is still running";
  EXPECT_EQ(request(h, {{"id", 3}, {"method", "ping"}})["ok"], true);
  // Every method that needs the display says it is gone and coming back,
  // never a refused permission or an empty answer as if the desktop gave it.
  const std::string lost = std::string("the connection to the display ") + getenv("DISPLAY") +
                           " was lost and is being re-established; try again once the display is back";
  const Json point = {{"kind", "point"}, {"x", 900}, {"y", 600}};
  const Json self = getpid();
  const std::pair<const char*, Json> needDisplay[] = {
      {"capture", Json::object()},
      {"click", {{"target", point}}},
      {"type", {{"text", "a"}}},
      {"key", {{"chord", "Return"}}},
      {"scroll", {{"target", point}, {"direction", "down"}, {"amount", 1}}},
      {"drag", {{"from", point}, {"to", {{"kind", "point"}, {"x", 950}, {"y", 650}}}}},
      {"mouseMove", {{"target", point}}},
      {"cursorPosition", Json::object()},
      {"clipboardRead", Json::object()},
      {"clipboardWrite", {{"text", "lost"}}},
      {"listApps", Json::object()},
      {"frontmostApp", Json::object()},
      {"axTree", {{"pid", self}}},
      {"axTreeDiff", {{"pid", self}, {"sinceGeneration", 0}}},
      {"settle", {{"pid", self}}},
      {"openApplication", {{"app", "xterm"}}},
      {"observeStart", {{"pid", self}, {"appId", "x"}, {"intervalMs", 500}, {"stopAtMs", 1}, {"content", "axTree"}}},
  };
  for (const auto& [method, params] : needDisplay) {
    Json answer = request(h, {{"id", 4}, {"method", method}, {"params", params}});
    EXPECT_EQ(answer["ok"], false) << method << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "timeout") << method << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["retryable"], true) << method << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["message"], lost) << method << ": " << answer.dump();
  }
  Json status = request(h, {{"id", 5}, {"method", "status"}});
  EXPECT_EQ(status["result"]["message"], lost) << status.dump();
  EXPECT_EQ(status["result"]["screenRecordingGranted"], false) << status.dump();
  EXPECT_EQ(status["result"]["accessibilityTrusted"], false) << status.dump();
  EXPECT_EQ(request(h, {{"id", 6}, {"method", "ping"}})["ok"], true);

  restartServer();
  Json again;
  EXPECT_TRUE(eventually([&] {
    again = request(h, {{"id", 8}, {"method", "capture"}});
    return again["ok"] == true;
  })) << again.dump();
  EXPECT_GT(decodeCapture(again).width, 0) << "a readable picture";
  Json back = request(h, {{"id", 5}, {"method", "status"}});
  EXPECT_FALSE(back["result"].contains("message")) << back.dump();
  EXPECT_EQ(back["result"]["screenRecordingGranted"], true) << back.dump();
  EXPECT_EQ(request(h, {{"id", 9}, {"method", "clipboardWrite"}, {"params", {{"text", "after"}}}})["ok"], true);
  EXPECT_EQ(run("xclip -o -selection clipboard"), "after") << "another program reads the new clipboard";
  EXPECT_EQ(request(h, {{"id", 10}, {"method", "clipboardRead"}})["result"]["text"], "after");
  Json pointer = request(h, {{"id", 11}, {"method", "cursorPosition"}});
  EXPECT_EQ(pointer["ok"], true) << pointer.dump();
  OwnWindow window(600, 400, 600, 400, 0xFFFFFF);
  ASSERT_TRUE(eventually([&] { return listed(h, getpid()); }));
  EXPECT_EQ(moveTo(h, 900, 600)["ok"], true);
  EXPECT_TRUE(eventually([&] { return ownOverlays(h.pid()) > 0; })) << "the overlay shows on the new server";
  EXPECT_EQ(kill(h.pid(), 0), 0);
}

}  // namespace
}  // namespace tessel::testing
