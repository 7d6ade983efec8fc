/*
 * Checks the response writer byte for byte. encodeSuccess and encodeError write one JSON line into
 * a JsonOut, which records a failure that ok() and failure() report, and take returns the text.
 * The cases fix member order, which optional members are left out, how strings are escaped and bad
 * UTF-8 replaced, and that doubles read back exactly through a standard JSON parser. They also
 * check that NaN or infinity makes the encoding fail.
 */
#include "core/json_encode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tessel::wire {
namespace {

// Asserts that the encoding succeeded, so every case built with this helper also checks ok();
// failure() supplies the reason.
template <class T>
std::string line(std::int64_t id, const T& result) {
  JsonOut out;
  encodeSuccess(out, id, result);
  EXPECT_TRUE(out.ok()) << out.failure();
  return out.take();
}

// Leaves ok() unchecked, unlike line.
std::string errorLine(std::int64_t id, const HelperError& e) {
  JsonOut out;
  encodeError(out, id, e);
  return out.take();
}

TEST(Encode, ExactLines) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // bare sets only ref and role, yet enabled and focused appear as true and false in every node's
  // output.
  AxNode bare;
  bare.ref = "e1.1";
  bare.role = "button";
  AxNode full = bare;
  full.label = "Save";
  full.value = "a/b";
  full.enabled = false;
  full.focused = true;
  full.frame = Rect{1, 2.5, 30, 40};
  full.actions = {"press", "showMenu"};
  full.children = {bare};
  AxNode cut = bare;
  cut.truncated = true;
  // childrenNotRead is written only when set; cutUncounted shows truncated on its own.
  cut.childrenNotRead = 3;
  AxNode cutUncounted = bare;
  cutUncounted.truncated = true;
  AxTreeResult cutTree{{"org.x", "X", 4}, {cut}, 5};
  cutTree.truncated = true;
  cutTree.windowsNotRead = 2;
  ActionEffect effect;
  effect.settledMs = 40;
  effect.observed = true;
  // Each side of a change is optional, and an absent side is left out: this focus has only "to"
  // and the target only "before".
  effect.focus = FocusChange{std::nullopt, bare};
  effect.target = TargetChange{bare, std::nullopt};
  effect.windowsClosed = {bare};
  effect.notifications = 2;
  const Case cases[] = {
      {line(7, ActionResult{true, DispatchMethod::accessibility, std::nullopt}),
       R"({"id":7,"ok":true,"result":{"ok":true,"method":"accessibility"}})"},
      {line(7, ActionResult{true, DispatchMethod::synthesized, effect}),
       R"({"id":7,"ok":true,"result":{"ok":true,"method":"synthesized","effect":{"settledMs":40,"observed":true,"focus":{"to":{"ref":"e1.1","role":"button","enabled":true,"focused":false}},"target":{"before":{"ref":"e1.1","role":"button","enabled":true,"focused":false}},"windowsClosed":[{"ref":"e1.1","role":"button","enabled":true,"focused":false}],"notifications":2}}})"},
      {errorLine(8, HelperError(ErrorCode::targetNotFound, "no application is frontmost")),
       R"({"id":8,"ok":false,"error":{"code":"targetNotFound","message":"no application is frontmost"}})"},
      {errorLine(9, HelperError(ErrorCode::internalError, "x", false)),
       R"({"id":9,"ok":false,"error":{"code":"internal","message":"x","retryable":false}})"},
      {errorLine(10, HelperError(ErrorCode::timeout, "slow", true)),
       R"({"id":10,"ok":false,"error":{"code":"timeout","message":"slow","retryable":true}})"},
      {line(1, bare), R"({"id":1,"ok":true,"result":{"ref":"e1.1","role":"button","enabled":true,"focused":false}})"},
      {line(1, full),
       R"({"id":1,"ok":true,"result":{"ref":"e1.1","role":"button","label":"Save","value":"a/b","enabled":false,"focused":true,"frame":{"x":1.0,"y":2.5,"width":30.0,"height":40.0},"actions":["press","showMenu"],"children":[{"ref":"e1.1","role":"button","enabled":true,"focused":false}]}})"},
      {line(1, cut),
       R"({"id":1,"ok":true,"result":{"ref":"e1.1","role":"button","enabled":true,"focused":false,"truncated":true,"childrenNotRead":3}})"},
      {line(1, cutUncounted),
       R"({"id":1,"ok":true,"result":{"ref":"e1.1","role":"button","enabled":true,"focused":false,"truncated":true}})"},
      {line(1, cutTree),
       R"({"id":1,"ok":true,"result":{"app":{"id":"org.x","name":"X","pid":4},"nodes":[{"ref":"e1.1","role":"button","enabled":true,"focused":false,"truncated":true,"childrenNotRead":3}],"generation":5,"truncated":true,"windowsNotRead":2}})"},
      {line(2, FrontmostAppResult{"com.x", "X", 42, std::nullopt}),
       R"({"id":2,"ok":true,"result":{"id":"com.x","name":"X","pid":42}})"},
      {line(2, FrontmostAppResult{"com.x", "X", 42, "Doc — X"}),
       R"({"id":2,"ok":true,"result":{"id":"com.x","name":"X","pid":42,"title":"Doc — X"}})"},
      {line(3, ListAppsResult{{"a", "A", 1}, {"b", "B", 2}}),
       R"({"id":3,"ok":true,"result":[{"id":"a","name":"A","pid":1},{"id":"b","name":"B","pid":2}]})"},
      {line(4, SettleResult{true, 120, SettleReason::quiescent, std::nullopt, 3}),
       R"({"id":4,"ok":true,"result":{"settled":true,"waitedMs":120,"reason":"quiescent","notifications":3}})"},
      {line(5, CaptureResult{1080, 675, 0.375, "png", "iVBO+/==", {3, 9}, {1, {0, 0, 2880, 1800}}, std::nullopt}),
       R"({"id":5,"ok":true,"result":{"width":1080,"height":675,"scale":0.375,"format":"png","dataBase64":"iVBO+/==","excludedPids":[3,9],"display":{"displayId":1,"bounds":{"x":0.0,"y":0.0,"width":2880.0,"height":1800.0}}}})"},
      // A window server that cannot leave windows out names those it shows.
      {line(5, CaptureResult{8, 5, 1, "png", "iVBO", {}, {2, {0, 0, 8, 5}}, std::vector<Pid>{3, 9}}),
       R"({"id":5,"ok":true,"result":{"width":8,"height":5,"scale":1.0,"format":"png","dataBase64":"iVBO","excludedPids":[],"notExcludedPids":[3,9],"display":{"displayId":2,"bounds":{"x":0.0,"y":0.0,"width":8.0,"height":5.0}}}})"},
      {line(6, ObserveStatusResult{true, {{7, "com.x", 1, 2, 500, ObserveContent::axTreeAndScreenshots, 4}}}),
       R"({"id":6,"ok":true,"result":{"observing":true,"sessions":[{"pid":7,"appId":"com.x","startedAt":1,"stopAtMs":2,"intervalMs":500,"content":"axTreeAndScreenshots","samples":4}]}})"},
      {line(11, ClipboardReadResult{"tab\there \"q\" \\ \x01", 5, false}),
       R"({"id":11,"ok":true,"result":{"text":"tab\there \"q\" \\ \u0001","length":5,"hasNonTextContent":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Encode, InvalidUtf8BecomesReplacementCharacters) {
  // \xff cannot start a UTF-8 sequence, and \xc3 starts a two-byte sequence that the string ends
  // before. Each becomes one U+FFFD, written as its three UTF-8 bytes.
  std::string text = line(1, FrontmostAppResult{"id", "N\xff", 1, "T\xc3"});
  EXPECT_EQ(text,
            "{\"id\":1,\"ok\":true,\"result\":{\"id\":\"id\",\"name\":\"N\xEF\xBF\xBD\","
            "\"pid\":1,\"title\":\"T\xEF\xBF\xBD\"}}");
  // nlohmann::json throws on invalid UTF-8, so parsing the text shows that the output is valid.
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["result"]["name"], "N\xEF\xBF\xBD");
}

TEST(Encode, DoublesReadBackExactly) {
  // The values include non-terminating binary fractions, the smallest subnormal 5e-324 and the
  // largest finite double, so the writer must emit enough digits for exact round trips.
  const double values[] = {0.1,  1.0 / 3.0,          0.7320644216691069, 1e-300, 5e-324, 1.7976931348623157e308,
                           -2.5, 123456789.123456789};
  for (double v : values) {
    // x and its negation go into the two members, so signs are checked too.
    std::string text = line(1, CursorResult{v, -v});
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["result"]["x"].get<double>(), v) << text;
    EXPECT_EQ(j["result"]["y"].get<double>(), -v) << text;
  }
}

TEST(Encode, NonFiniteNumbersFailTheEncoding) {
  // Each value gets its own JsonOut, so the second failure is not masked by an output that has
  // already failed.
  JsonOut out;
  encodeSuccess(out, 1, CursorResult{std::numeric_limits<double>::quiet_NaN(), 0});
  EXPECT_FALSE(out.ok());
  JsonOut inf;
  encodeSuccess(inf, 1, CursorResult{0, std::numeric_limits<double>::infinity()});
  EXPECT_FALSE(inf.ok());
}

}  // namespace
}  // namespace tessel::wire
