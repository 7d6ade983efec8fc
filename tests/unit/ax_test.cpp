#include "core/ax.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"

namespace tessel {
namespace {

using platform::AxValue;
namespace P = platform;

TEST(Ax, ValuesAsText) {
  struct Case {
    AxValue value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::monostate{}, std::nullopt},
      {std::string("Save"), "Save"},
      {std::string(""), std::nullopt},
      {P::AxNumber::ofInteger(3), "3"},
      {P::AxNumber::ofInteger(-12), "-12"},
      {P::AxNumber::ofReal(0.5), "0.5"},
      {P::AxNumber::ofReal(2.0), "2"},
      {true, "true"},
      {false, "false"},
      {P::AxPoint{12, 40.5}, "12.0,40.5"},
      {P::AxSize{800, 600}, "800.0x600.0"},
      {P::AxSize{0.1, 1e21}, "0.1x1e+21"},
      {P::AxRange{3, 0}, "3+0"},
      {P::AxRect{1, 2, 3, 4}, std::nullopt},
      {P::AxErrorValue{P::AxError::failure}, std::nullopt},
      {P::AxElement(), std::nullopt},
      {std::vector<P::AxElement>{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Ax::string(c.value), c.text) << c.value.index();
}

TEST(Ax, LabelPrefersTitleThenDescriptionThenStaticTextValue) {
  auto map = [](std::optional<AxValue> title, std::optional<AxValue> desc, std::optional<AxValue> value) {
    AttributeMap m;
    if (title) m["AXTitle"] = *title;
    if (desc) m["AXDescription"] = *desc;
    if (value) m["AXValue"] = *value;
    return m;
  };
  struct Case {
    AttributeMap attributes;
    std::string role;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {map(std::string("Save"), std::string("Saves"), std::nullopt), "AXButton", "Save"},
      {map(std::string(""), std::string("Close"), std::nullopt), "AXButton", "Close"},
      {map(std::string(""), std::nullopt, std::string("x")), "AXButton", std::nullopt},
      {map(std::string(""), std::nullopt, std::string("x")), "AXStaticText", "x"},
      {map(P::AxNumber::ofInteger(3), std::nullopt, std::nullopt), "AXButton", "3"},
      {map(true, std::nullopt, std::nullopt), "AXButton", "true"},
      {map(P::AxErrorValue{P::AxError::failure}, std::string("Desc"), std::nullopt), "AXButton", "Desc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ax::label(c.attributes, c.role), c.label);
}

// Text an element shows: each embedded element is a node of its own, so
// its placeholder goes, with the space it would leave doubled.
TEST(Ax, ShownTextLeavesOutPlaceholdersOfEmbeddedElements) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"A paragraph with \uFFFC inside", "A paragraph with inside"},
      {"\uFFFC\uFFFC\uFFFC", std::nullopt},
      {"  \n Title: \uFFFC\n", "Title:"},
      {"Read\uFFFCme", "Readme"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", std::nullopt},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(Ax::shownText(raw), shown) << raw;
}

TEST(Ax, FramesNeedAPointAndASize) {
  AxValue point = P::AxPoint{10, 20}, size = P::AxSize{30, -4}, error = P::AxErrorValue{P::AxError::failure};
  EXPECT_EQ(Ax::rect(&point, &size), (Rect{10, 20, 30, -4})) << "negative sizes pass through";
  EXPECT_FALSE(Ax::rect(&point, nullptr));
  EXPECT_FALSE(Ax::rect(&error, &size));
  EXPECT_FALSE(Ax::rect(&size, &point)) << "kinds must match";
}

TEST(Ax, NormalisesRoleAndActionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"AXButton", "button"},
      {"AXStaticText", "staticText"},
      {"AXShowMenu", "showMenu"},
      {"AXHTMLContent", "htmlContent"},
      {"AXURL", "url"},
      {"AXX", "x"},
      {"AX", "AX"},
      {"", ""},
      {"press", "press"},
      {"AX1Foo", "1Foo"},
      {"AXPress", "press"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Ax::normalizeName(in), out) << in;
}

TEST(Ax, ErrorCodesMapToOneHelperErrorEach) {
  struct Case {
    platform::AxError code;
    ErrorCode errorCode;
    std::string suffix;
    std::optional<bool> retryable;
  };
  namespace E = platform::AxErrors;
  const Case cases[] = {
      {E::illegalArgument, ErrorCode::internalError, ": illegal argument", std::nullopt},
      {E::notEnoughPrecision, ErrorCode::internalError, ": illegal argument", std::nullopt},
      {E::attributeUnsupported, ErrorCode::targetNotFound, ": the element does not support that operation",
       std::nullopt},
      {E::actionUnsupported, ErrorCode::targetNotFound, ": the element does not support that operation", std::nullopt},
      {E::noValue, ErrorCode::targetNotFound, ": the element does not support that operation", std::nullopt},
      {E::apiDisabled, ErrorCode::accessibilityNotTrusted, ": the Accessibility API is unavailable for this process",
       std::nullopt},
      {E::notImplemented, ErrorCode::accessibilityNotTrusted, ": the Accessibility API is unavailable for this process",
       std::nullopt},
      {E::cannotComplete, ErrorCode::timeout, ": the application did not respond in time", true},
      {E::invalidUIElement, ErrorCode::refStale, ": the element no longer exists \u2014 re-read the screen",
       std::nullopt},
      {E::invalidUIElementObserver, ErrorCode::refStale, ": the element no longer exists \u2014 re-read the screen",
       std::nullopt},
      {E::success, ErrorCode::internalError, ": reported success on a failure path", std::nullopt},
      {E::failure, ErrorCode::internalError, ": AXError -25200", std::nullopt},
      {E::notificationUnsupported, ErrorCode::internalError, ": AXError -25207", std::nullopt},
      {E::parameterizedAttributeUnsupported, ErrorCode::internalError, ": AXError -25213", std::nullopt},
  };
  for (const auto& c : cases) {
    HelperError e = helperError(c.code, "x");
    EXPECT_EQ(e.code, c.errorCode) << c.suffix;
    EXPECT_EQ(e.message, "x" + c.suffix) << c.suffix;
    EXPECT_EQ(e.retryable, c.retryable) << c.suffix;
  }
}

TEST(Ax, BatchedReadsTrustAllOrNothing) {
  sim::SimDesktop desktop(sim::parseScene(R"({"applications":[{"pid":5,"windows":[{"title":"W","children":[
      {"id":"short","role":"AXButton","title":"A","batch":"short"},
      {"id":"fails","role":"AXButton","title":"B","batch":"fails"},
      {"id":"partial","role":"AXButton","title":"C","description":"D","failing":["AXTitle"]}]}]}]})"));
  auto& ax = desktop.accessibility();
  EXPECT_TRUE(Ax::copyMultiple(ax, desktop.element("short"), Ax::identityAttributes()).empty())
      << "fewer values than names: the whole map is empty";
  EXPECT_TRUE(Ax::copyMultiple(ax, desktop.element("fails"), Ax::identityAttributes()).empty());
  auto partial = Ax::copyMultiple(ax, desktop.element("partial"), Ax::identityAttributes());
  ASSERT_EQ(partial.size(), 4u);
  EXPECT_FALSE(Ax::string(partial, "AXTitle")) << "a failed attribute reads as absent";
  EXPECT_EQ(Ax::label(partial, "AXButton"), "D");
  auto dup = Ax::copyMultiple(ax, desktop.element("partial"), {"AXTitle", "AXDescription", "AXDescription"});
  EXPECT_EQ(Ax::string(dup, "AXDescription"), "D");
}

}  // namespace
}  // namespace tessel
