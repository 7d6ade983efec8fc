// The method table driven as a front other than the host protocol drives
// it: look a method up, decode its params, run its handler, encode the
// result, with no JSON-lines envelope.

#include "core/method_table.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "core/json_decode.h"
#include "core/json_encode.h"
#include "dispatcher_harness.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::failureOf;

TEST(MethodTable, ListsEveryMethodOnceWithItsLane) {
  std::set<std::string_view> names, immediate, later;
  for (const auto& row : methodTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
    EXPECT_EQ(findMethod(row.name), &row);
    if (row.lane == Lane::immediate) immediate.insert(row.name);
    if (row.answersLater) later.insert(row.name);
  }
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(immediate, (std::set<std::string_view>{"cancel", "ping", "status", "observeStop", "observeStatus"}));
  // The permission probes answer on their own thread: a front must wait.
  EXPECT_EQ(later, (std::set<std::string_view>{"status"}));
  EXPECT_EQ(findMethod("Ping"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(findMethod(""), nullptr);
}

TEST(MethodTable, ReadsParamsByTheRowsRule) {
  struct Case {
    const char* method;
    const char* request;
    const char* failure;
  };
  const Case cases[] = {
      {"click", R"({})", "internal: 'click' requires params"},
      {"click", R"({"params":null})", "internal: 'click' requires params"},
      {"click", R"({"params":{"target":{"kind":"ref"}}})", "internal: malformed params: 'target.ref' is required"},
      {"axTree", R"({})", "(no failure)"},
      {"axTree", R"({"params":7})", "internal: malformed params: 'params' must be an object, got an integer"},
      {"capture", R"({"params":{"displayId":-1}})",
       "internal: malformed params: 'displayId' must fit a 32-bit unsigned integer, got -1"},
      {"observeStop", R"({"params":{"pid":"x"}})", "(no failure)"},  // lenient: stops every session
      {"listApps", R"({"params":7})", "(no failure)"},               // takes none: ignored
  };
  for (const auto& c : cases) {
    const MethodRow* row = findMethod(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    auto request = wire::parseLine(c.request);
    ASSERT_TRUE(request);
    EXPECT_EQ(failureOf([&] { row->decode(*request, row->name); }), c.failure) << c.method << " " << c.request;
  }
}

class MethodTableOnScene : public ::testing::Test, protected testing::DispatcherOnScene {
 protected:
  MethodTableOnScene()
      : DispatcherOnScene(R"({"permissions":{"accessibility":true,"screenRecording":false},
          "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":800,"height":600}}],
          "applications":[{"pid":7,"name":"Mail","bundleId":"com.example.Mail","frontmost":true,
            "windows":[{"title":"Inbox","frame":{"x":10,"y":10,"width":300,"height":200}}]}]})") {}

  // The result of one call as the JSON value a front would present.
  std::string call(std::string_view method, const std::string& request = "{}") {
    const MethodRow* row = findMethod(method);
    if (!row) return "(unknown)";
    auto parsed = wire::parseLine(request);
    std::any params = row->decode(*parsed, row->name);
    auto answers = std::make_shared<std::promise<std::string>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    row->start(context(), params, Cancellation::Token(), [row, answers, count](const std::any& result) {
      wire::JsonOut out;
      row->encode(out, result);
      if (count->fetch_add(1) == 0) answers->set_value(out.take());
    });
    auto answer = answers->get_future();
    // A hang guard, not a timing check: "status" answers from another thread.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "(no answer)";
    std::string text = answer.get();
    EXPECT_EQ(count->load(), 1) << method << " answered more than once";
    return text;
  }
};

TEST_F(MethodTableOnScene, RunsHandlersAndEncodesTheirResults) {
  EXPECT_EQ(call("listApps"), R"([{"id":"com.example.Mail","name":"Mail","pid":7}])");
  EXPECT_EQ(call("frontmostApp"), R"({"id":"com.example.Mail","name":"Mail","pid":7,"title":"Inbox"})");
  EXPECT_EQ(call("status"),
            R"({"installed":true,"protocolVersion":3,"accessibilityTrusted":true,"screenRecordingGranted":false})");

  EXPECT_EQ(call("clipboardWrite", R"({"params":{"text":"h\u00e9 there"}})"),
            R"({"ok":true,"method":"accessibility"})");
  EXPECT_EQ(desktop_.pasteboard().string(), "h\xC3\xA9 there") << "the desktop's clipboard holds the text";
  EXPECT_EQ(call("clipboardRead"), "{\"text\":\"h\xC3\xA9 there\",\"length\":8,\"hasNonTextContent\":false}");
}

TEST_F(MethodTableOnScene, HandlersFailWithTheSystemsErrors) {
  EXPECT_EQ(failureOf([&] { call("axTree", R"({"params":{"pid":4242}})"); }),
            "targetNotFound: no running application with pid 4242");
  EXPECT_EQ(failureOf([&] { call("key", R"({"params":{"chord":"cmd+nope"}})"); }),
            "internal: unknown key 'nope' in chord 'cmd+nope'");
  EXPECT_TRUE(desktop_.postedEvents().empty()) << "a refused chord posts nothing";
}

// A request of every method, each one its handler would carry out.
const std::map<std::string_view, const char*> kRequests = {
    {"capture", "{}"},
    {"click", R"({"params":{"target":{"kind":"point","x":50,"y":50}}})"},
    {"type", R"({"params":{"text":"a"}})"},
    {"key", R"({"params":{"chord":"a"}})"},
    {"scroll", R"({"params":{"target":{"kind":"point","x":50,"y":50},"direction":"down","amount":1}})"},
    {"drag", R"({"params":{"from":{"kind":"point","x":50,"y":50},"to":{"kind":"point","x":60,"y":60}}})"},
    {"mouseMove", R"({"params":{"target":{"kind":"point","x":50,"y":50}}})"},
    {"clipboardRead", "{}"},
    {"clipboardWrite", R"({"params":{"text":"x"}})"},
    {"openApplication", R"({"params":{"app":"Mail"}})"},
    {"cursorPosition", "{}"},
    {"frontmostApp", "{}"},
    {"listApps", "{}"},
    {"axTree", R"({"params":{"pid":7}})"},
    {"axTreeDiff", R"({"params":{"pid":7,"sinceGeneration":0}})"},
    {"settle", R"({"params":{"pid":7,"timeoutMs":50}})"},
    {"forceElectronAccessibility", R"({"params":{"pid":7,"timeoutMs":50}})"},
    // expired: refused once it gets past the display, so no session is left running
    {"observeStart",
     R"({"params":{"pid":7,"appId":"com.example.Mail","intervalMs":500,"stopAtMs":1,"content":"axTree"}})"},
    {"ping", "{}"},
    {"cancel", "{}"},
    {"status", "{}"},
    {"observeStop", "{}"},
    {"observeStatus", "{}"},
};

const std::string kLost =
    "timeout: the connection to the display :7 was lost and is being re-established; try again once the display is "
    "back (retryable)";

// While the display's connection is lost, every method that needs it fails
// with that one retryable reason before anything reaches the desktop, and
// "status" says it; the helper's own methods keep answering. Once the
// display is back the same requests are carried out again.
TEST_F(MethodTableOnScene, WhileTheDisplayIsLostItsMethodsSayItAndWorkOnceItIsBack) {
  desktop_.setPasteboard({"kept", {}, false});
  desktop_.setDisplayLost(":7");
  for (const auto& row : methodTable()) {
    ASSERT_TRUE(kRequests.count(row.name)) << row.name << " has no request here";
    std::string failure = failureOf([&] { call(row.name, kRequests.at(row.name)); });
    if (row.needsDisplay)
      EXPECT_EQ(failure, kLost) << row.name;
    else
      EXPECT_NE(failure, kLost) << row.name << " does not need the display";
  }
  EXPECT_TRUE(desktop_.postedEvents().empty()) << "no input went out";
  EXPECT_EQ(desktop_.pasteboard().string(), "kept") << "the clipboard was not written";
  EXPECT_EQ(call("status"),
            R"({"installed":true,"protocolVersion":3,"accessibilityTrusted":false,"screenRecordingGranted":false,)"
            R"("message":"the connection to the display :7 was lost and is being re-established; try again once the )"
            R"(display is back"})");
  const std::set<std::string_view> needing = {
      "capture",       "click",          "type",           "key",          "scroll",   "drag",   "mouseMove",
      "clipboardRead", "clipboardWrite", "cursorPosition", "frontmostApp", "listApps", "axTree", "axTreeDiff"};
  for (auto name : needing) EXPECT_TRUE(findMethod(name)->needsDisplay) << name;

  desktop_.setDisplayLost(std::nullopt);
  desktop_.setScreenRecordingGranted(true);  // so capture takes its picture rather than waiting for a grant
  for (const auto& row : methodTable())
    EXPECT_NE(failureOf([&] { call(row.name, kRequests.at(row.name)); }), kLost) << row.name;
  EXPECT_EQ(call("listApps"), R"([{"id":"com.example.Mail","name":"Mail","pid":7}])");
  EXPECT_FALSE(desktop_.postedEvents().empty()) << "input goes out again";
  EXPECT_EQ(call("status"),
            R"({"installed":true,"protocolVersion":3,"accessibilityTrusted":true,"screenRecordingGranted":true})");
}

// The display goes away while a method runs: events sent after it reached
// nothing, though sending them raised no error. The method fails with the
// loss instead of answering ok for input that never arrived.
TEST_F(MethodTableOnScene, ADisplayLostMidwayFailsTheMethodInsteadOfAnsweringOk) {
  struct Case {
    const char* method;
    std::size_t delivered;  // events that arrive before the loss
  };
  for (const Case& c : {Case{"click", 1}, Case{"key", 1}, Case{"type", 1}, Case{"scroll", 1}, Case{"mouseMove", 0}}) {
    desktop_.clearPostedEvents();
    desktop_.loseDisplayAtEvent(c.delivered, ":7");
    EXPECT_EQ(failureOf([&] { call(c.method, kRequests.at(c.method)); }), kLost) << c.method;
    EXPECT_EQ(desktop_.postedEvents().size(), c.delivered) << c.method;
    desktop_.setDisplayLost(std::nullopt);
  }
}

}  // namespace
}  // namespace tessel
