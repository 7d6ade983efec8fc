/*
 * Tests SystemAccess opening applications and reading and writing the clipboard against a
 * simulated desktop. The scene has running applications and installed bundles with scripted
 * launches: an error, no process, delays, one that never comes to the front. It also has a file
 * path that climbs out of the Applications folder. open() folds each result into an Outcome so
 * whole results compare with ==. The clipboard test sets pasteboard contents directly and checks
 * text, UTF-16 length and the non-text flag.
 */
#include "core/system_access.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/scene_names.h"
#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::failureOf;

const char* kScene = R"({
  "home":"/Users/ada",
  "applications":[
    {"pid":7,"bundleId":"com.example.Mail","name":"Mail","frontmost":true},
    {"pid":8,"bundleId":"com.example.helper","name":"Notes","activationPolicy":"accessory"}],
  "installed":[
    {"path":"/Applications/Notes.app","bundleId":"com.example.Notes","name":"Notes","pid":20},
    {"path":"/System/Applications/Calculator.app","bundleId":"com.example.Calculator","name":"Calculator","pid":21},
    {"path":"/Users/ada/Applications/Tool.app","name":"Tool","pid":22,"comesToFront":false},
    {"path":"/Applications/Broken.app","name":"Broken","pid":23,"launchError":"The file is damaged."},
    {"path":"/Applications/Ghost.app","name":"Ghost","pid":24,"reportsNoProcess":true},
    {"path":"/Applications/Slow.app","name":"Slow","pid":25,"launchDelayMs":1500},
    {"path":"/Applications/Quick.app","name":"Quick","pid":26,"launchDelayMs":300},
    {"path":"/opt/Evil.app","name":"Evil","pid":27},
    {"path":"/Applications/Stuck.app","name":"Stuck","pid":28,"launchDelayMs":86400000}],
  "files":["/Applications/../opt/Evil.app"]})";

struct Outcome {
  std::string id, name;
  Pid pid;
  bool launched, frontmost;
  bool operator==(const Outcome&) const = default;
};
// gtest prints an Outcome with this when a comparison fails, fields in declaration order.
std::ostream& operator<<(std::ostream& o, const Outcome& x) {
  return o << x.id << "/" << x.name << "/" << x.pid << "/" << x.launched << "/" << x.frontmost;
}

class SystemAccessTest : public ::testing::Test {
 protected:
  SystemAccessTest() : desktop_(sim::parseScene(kScene)) {}
  // wait defaults to 0.2 and is passed to openApplication unchanged.
  Outcome open(const std::string& app, double wait = 0.2) {
    auto o = SystemAccess::openApplication(desktop_.workspace(), app, wait);
    return Outcome{o.id, o.name, o.pid, o.launched, o.frontmost};
  }
  sim::SimDesktop desktop_;
};

TEST_F(SystemAccessTest, OpensRunningOrInstalledApplications) {
  // Running applications match by name or bundle id, ignoring case and surrounding white space.
  // "Notes" skips the running accessory of that name and launches the installed bundle, pid 20.
  // Tool has no bundle id, so its id is its name. Opening Calculator a second time finds pid 21,
  // launched earlier in this test, already running.
  EXPECT_EQ(open("  MAIL \n"), (Outcome{"com.example.Mail", "Mail", 7, false, true})) << "running, any case";
  EXPECT_EQ(open("com.example.mail"), (Outcome{"com.example.Mail", "Mail", 7, false, true}));
  EXPECT_EQ(open("Notes"), (Outcome{"com.example.Notes", "Notes", 20, true, true}))
      << "an accessory application of that name is never matched";
  EXPECT_EQ(open("Calculator"), (Outcome{"com.example.Calculator", "Calculator", 21, true, true}))
      << "found in /System/Applications";
  EXPECT_EQ(open("Tool"), (Outcome{"Tool", "Tool", 22, true, false})) << "home Applications; never in front";
  EXPECT_EQ(open("/Applications/Quick.app", 0), (Outcome{"/Applications/Quick.app", "Quick", 26, true, true}))
      << "waitMs 0 still awaits the launch report for a second";
  EXPECT_EQ(open("/Applications/Slow.app", 1e12), (Outcome{"/Applications/Slow.app", "Slow", 25, true, true}))
      << "a wait too long for the clock is a long wait, not none";
  EXPECT_EQ(open("Calculator"), (Outcome{"com.example.Calculator", "Calculator", 21, false, true}))
      << "now running: activated, not launched";
}

TEST_F(SystemAccessTest, RefusalsAndFailures) {
  struct Case {
    std::string app;
    std::string failure;
  };
  // "../opt/Evil" is not found even though the scene lists a file reaching it through
  // /Applications/... Slow's 1500 ms launch outlasts the one-second minimum wait that let Quick's
  // 300 ms launch succeed, so it times out.
  const Case cases[] = {
      {" \t\n", "targetNotFound: no application was named"},
      {"Nothing", "targetNotFound: no application matching 'Nothing' is running or installed (not retryable)"},
      {"/Applications/Missing.app",
       "targetNotFound: no application matching '/Applications/Missing.app' is running or installed (not retryable)"},
      {"../opt/Evil", "targetNotFound: no application matching '../opt/Evil' is running or installed (not retryable)"},
      {"Broken", "internal: could not launch 'Broken': The file is damaged."},
      {"Ghost", "internal: 'Ghost' launched but reported no process"},
      {"Slow", "timeout: 'Slow' did not finish launching in time (retryable)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { open(c.app, 0); }), c.failure) << c.app;
}

TEST_F(SystemAccessTest, ACancelEndsEitherWait) {
  // An hour's wait for a launch that takes a day, and for an application
  // that never comes to the front: each ends at the cancel.
  for (const char* app : {"Stuck", "Tool"}) {
    // A fresh Cancellation per application, cancelled 100 ms in from another thread. Stuck's
    // day-long launch and Tool's wait to come to the front both end there.
    Cancellation cancellation;
    auto token = cancellation.token();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancellation.cancel();
    });
    EXPECT_EQ(failureOf([&] { SystemAccess::openApplication(desktop_.workspace(), app, 3600, token); }),
              "cancelled: the action was cancelled")
        << app;
    canceller.join();
  }
}

TEST_F(SystemAccessTest, ClipboardTextLengthAndOtherContent) {
  auto& pb = desktop_.pasteboard();
  struct Case {
    sim::ScenePasteboard contents;
    std::string text;
    std::int64_t length;
    bool nonText;
  };
  // Length counts UTF-16 units: 3 letters, the accented letter, a space and 2 for the four-byte
  // sequence make 7. An image counts as other content only when there is no text, and an HTML type
  // does not count.
  const Case cases[] = {
      {{std::nullopt, {}, false}, "", 0, false},
      {{std::nullopt, {"image/png"}, false}, "", 0, true},
      {{"caf\xC3\xA9 \xF0\x9F\x98\x80", {"image/png"}, false}, "caf\xC3\xA9 \xF0\x9F\x98\x80", 7, false},
      {{std::nullopt, {"text/html"}, false}, "", 0, false},
      // A scene names types as the desktop it scripts does; the seam's are
      // MIME types.
      {{std::nullopt, {sim::pasteboardTypeNamed("public.html")}, false}, "", 0, false},
      {{std::nullopt, {sim::pasteboardTypeNamed("public.png")}, false}, "", 0, true},
  };
  for (const auto& c : cases) {
    desktop_.setPasteboard(c.contents);
    auto r = SystemAccess::readClipboard(pb);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.length, c.length) << "UTF-16 units: the emoji counts two";
    EXPECT_EQ(r.hasNonTextContent, c.nonText);
  }
  SystemAccess::writeClipboard(pb, "");
  EXPECT_EQ(SystemAccess::readClipboard(pb).text, "");
  // 50 << 20 bytes of ASCII gives a length equal to the byte count.
  std::string big(50u << 20, 'x');
  SystemAccess::writeClipboard(pb, big);
  EXPECT_EQ(SystemAccess::readClipboard(pb).length, static_cast<std::int64_t>(big.size()));
  // With the third field true, the write is refused; the old text is gone anyway, and a read
  // returns empty.
  desktop_.setPasteboard({"kept", {}, true});
  EXPECT_EQ(failureOf([&] { SystemAccess::writeClipboard(pb, "new"); }), "internal: the clipboard rejected the write");
  EXPECT_EQ(SystemAccess::readClipboard(pb).text, "") << "the clipboard stays cleared";
}

}  // namespace
}  // namespace tessel
