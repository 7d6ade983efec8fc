// The real binary driven over pipes: framing, the exact response lines,
// ordering, bad input, drain and exit.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/version.h"
#include "helper_process.h"

namespace tessel::testing {
namespace {

using Json = nlohmann::json;

// Fills only the first two members, the scene path and an empty environment, so standard error is
// read and no extra arguments follow the program's name.
HelperProcess::Options demoScene() { return {sourcePath("examples/scenes/demo.json"), {}}; }
// Scenes under tests/scenes are run from the source tree through sourcePath, the same way as the
// demo scene.
HelperProcess::Options scene(const std::string& name) { return {sourcePath("tests/scenes/" + name), {}}; }

// Standard error is a separate pipe from standard output, so a log line may
// reach us after the response it accompanies: wait for it.
bool hasLog(HelperProcess& h, const std::string& line) { return h.waitForLog(line + "\n"); }

// The answer to ping: the protocol's version and the build's.
std::string pingLine(int id) {
  // The platform is "darwin" for every scene-backed helper, while the real backend without a scene
  // reports "linux", as the last test checks; only the helper version comes from the build.
  return R"({"id":)" + std::to_string(id) +
         R"(,"ok":true,"result":{"protocolVersion":3,"platform":"darwin","helperVersion":")" +
         std::string(kHelperVersion) + R"("}})";
}

// Each of these methods is compared as the whole response line, so key order, spacing and number
// formatting are part of what is tested.
TEST(Protocol, ExactLinesOfTheImmediateMethods) {
  HelperProcess h(demoScene());
  EXPECT_EQ(h.request(R"({"id":1,"method":"ping"})"), pingLine(1));
  EXPECT_EQ(
      h.request(R"({"id":2,"method":"status"})"),
      R"({"id":2,"ok":true,"result":{"installed":true,"protocolVersion":3,"accessibilityTrusted":true,"screenRecordingGranted":true}})");
  // Cancel answers even when nothing is running, with the same ok and method shape the actions
  // use.
  EXPECT_EQ(h.request(R"({"id":7,"method":"cancel"})"),
            R"({"id":7,"ok":true,"result":{"ok":true,"method":"accessibility"}})");
  EXPECT_EQ(h.request(R"({"id":9,"method":"observeStatus"})"),
            R"({"id":9,"ok":true,"result":{"observing":false,"sessions":[]}})");
  EXPECT_EQ(h.request(R"({"id":10,"method":"observeStop","params":{"pid":"all"}})"),
            R"({"id":10,"ok":true,"result":{"observing":false,"sessions":[]}})")
      << "observeStop never fails, even on params that do not decode";
}

// The untrusted scene turns both permission flags false while installed and the protocol version
// stay the same.
TEST(Protocol, StatusReportsTheDesktopsPermissions) {
  HelperProcess h(scene("untrusted.json"));
  EXPECT_EQ(
      h.request(R"({"id":1,"method":"status"})"),
      R"({"id":1,"ok":true,"result":{"installed":true,"protocolVersion":3,"accessibilityTrusted":false,"screenRecordingGranted":false}})");
}

// Four methods times two versions gives eight requests, all with id 5, and each must fail the same
// way whether the method is immediate or queued.
TEST(Protocol, VersionIsCheckedBeforeEveryMethod) {
  HelperProcess h(demoScene());
  for (const char* method : {"ping", "cancel", "status", "listApps"}) {
    for (int version : {2, 4}) {
      std::string line =
          std::string(R"({"id":5,"method":")") + method + R"(","protocolVersion":)" + std::to_string(version) + "}";
      EXPECT_EQ(h.request(line),
                R"({"id":5,"ok":false,"error":{"code":"helperVersionMismatch","message":"caller speaks protocol )" +
                    std::to_string(version) + R"(; this helper speaks 3"}})")
          << line;
    }
  }
  // hasLog appends a line feed, so this must match the end of a log line; only the version 2
  // failure is looked for, though version 4 was logged too.
  EXPECT_TRUE(hasLog(h,
                     "[tessel-computer-use] warn request 5 failed: helperVersionMismatch: caller speaks protocol 2; "
                     "this helper speaks 3"));
  // An explicit 3 and an explicit null are both accepted, and the other tests show that leaving
  // the member out is accepted as well.
  for (const char* accepted :
       {R"({"id":6,"method":"ping","protocolVersion":3})", R"({"id":6,"method":"ping","protocolVersion":null})"}) {
    EXPECT_EQ(Json::parse(h.request(accepted))["ok"], true) << accepted;
  }
}

// Without a pid, axTree needs a frontmost application; with an unknown pid, the message names that
// pid instead.
TEST(Protocol, NoFrontmostApplication) {
  HelperProcess h(scene("nothing-frontmost.json"));
  EXPECT_EQ(h.request(R"({"id":8,"method":"axTree"})"),
            R"({"id":8,"ok":false,"error":{"code":"targetNotFound","message":"no application is frontmost"}})");
  EXPECT_EQ(
      h.request(R"({"id":9,"method":"axTree","params":{"pid":424242}})"),
      R"({"id":9,"ok":false,"error":{"code":"targetNotFound","message":"no running application with pid 424242"}})");
}

// The listing is compared as a whole line, so both the order 501, 502, 600 and the exact members
// of each entry are fixed by the scene.
TEST(Protocol, ListAppsShowsRegularApplicationsInWorkspaceOrder) {
  HelperProcess h(demoScene());
  EXPECT_EQ(
      h.request(R"({"id":3,"method":"listApps"})"),
      R"({"id":3,"ok":true,"result":[{"id":"com.example.TextPad","name":"TextPad","pid":501},{"id":"com.example.Calculator","name":"Calculator","pid":502},{"id":"dev.tessel.Tessel","name":"Tessel","pid":600}]})");
}

// Every axTree read bumps the generation, and a diff is only comparable against a read of the same
// process.
TEST(Protocol, TreeReadingsAndTheUnchangedVerdict) {
  HelperProcess h(scene("small-tree.json"));
  EXPECT_EQ(
      h.request(R"({"id":1,"method":"axTree"})"),
      R"({"id":1,"ok":true,"result":{"app":{"id":"com.example.Notes","name":"Notes","pid":41},"nodes":[{"ref":"e1.1","role":"window","label":"Shopping/list","enabled":true,"focused":false,"frame":{"x":20.0,"y":40.0,"width":600.0,"height":400.0},"children":[{"ref":"e1.2","role":"button","label":"Add","enabled":true,"focused":false,"frame":{"x":24.0,"y":48.0,"width":80.0,"height":40.0},"actions":["press"]},{"ref":"e1.3","role":"staticText","label":"Crème brûlée","value":"Crème brûlée","enabled":true,"focused":false}]}],"generation":1}})");
  // Diffing against the generation just read gives an empty node list with unchanged true, and the
  // generation stays 1 because a diff is not a new read.
  EXPECT_EQ(
      h.request(R"({"id":2,"method":"axTreeDiff","params":{"sinceGeneration":1}})"),
      R"({"id":2,"ok":true,"result":{"app":{"id":"com.example.Notes","name":"Notes","pid":41},"nodes":[],"generation":1,"sinceGeneration":1,"baselineComparable":true,"unchanged":true}})");
  // A read of pid 42 with maxDepth 1 becomes generation 2, even though it is a different process
  // from the frontmost one read first.
  auto other = Json::parse(h.request(R"({"id":3,"method":"axTree","params":{"pid":42,"maxDepth":1}})"));
  EXPECT_EQ(other["result"]["app"]["id"], "Untitled Helper");
  EXPECT_EQ(other["result"]["generation"], 2);
  // This diff is of the frontmost application against generation 2, which belongs to pid 42, so it
  // cannot be compared and returns the full tree instead of a delta.
  auto crossed = Json::parse(h.request(R"({"id":4,"method":"axTreeDiff","params":{"sinceGeneration":2}})"));
  EXPECT_EQ(crossed["result"]["baselineComparable"], false) << "generation 2 was another process's read";
  EXPECT_EQ(crossed["result"]["nodes"][0]["ref"], "e1.1") << "refs survive the re-read";
  // 2147483647 is the largest 32-bit signed value, so it decodes and is only not found; one more
  // than the 32-bit range is rejected as malformed in a later test.
  EXPECT_EQ(
      h.request(R"({"id":5,"method":"axTree","params":{"pid":2147483647}})"),
      R"({"id":5,"ok":false,"error":{"code":"targetNotFound","message":"no running application with pid 2147483647"}})");
}

TEST(Protocol, FrontmostApplication) {
  HelperProcess h(demoScene());
  EXPECT_EQ(
      h.request(R"({"id":1,"method":"frontmostApp"})"),
      R"({"id":1,"ok":true,"result":{"id":"com.example.TextPad","name":"TextPad","pid":501,"title":"Untitled — TextPad"}})");
  // A second helper on a scene where nothing is frontmost shows the failure path of the same
  // method.
  HelperProcess untitled(scene("nothing-frontmost.json"));
  EXPECT_EQ(untitled.request(R"({"id":2,"method":"frontmostApp"})"),
            R"({"id":2,"ok":false,"error":{"code":"targetNotFound","message":"no application is frontmost"}})");
}

TEST(Protocol, ActionsAnswerWithTheirRoute) {
  HelperProcess h(demoScene());
  h.request(R"({"id":1,"method":"axTree"})");  // hands out e1.1 .. e1.7
  // Each action's answer also says what was seen to change (its effect).
  Json clicked = Json::parse(h.request(R"({"id":2,"method":"click","params":{"target":{"kind":"ref","ref":"e1.3"}}})"));
  // The click on a ref is carried out through accessibility rather than by synthesized input, and
  // its effect reports that a change was observed.
  EXPECT_EQ(clicked["result"]["method"], "accessibility") << clicked.dump();
  EXPECT_EQ(clicked["result"]["effect"]["observed"], true) << clicked.dump();
  Json typed = Json::parse(h.request(R"({"id":3,"method":"type","params":{"text":"Hello"}})"));
  EXPECT_EQ(typed["result"]["method"], "accessibility") << typed.dump();
  EXPECT_EQ(typed["result"]["effect"]["target"]["after"]["value"], "Hello")
      << "the focused text area, before and after";
  // The field starts with no value member at all, so the typed text shows up only in the after
  // snapshot.
  EXPECT_FALSE(typed["result"]["effect"]["target"]["before"].contains("value")) << typed.dump();
  Json key = Json::parse(h.request(R"({"id":4,"method":"key","params":{"chord":"cmd+s"}})"));
  // A key chord has no accessibility route, so it is synthesized, yet an effect is still reported.
  EXPECT_EQ(key["result"]["method"], "synthesized") << key.dump();
  EXPECT_TRUE(key["result"].contains("effect")) << key.dump();
  // A pointer move answers with no effect member, as the whole-line comparison shows.
  EXPECT_EQ(h.request(R"({"id":5,"method":"mouseMove","params":{"target":{"kind":"point","x":300,"y":200}}})"),
            R"({"id":5,"ok":true,"result":{"ok":true,"method":"synthesized"}})");
  // The cursor position reflects the earlier move and is written as doubles, 300.0 and 200.0,
  // though integers were sent.
  EXPECT_EQ(h.request(R"({"id":6,"method":"cursorPosition"})"), R"({"id":6,"ok":true,"result":{"x":300.0,"y":200.0}})");
  // An unknown ref is refStale and names the current generation, 1 here, because only one tree was
  // read.
  EXPECT_EQ(
      h.request(R"({"id":7,"method":"click","params":{"target":{"kind":"ref","ref":"e9.9"}}})"),
      R"({"id":7,"ok":false,"error":{"code":"refStale","message":"ref 'e9.9' is not known to this helper (current generation 1). Read the accessibility tree to obtain refs."}})");
  // A malformed chord is an internal error that quotes both the bad modifier and the whole chord.
  EXPECT_EQ(
      h.request(R"({"id":8,"method":"key","params":{"chord":"hyper+a"}})"),
      R"({"id":8,"ok":false,"error":{"code":"internal","message":"unknown modifier 'hyper' in chord 'hyper+a'"}})");
}

TEST(Protocol, ImmediateMethodsOvertakeALongActionAndCancelStopsIt) {
  HelperProcess h(demoScene());
  // settleMs of 60000 would hold this move for a minute, and the listApps request queues behind
  // it.
  h.sendLine(R"({"id":1,"method":"mouseMove","params":{"target":{"kind":"point","x":10,"y":10},"settleMs":60000}})");
  h.sendLine(R"({"id":2,"method":"listApps"})");
  // The move announces itself on the overlay once it runs; a cancel sent
  // before it starts would not concern it (its token is taken at start).
  ASSERT_TRUE(h.waitForLog("overlay: shown at"));
  // The ping is answered while the move still occupies the queue, so immediate methods do not wait
  // behind queued actions.
  EXPECT_EQ(Json::parse(h.request(R"({"id":3,"method":"ping"})"))["id"], 3) << "answered while the move settles";
  h.sendLine(R"({"id":4,"method":"cancel"})");
  // The epoch moves before "cancel" is answered, so the two lines may come
  // in either order.
  std::set<std::string> lines{h.readLine().value_or("(none)"), h.readLine().value_or("(none)")};
  EXPECT_EQ(lines, (std::set<std::string>{
                       R"({"id":4,"ok":true,"result":{"ok":true,"method":"accessibility"}})",
                       R"({"id":1,"ok":false,"error":{"code":"cancelled","message":"the action was cancelled"}})"}));
  // The listing still runs after the cancelled move, so cancel ends only the action that had
  // already started.
  EXPECT_EQ(Json::parse(*h.readLine())["id"], 2) << "the request queued behind it runs normally";
}

TEST(Protocol, AnApplicationWithNothingToReadIsSaidSo) {
  HelperProcess empty(scene("nothing-frontmost.json"));
  // In this scene, pid 600 is running but exposes nothing to read, and the answer still succeeds
  // with a single node.
  auto bare = Json::parse(empty.request(R"({"id":1,"method":"axTree","params":{"pid":600}})"));
  ASSERT_EQ(bare["ok"], true) << bare.dump();
  ASSERT_EQ(bare["result"]["nodes"].size(), 1u);
  EXPECT_NE(bare["result"].value("notice", "").find("exposes no accessibility tree"), std::string::npos) << bare.dump();
  // The notice also carries an environment setting as a hint for how to make the application
  // expose its tree.
  EXPECT_NE(bare["result"].value("notice", "").find("GTK_MODULES=gail:atk-bridge"), std::string::npos);
  // A separate helper on the demo scene gives the contrasting case, where a full tree is read.
  HelperProcess demo(demoScene());
  auto full = Json::parse(demo.request(R"({"id":1,"method":"axTree"})"));
  ASSERT_EQ(full["ok"], true);
  EXPECT_FALSE(full["result"].contains("notice")) << "a tree with windows needs no notice";
}

TEST(Protocol, CancelEndsALongLaunchWaitAndTheQueueMovesOn) {
  HelperProcess h(scene("slow-launch.json"));
  // waitMs of 3600000 is one hour, so only a cancel can end this within the test.
  h.sendLine(R"({"id":1,"method":"openApplication","params":{"app":"Stuck","waitMs":3600000}})");
  h.sendLine(R"({"id":2,"method":"listApps"})");
  // A cancel that comes before the launch has started does not concern
  // it: cancel until the launch answers (it waits an hour otherwise).
  std::optional<Json> launch;
  // This sends up to 60 cancels; after each one it reads answers until none comes for 500 ms, so
  // it gives up after about 30 seconds of silence.
  for (int attempt = 0; attempt < 60 && !launch; ++attempt) {
    h.sendLine(R"({"id":100,"method":"cancel"})");
    while (!launch) {
      auto line = h.readLine(std::chrono::milliseconds(500));
      if (!line) break;
      auto j = Json::parse(*line);
      // Any answer to id 2 before id 1 would mean the queued listing overtook the launch it waits
      // behind.
      ASSERT_NE(j["id"], 2) << "the listing answered before the launch it is queued behind";
      if (j["id"] == 1) launch = j;
    }
  }
  ASSERT_TRUE(launch) << "the launch's wait did not end at a cancel";
  // nlohmann::json keeps object keys sorted, so dump prints error, id, ok regardless of the order
  // the helper wrote them in.
  EXPECT_EQ(launch->dump(), R"({"error":{"code":"cancelled","message":"the action was cancelled"},"id":1,"ok":false})");
  Json next;
  // If no line comes, "{}" parses to an object whose id is null, which ends the loop and makes the
  // next check fail.
  do next = Json::parse(h.readLine().value_or("{}"));
  while (next["id"] == 100);  // the last cancel's own answer may come after the launch's
  EXPECT_EQ(next["id"], 2) << "the listing queued behind the launch runs";
  EXPECT_TRUE(next["ok"]);
}

TEST(Protocol, CaptureClipboardAndObservation) {
  HelperProcess h(demoScene());
  // A long edge of 720 from a display 2880 pixels wide gives scale 720/2880 = 0.25 and height 450,
  // which implies a display 1800 pixels high.
  auto capture = Json::parse(h.request(R"({"id":1,"method":"capture","params":{"maxLongEdge":720}})"));
  EXPECT_EQ(capture["result"]["width"], 720);
  EXPECT_EQ(capture["result"]["height"], 450);
  EXPECT_EQ(capture["result"]["scale"], 0.25);
  EXPECT_EQ(capture["result"]["format"], "png");
  EXPECT_EQ(capture["result"]["dataBase64"].get<std::string>().substr(0, 8), "iVBORw0K") << "a PNG signature";
  EXPECT_EQ(capture["result"]["display"]["bounds"]["width"], 2880.0);
  EXPECT_EQ(h.request(R"({"id":2,"method":"clipboardWrite","params":{"text":"a/b \u00e9"}})"),
            R"({"id":2,"ok":true,"result":{"ok":true,"method":"accessibility"}})");
  // The length 5 counts characters: "a/b é" takes 6 bytes in UTF-8 but 5 characters.
  EXPECT_EQ(h.request(R"({"id":3,"method":"clipboardRead"})"),
            R"({"id":3,"ok":true,"result":{"text":"a/b é","length":5,"hasNonTextContent":false}})");
  // stopAtMs is the largest signed 64-bit value, and appId is sent in lower case, different from
  // the listing's id, and echoed back as sent.
  auto started = Json::parse(h.request(
      R"({"id":4,"method":"observeStart","params":{"pid":501,"appId":"com.example.textpad","intervalMs":500,"stopAtMs":9223372036854775807,"content":"axTree"}})"));
  EXPECT_EQ(started["result"]["observing"], true);
  EXPECT_EQ(started["result"]["sessions"][0]["appId"], "com.example.textpad");
  EXPECT_EQ(Json::parse(h.request(R"({"id":5,"method":"observeStatus"})"))["result"]["sessions"].size(), 1u);
  // Closing stdin starts the drain, which must stop the one observation session and still exit
  // with status 0.
  h.closeStdin();
  EXPECT_EQ(h.waitExit(), 0);
  EXPECT_TRUE(hasLog(h, "[tessel-computer-use] info stopped observing every application (1 sessions)"))
      << "the drain stops observation";
}

TEST(Protocol, Framing) {
  HelperProcess h(demoScene());
  // The CRLF ending checks that a trailing carriage return does not break parsing.
  h.send("{\"id\":1,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(Json::parse(*h.readLine())["id"], 1) << "a trailing carriage return is dropped";
  h.send("\r\n\n");  // an empty line after dropping the CR: ignored, no log
  // Two requests in one write are split at the line feed and each is answered in turn.
  h.send("{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(Json::parse(*h.readLine())["id"], 2);
  EXPECT_EQ(Json::parse(*h.readLine())["id"], 3);
  // Five separate writes deliver one request, so the reader must keep partial input until a line
  // feed arrives.
  for (const char* piece : {"{\"id\"", ":4,\"me", "thod\":\"pi", "ng\"}", "\n"}) h.send(piece);
  EXPECT_EQ(Json::parse(*h.readLine())["id"], 4) << "a request split across writes is handled once";
  // Only the carriage return directly before the line feed is stripped, and the remaining one is
  // parsed as JSON whitespace.
  h.send("{\"id\":5,\"method\":\"ping\"}\r\r\n");
  EXPECT_EQ(Json::parse(*h.readLine())["id"], 5) << "one of two carriage returns stays; JSON allows it as space";
  // "abc" has no line feed, so it stays buffered until end of input.
  h.send("abc");
  h.closeStdin();
  EXPECT_EQ(h.waitExit(), 0);
  // The 3 unterminated bytes produced no response at all, only the warning checked below.
  EXPECT_FALSE(h.readLine(std::chrono::milliseconds(100))) << "the unterminated tail is never handled";
  auto logs = h.logLines();
  EXPECT_TRUE(hasLog(h, "[tessel-computer-use] warn discarding 3 bytes of unterminated input at end of stream"));
  // No log line mentions dropping, so the empty lines sent earlier were skipped silently rather
  // than treated as unparseable.
  for (const auto& l : logs) EXPECT_EQ(l.find("dropping"), std::string::npos) << l;
}

TEST(Protocol, UnparseableLinesAreDroppedWithoutAResponse) {
  HelperProcess h(demoScene());
  // Each of these lines either lacks a method, is blank, or has a string id; none of them may
  // produce a response.
  h.sendLine("{}");
  h.sendLine(R"({"id":1})");
  h.sendLine("   ");
  h.sendLine(R"({"id":"2","method":"ping"})");
  // request returns the next stdout line, so if any dropped line had been answered, this id would
  // not be 3.
  EXPECT_EQ(Json::parse(h.request(R"({"id":3,"method":"ping"})"))["id"], 3)
      << "the dropped lines got no response; the next request is answered";
  // Byte counts exclude the line feed: "{}" is 2, {"id":1} is 8 and three spaces is 3; the line
  // with the string id is not checked in the log.
  EXPECT_TRUE(hasLog(h, "[tessel-computer-use] error dropping an unparseable request line (2 bytes)"));
  EXPECT_TRUE(hasLog(h, "[tessel-computer-use] error dropping an unparseable request line (8 bytes)"));
  EXPECT_TRUE(hasLog(h, "[tessel-computer-use] error dropping an unparseable request line (3 bytes)"));
}

// A host that never reads standard error: the log lines of thousands of
// bad lines fill the pipe, and requests are still answered.
TEST(Protocol, AnUnreadStandardErrorNeverStallsRequests) {
  // With readStderr false, the helper's standard error pipe is never read, so it fills once enough
  // log lines are written.
  auto options = demoScene();
  options.readStderr = false;
  HelperProcess h(options);
  std::string junk;
  // 5000 lines of junk each produce an error log line, far more than the pipe can hold.
  for (int i = 0; i < 5000; ++i) junk += "not a request " + std::to_string(i) + "\n";
  h.send(junk);
  // The exact ping line still comes back, so writing logs must not block answering requests.
  EXPECT_EQ(h.request(R"({"id":1,"method":"ping"})"), pingLine(1));
  EXPECT_EQ(Json::parse(h.request(R"({"id":2,"method":"listApps"})"))["ok"], true);
}

TEST(Protocol, QueuedFailuresCarryTheirMessages) {
  HelperProcess h(demoScene());
  struct Case {
    const char* request;
    const char* response;
  };
  // A missing params member and an explicit null are rejected with the same message; 4294967296 is
  // 2^32, one past what 32 bits can hold.
  const Case cases[] = {
      {R"({"id":1,"method":"click"})",
       R"({"id":1,"ok":false,"error":{"code":"internal","message":"'click' requires params"}})"},
      {R"({"id":2,"method":"click","params":null})",
       R"({"id":2,"ok":false,"error":{"code":"internal","message":"'click' requires params"}})"},
      {R"({"id":3,"method":"click","params":{"target":{"kind":"window"}}})",
       R"({"id":3,"ok":false,"error":{"code":"internal","message":"malformed params: unknown target kind 'window'"}})"},
      {R"({"id":4,"method":"axTree","params":{"pid":4294967296}})",
       R"({"id":4,"ok":false,"error":{"code":"internal","message":"malformed params: 'pid' must fit a 32-bit signed integer, got 4294967296"}})"},
      {R"({"id":5,"method":"Ping"})",
       R"({"id":5,"ok":false,"error":{"code":"internal","message":"unknown method 'Ping'"}})"},
      {R"({"id":6,"method":"forceElectronAccessibility","params":{"pid":424242}})",
       R"({"id":6,"ok":false,"error":{"code":"targetNotFound","message":"no running application with pid 424242"}})"},
  };
  // Each case is a full-line comparison, sent and read one at a time.
  for (const auto& c : cases) EXPECT_EQ(h.request(c.request), c.response);
  // The response quotes the unknown method, but the log gives only its length, "<4 characters>"
  // for "Ping".
  EXPECT_TRUE(hasLog(h, "[tessel-computer-use] warn request 5 failed: internal: unknown method '<4 characters>'"));
}

TEST(Protocol, QueuedRequestsAreAnsweredInArrivalOrder) {
  HelperProcess h(demoScene());
  std::string batch;
  for (int i = 1; i <= 50; ++i) {
    // i % 3 cycles through listApps, click without params, and an unknown method; for example, 4
    // is listApps, 5 is click and 6 is nope.
    const char* method = (i % 3 == 0) ? "nope" : (i % 3 == 1) ? "listApps" : "click";
    batch += "{\"id\":" + std::to_string(i) + ",\"method\":\"" + method + "\"}\n";
  }
  // All 50 requests go in one write, so they are queued together before any of them is answered.
  h.send(batch);
  for (int i = 1; i <= 50; ++i) {
    auto line = h.readLine();
    ASSERT_TRUE(line);
    // Fast failures and successful listings alike come back strictly by id, from 1 to 50.
    EXPECT_EQ(Json::parse(*line)["id"], i);
  }
}

TEST(Protocol, EveryMethodDecodesItsParamsStrictly) {
  HelperProcess h(demoScene());
  // A wrongly typed member for each method that reads params.
  struct Case {
    const char* method;
    const char* params;
    const char* description;
  };
  // 1e3 equals 1000, but written with an exponent it is decoded as a non-integral number and
  // rejected where an integer is required.
  const Case cases[] = {
      {"capture", R"({"displayId":1.5})", "'displayId' must be an integer, got a non-integral number"},
      {"click", R"({"target":{"kind":"ref","ref":"e1.1"},"button":"Left"})",
       "'button' must be one of left, right, middle, got 'Left'"},
      {"type", R"({"text":5})", "'text' must be a string, got an integer"},
      {"key", R"({"chord":"a","repeatCount":true})", "'repeatCount' must be an integer, got a Boolean"},
      {"scroll", R"({"target":{"kind":"point","x":1,"y":1},"direction":"UP","amount":1})",
       "'direction' must be one of up, down, left, right, got 'UP'"},
      {"drag", R"({"from":{"kind":"point","x":1,"y":1}})", "'to' is required"},
      {"mouseMove", R"({"target":{"kind":"point","x":"1","y":1}})", "'target.x' must be a number, got a string"},
      {"clipboardWrite", R"({"text":null})", "'text' is required"},
      {"openApplication", R"({"app":"x","waitMs":"5"})", "'waitMs' must be an integer, got a string"},
      {"axTree", R"({"maxDepth":[]})", "'maxDepth' must be an integer, got an array"},
      {"axTreeDiff", R"({})", "'sinceGeneration' is required"},
      {"settle", R"({"quietPeriodMs":1e3})", "'quietPeriodMs' must be an integer, got a non-integral number"},
      {"forceElectronAccessibility", R"({"pid":-2147483649})",
       "'pid' must fit a 32-bit signed integer, got -2147483649"},
      {"observeStart", R"({"pid":1,"appId":"a","intervalMs":500,"stopAtMs":1})", "'content' is required"},
  };
  // Ids start at 101 so that each case's response can be told apart.
  int id = 100;
  for (const auto& c : cases) {
    std::string line =
        "{\"id\":" + std::to_string(++id) + ",\"method\":\"" + c.method + "\",\"params\":" + c.params + "}";
    auto response = Json::parse(h.request(line));
    EXPECT_EQ(response["error"]["code"], "internal") << line;
    // Every description must come after the same "malformed params: " prefix, under the internal
    // code.
    EXPECT_EQ(response["error"]["message"], std::string("malformed params: ") + c.description) << line;
  }
}

TEST(Protocol, HostileInputNeverStopsTheHelper) {
  HelperProcess h(demoScene());
  // 100u << 20 is 104857600 padding bytes, about 100 MiB in one line.
  std::string hundredMb = R"({"id":77,"method":"ping","pad":")" + std::string(100u << 20, 'x') + "\"}";
  // The lines cover invalid UTF-8, nesting a million levels deep, out-of-range numbers, wrongly
  // typed params and an embedded NUL.
  const std::string lines[] = {
      "not json at all",
      "{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\xfe\"}",
      "\xc3\x28\xa0\xa1",
      std::string(1000000, '['),
      std::string(500000, '[') + std::string(500000, ']'),
      std::string(500000, '{'),
      R"({"id":1e400,"method":"ping"})",
      R"({"id":123456789012345678901234567890,"method":"ping"})",
      R"({"id":-9223372036854775809,"method":"ping"})",
      R"({"id":null,"method":null,"params":null})",
      R"({"id":1,"method":"click","params":{"target":{"kind":"point","x":1e308,"y":-1e308}}})",
      R"({"id":1,"method":"click","params":{"target":[],"button":{},"modifiers":[[]],"clickCount":"1"}})",
      R"({"id":1,"method":"type","params":{"text":{"nested":[1,2,3]},"target":7}})",
      R"({"id":1,"method":"observeStart","params":{"pid":1,"appId":[],"intervalMs":{},"stopAtMs":"soon","content":1}})",
      std::string("{\"id\":1,\"method\":\"ping\"\0}", 25),
      hundredMb,
  };
  int served = 0;
  for (const auto& l : lines) {
    h.sendLine(l);
    // A ping after each hostile line must still be answered. Queued answers
    // to earlier lines may arrive before or after it; skip them.
    const int pingId = 1000 + served;
    // Ping ids start at 1000 and grow with each hostile line, so they never clash with the id 1
    // used inside the hostile lines.
    h.sendLine(R"({"id":)" + std::to_string(pingId) + R"(,"method":"ping"})");
    bool answered = false;
    // Up to 10 lines are read per ping, so a few queued answers to earlier hostile requests can be
    // skipped before the ping's own answer.
    for (int i = 0; i < 10 && !answered; ++i) {
      auto r = h.readLine();
      ASSERT_TRUE(r) << "no answer after a hostile line of " << l.size() << " bytes";
      auto j = Json::parse(*r);
      // Every line that does come back must be a response carrying "ok", not some other output.
      EXPECT_TRUE(j.contains("ok"));
      answered = j["id"] == pingId;
    }
    EXPECT_TRUE(answered) << "line of " << l.size() << " bytes";
    ++served;
  }
  // After all the hostile input, the helper must still drain and exit with status 0.
  h.closeStdin();
  EXPECT_EQ(h.waitExit(), 0);
}

TEST(Protocol, DebugLinesFollowTheEnvironment) {
  {
    // With the debug variable set to "1", each cancel logs the cancellation epoch.
    HelperProcess h({sourcePath("examples/scenes/demo.json"), {{"TESSEL_COMPUTER_USE_DEBUG", "1"}}});
    h.request(R"({"id":1,"method":"cancel"})");
    h.request(R"({"id":2,"method":"cancel"})");
    h.closeStdin();
    EXPECT_EQ(h.waitExit(), 0);
    // The epoch counts the cancels: the first makes it 1 and the second makes it 2.
    EXPECT_TRUE(hasLog(h, "[tessel-computer-use] debug cancellation requested, epoch now 1"));
    EXPECT_TRUE(hasLog(h, "[tessel-computer-use] debug cancellation requested, epoch now 2"));
  }
  // Both "0" and an empty value must keep debug lines out of the log.
  for (const char* off : {"0", ""}) {
    HelperProcess h({sourcePath("examples/scenes/demo.json"), {{"TESSEL_COMPUTER_USE_DEBUG", off}}});
    h.request(R"({"id":1,"method":"cancel"})");
    h.closeStdin();
    EXPECT_EQ(h.waitExit(), 0);
    for (const auto& l : h.logLines())
      EXPECT_EQ(l.find("] debug "), std::string::npos) << "value '" << off << "': " << l;
  }
}

TEST(Protocol, EndOfInputDrainsAndExitsZero) {
  HelperProcess h(demoScene());
  // Queue work, then close: every queued request is still answered.
  std::string batch;
  // Twenty listApps requests are queued in one write before stdin is closed.
  for (int i = 1; i <= 20; ++i) batch += "{\"id\":" + std::to_string(i) + ",\"method\":\"listApps\"}\n";
  h.send(batch);
  h.closeStdin();
  // The process has exited before any answer is read, so the answers must have been written during
  // the drain.
  EXPECT_EQ(h.waitExit(), 0);
  for (int i = 1; i <= 20; ++i) {
    // One second is enough because the reader has already collected the output of the finished
    // process.
    auto line = h.readLine(std::chrono::seconds(1));
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(Json::parse(*line)["id"], i);
  }
  auto logs = h.logLines();
  // There must be at least three log lines: the start line, the draining line and the exiting
  // line.
  ASSERT_GE(logs.size(), 3u);
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "[tessel-computer-use] info starting tessel-computer-use " + std::string(kHelperVersion) +
                          ", protocol 3"),
            logs.end());
  // The draining line is the second to last and the exiting line is the last, so nothing is logged
  // after the drain apart from the exit.
  EXPECT_EQ(logs[logs.size() - 2], "[tessel-computer-use] info stdin closed; draining in-flight work");
  EXPECT_EQ(logs.back(), "[tessel-computer-use] info exiting");
}

TEST(Protocol, ABadSceneStopsTheHelperWithItsReason) {
  HelperProcess h(scene("broken.json"));
  // A scene that fails to load ends the process with status 2 before any request is read.
  EXPECT_EQ(h.waitExit(), 2);
  auto logs = h.logLines();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs[0].find("error could not load the scene"), std::string::npos) << logs[0];
  // The first log line quotes the scene's unknown member as it appears in the file.
  EXPECT_NE(logs[0].find("unknown member 'aplications'"), std::string::npos) << logs[0];
}

TEST(Protocol, WithoutADesktopTheRealBackendStillAnswers) {
  // An empty scene path selects the real backend, and the blanked variables leave it no desktop
  // session to reach.
  HelperProcess h({"", {{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", "/nonexistent"}}});
  // With no desktop, status still succeeds, with both permission flags false.
  EXPECT_EQ(
      h.request(R"({"id":1,"method":"status"})"),
      R"({"id":1,"ok":true,"result":{"installed":true,"protocolVersion":3,"accessibilityTrusted":false,"screenRecordingGranted":false}})");
  EXPECT_EQ(Json::parse(h.request(R"({"id":2,"method":"ping"})"))["result"]["platform"], "linux");
  h.closeStdin();
  // The real backend also drains and exits with status 0 when stdin closes.
  EXPECT_EQ(h.waitExit(), 0);
}

}  // namespace
}  // namespace tessel::testing
