/*
 * Checks the core helpers that read accessibility values. Ax::string renders a value as text, and
 * Ax::label picks an element's label from its attributes and role. Ax::shownText cleans the text
 * an element shows, and Ax::rect builds a frame. Ax::name and Ax::wireName name roles, actions and
 * attributes, and helperError turns a platform error into a helper error. The last test reads
 * attributes in one batch from a simulated desktop scene through Ax::copyMultiple.
 */
#include "core/ax.h"

#include <gtest/gtest.h>

#include <tuple>

#include "platform/sim/sim_desktop.h"

namespace tessel {
namespace {

using platform::AxValue;
namespace P = platform;
namespace R = platform::AxRoles;
using A = platform::AxAttribute;

// Only scalar values give text. An empty string gives none, and whole reals lose their fraction.
// Points and sizes show at least one decimal place, as in "12.0,40.5", with very large numbers in
// exponent form, and a range joins its two numbers with "+". Rects, errors, elements, element
// lists and roles give none.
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
      {P::AxRole(R::button), std::nullopt},
  };
  // The variant's index identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(Ax::string(c.value), c.text) << c.value.index();
}

TEST(Ax, LabelPrefersTitleThenDescriptionThenStaticTextValue) {
  // Builds a map holding only the attributes given, so an absent one is truly missing rather than
  // empty.
  auto map = [](std::optional<AxValue> title, std::optional<AxValue> desc, std::optional<AxValue> value) {
    AttributeMap m;
    if (title) m[A::title] = *title;
    if (desc) m[A::description] = *desc;
    if (value) m[A::value] = *value;
    return m;
  };
  struct Case {
    AttributeMap attributes;
    P::AxRole role;
    std::optional<std::string> label;
  };
  // The title wins when it has text, and an empty title falls to the description. The value is
  // used only for R::staticText, not for a named role spelled "static text". A number or boolean
  // title is rendered as text, and a title that failed to read is passed over.
  const Case cases[] = {
      {map(std::string("Save"), std::string("Saves"), std::nullopt), R::button, "Save"},
      {map(std::string(""), std::string("Close"), std::nullopt), R::button, "Close"},
      {map(std::string(""), std::nullopt, std::string("x")), R::button, std::nullopt},
      {map(std::string(""), std::nullopt, std::string("x")), R::staticText, "x"},
      {map(std::string(""), std::nullopt, std::string("x")), P::AxRole::named("static text"), std::nullopt},
      {map(P::AxNumber::ofInteger(3), std::nullopt, std::nullopt), R::button, "3"},
      {map(true, std::nullopt, std::nullopt), R::button, "true"},
      {map(P::AxErrorValue{P::AxError::failure}, std::string("Desc"), std::nullopt), R::button, "Desc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ax::label(c.attributes, c.role), c.label);
}

// Text an element shows: each embedded element is a node of its own, so
// its placeholder goes, with the space it would leave doubled.
TEST(Ax, ShownTextLeavesOutPlaceholdersOfEmbeddedElements) {
  // The placeholder U+FFFC goes, with no space put in its place, and the double space it leaves
  // becomes one. Surrounding whitespace and newlines are trimmed, an invalid byte becomes U+FFFD,
  // and text that ends up empty gives none.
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
  // Ax::rect takes the point first and the size second, and gives none if either is missing, is an
  // error, or is of the other kind.
  EXPECT_EQ(Ax::rect(&point, &size), (Rect{10, 20, 30, -4})) << "negative sizes pass through";
  EXPECT_FALSE(Ax::rect(&point, nullptr));
  EXPECT_FALSE(Ax::rect(&error, &size));
  EXPECT_FALSE(Ax::rect(&size, &point)) << "kinds must match";
}

TEST(Ax, NormalisesRoleAndActionNames) {
  // normalizeName drops a leading "AX" and lowers the run of capitals after it, keeping the last
  // capital when a lowercase letter follows, so "HTMLContent" gives "htmlContent" and "URL" gives
  // "url". "AX" alone and names without the prefix stay as they are, and a digit after the prefix
  // is kept.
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

// The names messages and logs give the seam's words, and those a tree's
// nodes give them, for every role and action of the lists.
TEST(Ax, EveryRoleAndActionHasTheHostsNames) {
  namespace K = P::AxRoles;
  // Each kind with its host name and its wire name; switchButton is the one whose names,
  // "AXSwitch" and "switch", differ from the kind's own spelling.
  const std::tuple<P::AxRoleKind, const char*, const char*> roles[] = {
      {K::application, "AXApplication", "application"},
      {K::systemWide, "AXSystemWide", "systemWide"},
      {K::window, "AXWindow", "window"},
      {K::group, "AXGroup", "group"},
      {K::button, "AXButton", "button"},
      {K::checkBox, "AXCheckBox", "checkBox"},
      {K::radioButton, "AXRadioButton", "radioButton"},
      {K::switchButton, "AXSwitch", "switch"},
      {K::popUpButton, "AXPopUpButton", "popUpButton"},
      {K::staticText, "AXStaticText", "staticText"},
      {K::textField, "AXTextField", "textField"},
      {K::secureTextField, "AXSecureTextField", "secureTextField"},
      {K::searchField, "AXSearchField", "searchField"},
      {K::textArea, "AXTextArea", "textArea"},
      {K::comboBox, "AXComboBox", "comboBox"},
      {K::slider, "AXSlider", "slider"},
      {K::incrementor, "AXIncrementor", "incrementor"},
      {K::dateEditor, "AXDateEditor", "dateEditor"},
      {K::list, "AXList", "list"},
      {K::table, "AXTable", "table"},
      {K::outline, "AXOutline", "outline"},
      {K::row, "AXRow", "row"},
      {K::cell, "AXCell", "cell"},
      {K::option, "AXOption", "option"},
      {K::menuBar, "AXMenuBar", "menuBar"},
      {K::menu, "AXMenu", "menu"},
      {K::menuItem, "AXMenuItem", "menuItem"},
      {K::tabGroup, "AXTabGroup", "tabGroup"},
      {K::toolbar, "AXToolbar", "toolbar"},
      {K::scrollArea, "AXScrollArea", "scrollArea"},
      {K::scrollBar, "AXScrollBar", "scrollBar"},
      {K::splitter, "AXSplitter", "splitter"},
      {K::image, "AXImage", "image"},
      {K::link, "AXLink", "link"},
      {K::heading, "AXHeading", "heading"},
      {K::webArea, "AXWebArea", "webArea"},
      {K::progressIndicator, "AXProgressIndicator", "progressIndicator"},
      {K::levelIndicator, "AXLevelIndicator", "levelIndicator"},
      {K::terminal, "AXTerminal", "terminal"},
  };
  // The table must have as many rows as the value of K::terminal, taken as the count of listed
  // roles, so a kind with no row fails here before the loop runs.
  ASSERT_EQ(std::size(roles), static_cast<std::size_t>(K::terminal)) << "a role of the list has no row here";
  for (const auto& [kind, name, wire] : roles) {
    EXPECT_EQ(Ax::name(kind), name);
    EXPECT_EQ(Ax::wireName(kind), wire) << name;
  }
  namespace Act = P::AxActions;
  const std::tuple<P::AxActionKind, const char*, const char*> actions[] = {
      {Act::press, "AXPress", "press"},
      {Act::showMenu, "AXShowMenu", "showMenu"},
      {Act::increment, "AXIncrement", "increment"},
      {Act::decrement, "AXDecrement", "decrement"},
      {Act::confirm, "AXConfirm", "confirm"},
      {Act::cancel, "AXCancel", "cancel"},
      {Act::pick, "AXPick", "pick"},
      {Act::raise, "AXRaise", "raise"},
      {Act::scrollToVisible, "AXScrollToVisible", "scrollToVisible"},
  };
  // The same count check for actions, with scrollToVisible taken as the last listed action.
  ASSERT_EQ(std::size(actions), static_cast<std::size_t>(Act::scrollToVisible)) << "an action has no row here";
  for (const auto& [kind, name, wire] : actions) {
    EXPECT_EQ(Ax::name(kind), name);
    EXPECT_EQ(Ax::wireName(kind), wire) << name;
  }
  // Attributes get host names too, and the capital run in "UI" is kept as written.
  EXPECT_EQ(Ax::name(A::focusedUIElement), "AXFocusedUIElement");
  EXPECT_EQ(Ax::name(A::selectedTextRange), "AXSelectedTextRange");
  EXPECT_EQ(Ax::name(A::role), "AXRole");
  EXPECT_EQ(Ax::name(A::titleUIElement), "AXTitleUIElement");
}

// A role or an action outside the lists is named from the platform's own
// name: a toolkit's words become "AX" and upper camel case, a name a
// scene already writes the host's way stays as it is.
TEST(Ax, RolesAndActionsOutsideTheListsAreNamedFromThePlatformsName) {
  // Names outside the lists are built alike for roles and actions. Separators, underscore
  // included, drop out, each word's first letter rises, digits stay, and an empty name gives "AX"
  // for both. A name already starting with "AX" keeps it as its host name, and its wire name is
  // normalised as normalizeName does, so "AXURLField" gives "urlField".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"tree item", "AXTreeItem", "treeItem"},
      {"description-term", "AXDescriptionTerm", "descriptionTerm"},
      {"table_column header", "AXTableColumnHeader", "tableColumnHeader"},
      {"document frame", "AXDocumentFrame", "documentFrame"},
      {"Click", "AXClick", "click"},
      {"expand or contract", "AXExpandOrContract", "expandOrContract"},
      {"showContextMenu2", "AXShowContextMenu2", "showContextMenu2"},
      {"", "AX", "AX"},
      {"AXSheet", "AXSheet", "sheet"},
      {"AXColumnHeader", "AXColumnHeader", "columnHeader"},
      {"AXURLField", "AXURLField", "urlField"},
      {"AXfoo", "AXfoo", "foo"},
  };
  for (const auto& [other, name, wire] : cases) {
    EXPECT_EQ(Ax::name(P::AxRole::named(other)), name) << "'" << other << "'";
    EXPECT_EQ(Ax::wireName(P::AxRole::named(other)), wire) << "'" << other << "'";
    EXPECT_EQ(Ax::name(P::AxAction::named(other)), name) << "'" << other << "'";
    EXPECT_EQ(Ax::wireName(P::AxAction::named(other)), wire) << "'" << other << "'";
  }
}

// Each platform error maps to one helper error code and one message suffix, appended to the given
// context. Only cannotComplete is marked retryable; every other row leaves retryable unset. A
// success code on a failure path gets its own message, and codes without a mapping give the
// internal error with the numeric code in the message.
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
    // The context "x" leads the message, so the expected message is "x" followed by the suffix.
    HelperError e = helperError(c.code, "x");
    EXPECT_EQ(e.code, c.errorCode) << c.suffix;
    EXPECT_EQ(e.message, "x" + c.suffix) << c.suffix;
    EXPECT_EQ(e.retryable, c.retryable) << c.suffix;
  }
}

TEST(Ax, BatchedReadsTrustAllOrNothing) {
  // Each of the scene's three buttons reads wrongly in one way. Going by the test's messages,
  // "short" answers a batch with fewer values than names, "fails" fails the batch, and "partial"
  // fails only its AXTitle read.
  sim::SimDesktop desktop(sim::parseScene(R"({"applications":[{"pid":5,"windows":[{"title":"W","children":[
      {"id":"short","role":"AXButton","title":"A","batch":"short"},
      {"id":"fails","role":"AXButton","title":"B","batch":"fails"},
      {"id":"partial","role":"AXButton","title":"C","description":"D","failing":["AXTitle"]}]}]}]})"));
  auto& ax = desktop.accessibility();
  EXPECT_TRUE(Ax::copyMultiple(ax, desktop.element("short"), Ax::identityAttributes()).empty())
      << "fewer values than names: the whole map is empty";
  EXPECT_TRUE(Ax::copyMultiple(ax, desktop.element("fails"), Ax::identityAttributes()).empty());
  auto partial = Ax::copyMultiple(ax, desktop.element("partial"), Ax::identityAttributes());
  // A single failed attribute keeps the rest of the batch: the map still has four entries, and the
  // label falls to the description "D".
  ASSERT_EQ(partial.size(), 4u);
  EXPECT_FALSE(Ax::string(partial, A::title)) << "a failed attribute reads as absent";
  ASSERT_TRUE(Ax::role(partial));
  EXPECT_EQ(*Ax::role(partial), R::button);
  EXPECT_EQ(Ax::label(partial, *Ax::role(partial)), "D");
  // A name asked for twice still gives its value.
  auto dup = Ax::copyMultiple(ax, desktop.element("partial"), {A::title, A::description, A::description});
  EXPECT_EQ(Ax::string(dup, A::description), "D");
}

}  // namespace
}  // namespace tessel
