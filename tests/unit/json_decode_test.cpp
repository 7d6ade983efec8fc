/*
 * Exercises the request decoder in two stages. parseLine turns a line into a JSON document or
 * nothing, and decodeHeader then picks out the request id and the optional protocol version.
 * decode<T> and decodeParams<T> turn parameters into typed structs and throw DecodeError with a
 * message that names the failing member by its path. The cases pin which lines count as a request,
 * the exact wording of each refusal, the ranges of integer members, and the refusal of deeply
 * nested or out-of-range input.
 */
#include "core/json_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::wire {
namespace {

// Folds both stages into one optional, so a line that fails to parse and one that parses but is no
// request look the same to the cases.
std::optional<RequestHeader> header(const std::string& line) {
  auto doc = parseLine(line);
  if (!doc) return std::nullopt;
  return decodeHeader(*doc);
}

TEST(Decode, RequestHeaders) {
  struct Case {
    const char* line;
    bool isRequest;
    std::int64_t id;
    std::optional<std::int64_t> version;
  };
  // A request needs an integer id within 64 bits and a string method. An id of 1.0, "1" or true is
  // refused, as is 2^63, which is one above INT64_MAX. A null protocolVersion counts as absent,
  // while a string or fractional one refuses the whole header. Unknown members are ignored. A line
  // that is not a single object, holds invalid UTF-8 in a string, or has text after the object is
  // not a request.
  const Case cases[] = {
      {R"({"id":1,"method":"ping"})", true, 1, std::nullopt},
      {R"({"id":-5,"method":"ping","protocolVersion":3})", true, -5, 3},
      {R"({"id":9223372036854775807,"method":"x"})", true, INT64_MAX, std::nullopt},
      {R"({"id":2,"method":"ping","protocolVersion":null})", true, 2, std::nullopt},
      {R"({"id":2,"method":"ping","extra":[1,2,{}]})", true, 2, std::nullopt},
      {R"({})", false, 0, std::nullopt},
      {R"({"id":1})", false, 0, std::nullopt},
      {R"({"method":"ping"})", false, 0, std::nullopt},
      {R"({"id":"1","method":"ping"})", false, 0, std::nullopt},
      {R"({"id":1.0,"method":"ping"})", false, 0, std::nullopt},
      {R"({"id":true,"method":"ping"})", false, 0, std::nullopt},
      {R"({"id":9223372036854775808,"method":"x"})", false, 0, std::nullopt},
      {R"({"id":1,"method":7})", false, 0, std::nullopt},
      {R"({"id":1,"method":"ping","protocolVersion":"3"})", false, 0, std::nullopt},
      {R"({"id":1,"method":"ping","protocolVersion":3.5})", false, 0, std::nullopt},
      {R"([1,2])", false, 0, std::nullopt},
      {"   ", false, 0, std::nullopt},
      {"{\"id\":1,\"method\":\"p\xffing\"}", false, 0, std::nullopt},
      {R"({"id":1,"method":"ping"} trailing)", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = header(c.line);
    // ASSERT ends the test at the first case whose acceptance is wrong, since its id and version
    // mean nothing then.
    ASSERT_EQ(h.has_value(), c.isRequest) << c.line;
    if (h) {
      EXPECT_EQ(h->id, c.id) << c.line;
      EXPECT_EQ(h->protocolVersion, c.version) << c.line;
    }
  }
}

template <class T>
std::string failureOf(const std::string& params) {
  // Only DecodeError is caught, so any other exception escapes and fails the test. The "(decoded)"
  // text makes an accepted input show up as a mismatch.
  try {
    decode<T>(Json::parse(params));
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(Decode, MalformedParamsAreRefusedWithTheirPath) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Messages quote member paths, with dots for nested objects and [i] for array elements, and say
  // what kind of JSON value arrived. A null required member reads the same as a missing one. Range
  // errors echo the number and name the width: 2^32 is too large for a 32-bit signed pid, and -1
  // is out of range for an unsigned displayId. A non-object at the top is reported under the name
  // 'params'.
  const Case cases[] = {
      {failureOf<ClickParams>(R"({})"), "'target' is required"},
      {failureOf<ClickParams>(R"({"target":null})"), "'target' is required"},
      {failureOf<ClickParams>(R"({"target":{"kind":"window"}})"), "unknown target kind 'window'"},
      {failureOf<ClickParams>(R"({"target":{"kind":"point","x":1}})"), "'target.y' is required"},
      {failureOf<ClickParams>(R"({"target":{"kind":"ref"}})"), "'target.ref' is required"},
      {failureOf<ClickParams>(R"({"target":{"kind":3}})"), "'target.kind' must be a string, got an integer"},
      {failureOf<ClickParams>(R"({"target":{"kind":"ref","ref":"e1.1"},"button":"Left"})"),
       "'button' must be one of left, right, middle, got 'Left'"},
      {failureOf<ClickParams>(R"({"target":{"kind":"ref","ref":"e1.1"},"clickCount":2.0})"),
       "'clickCount' must be an integer, got a non-integral number"},
      {failureOf<ClickParams>(R"({"target":{"kind":"ref","ref":"e1.1"},"clickCount":true})"),
       "'clickCount' must be an integer, got a Boolean"},
      {failureOf<ClickParams>(R"({"target":{"kind":"ref","ref":"e1.1"},"modifiers":["shift","cmd"]})"),
       "'modifiers[1]' must be one of shift, control, alt, meta, got 'cmd'"},
      {failureOf<ClickParams>(R"({"target":{"kind":"ref","ref":"e1.1"},"modifiers":"shift"})"),
       "'modifiers' must be an array, got a string"},
      {failureOf<AxTreeParams>(R"({"pid":4294967296})"), "'pid' must fit a 32-bit signed integer, got 4294967296"},
      {failureOf<AxTreeParams>(R"({"pid":-2147483649})"), "'pid' must fit a 32-bit signed integer, got -2147483649"},
      {failureOf<CaptureParams>(R"({"displayId":-1})"), "'displayId' must fit a 32-bit unsigned integer, got -1"},
      {failureOf<CaptureParams>(R"({"maxLongEdge":18446744073709551615})"),
       "'maxLongEdge' must fit a 64-bit signed integer, got 18446744073709551615"},
      {failureOf<CaptureParams>(R"({"excludePids":[1,null]})"), "'excludePids[1]' must be an integer, got null"},
      {failureOf<ScrollParams>(R"({"target":{"kind":"point","x":1,"y":2},"direction":"up","amount":"3"})"),
       "'amount' must be a number, got a string"},
      {failureOf<ObserveStartParams>(R"({"pid":1,"appId":"a","intervalMs":500,"stopAtMs":1,"content":"screenshots"})"),
       "'content' must be one of axTree, axTreeAndScreenshots, got 'screenshots'"},
      {failureOf<AxTreeDiffParams>(R"({"pid":1})"), "'sinceGeneration' is required"},
      {failureOf<SettleParams>(R"({"requireFrameStability":1})"),
       "'requireFrameStability' must be a Boolean, got an integer"},
      {failureOf<TypeParams>(R"([])"), "'params' must be an object, got an array"},
      {failureOf<KeyParams>(R"({"chord":"a\nb","repeatCount":"x\ny"})"),
       "'repeatCount' must be an integer, got a string"},
  };
  // Every failureOf call ran when cases was built, so this loop only compares. In the last case
  // the chord holding a line feed passes decoding, only repeatCount is reported, and its string
  // value is not echoed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Decode, WellFormedParams) {
  // The unknown member is ignored rather than refused, and so are the x and y given beside a ref.
  auto click = decode<ClickParams>(Json::parse(
      R"({"target":{"kind":"ref","ref":"e3.41","x":5,"y":6},"button":"right","modifiers":["shift","meta"],"clickCount":2,"unknown":{}})"));
  ASSERT_TRUE(std::holds_alternative<RefTarget>(click.target)) << "a ref target ignores x and y";
  EXPECT_EQ(std::get<RefTarget>(click.target).ref, "e3.41");
  EXPECT_EQ(click.button, MouseButton::right);
  EXPECT_EQ(click.modifiers, (std::vector<Modifier>{Modifier::shift, Modifier::meta}));
  EXPECT_EQ(click.clickCount, 2);

  // y may be fractional, and amount takes any finite double up to 1e308, unlike the integer-only
  // members.
  auto point = decode<ScrollParams>(
      Json::parse(R"({"target":{"kind":"point","x":10,"y":-2.5},"direction":"left","amount":1e308})"));
  ASSERT_TRUE(std::holds_alternative<PointTarget>(point.target));
  EXPECT_EQ(std::get<PointTarget>(point.target).x, 10.0);
  EXPECT_EQ(std::get<PointTarget>(point.target).y, -2.5);
  EXPECT_EQ(point.amount, 1e308);

  // quietPeriodMs and requireFrameStability pass through as given, false included.
  auto nulls = decode<SettleParams>(
      Json::parse(R"({"pid":null,"timeoutMs":null,"quietPeriodMs":250,"requireFrameStability":false})"));
  EXPECT_FALSE(nulls.pid) << "null optional members mean not given";
  EXPECT_FALSE(nulls.timeoutMs);
  EXPECT_EQ(nulls.quietPeriodMs, 250);
  EXPECT_EQ(nulls.requireFrameStability, false);

  // The boundary values are accepted: 4294967295 is the largest 32-bit unsigned displayId, and
  // pids may be -1 or INT32_MAX.
  auto capture = decode<CaptureParams>(Json::parse(R"({"displayId":4294967295,"excludePids":[-1,2147483647]})"));
  EXPECT_EQ(capture.displayId, 4294967295u);
  EXPECT_EQ(capture.excludePids, (std::vector<Pid>{-1, 2147483647}));

  // intervalMs and stopAtMs take the full int64 range, and an empty excludePids array is accepted.
  auto observe = decode<ObserveStartParams>(Json::parse(
      R"({"pid":7,"appId":"com.x","intervalMs":9223372036854775807,"stopAtMs":9223372036854775807,"content":"axTreeAndScreenshots","maxLongEdge":5,"excludePids":[]})"));
  EXPECT_EQ(observe.intervalMs, INT64_MAX);
  EXPECT_EQ(observe.content, ObserveContent::axTreeAndScreenshots);
}

TEST(Decode, ParamsEnvelope) {
  // Dereferences without checking, because every literal here is valid JSON.
  auto doc = [](const char* s) { return *parseLine(s); };
  // A missing or null params member yields an empty optional rather than an error.
  EXPECT_FALSE(decodeParams<AxTreeParams>(doc(R"({"id":1,"method":"axTree"})")));
  EXPECT_FALSE(decodeParams<AxTreeParams>(doc(R"({"id":1,"method":"axTree","params":null})")));
  auto p = decodeParams<AxTreeParams>(doc(R"({"id":1,"method":"axTree","params":{"maxDepth":3}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->maxDepth, 3);
  // A params member that is present but not an object throws instead.
  EXPECT_THROW(decodeParams<AxTreeParams>(doc(R"({"id":1,"method":"axTree","params":7})")), DecodeError);
}

TEST(Decode, SurvivesHostileLines) {
  // The 200000 opening brackets never close, so the line is not JSON at all.
  std::string deep(200000, '[');
  EXPECT_FALSE(parseLine(deep));
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  auto doc = parseLine(nested);
  ASSERT_TRUE(doc) << "deeply nested but valid JSON parses without recursion";
  // A valid document that is an array is still no request header.
  EXPECT_FALSE(decodeHeader(*doc));
  // 1e99999 overflows every number type; whether the parser refuses it or decodeHeader does, no
  // header comes out.
  auto huge = parseLine(R"({"id":1e99999,"method":"x"})");
  EXPECT_FALSE(huge && decodeHeader(*huge)) << "an id beyond every integer is no request id";
}

}  // namespace
}  // namespace tessel::wire
