// The method table driven as a front other than the host protocol drives
// it: look a method up, decode its params, run its handler, encode the
// result, with no JSON-lines envelope.

#include "core/method_table.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/json_decode.h"
#include "core/json_encode.h"
#include "dispatcher_harness.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::failureOf;

TEST(MethodTable, ListsEveryMethodOnceWithItsLane) {
  std::set<std::string_view> names, immediate;
  for (const auto& row : methodTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
    EXPECT_EQ(findMethod(row.name), &row);
    if (row.lane == Lane::immediate) immediate.insert(row.name);
  }
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(immediate, (std::set<std::string_view>{"cancel", "ping", "status", "observeStop", "observeStatus"}));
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
      {"listApps", R"({"params":7})", "(no failure)"},              // takes none: ignored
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

  EXPECT_EQ(call("clipboardWrite", R"({"params":{"text":"h\u00e9 there"}})"), R"({"ok":true,"method":"accessibility"})");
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

}  // namespace
}  // namespace tessel
