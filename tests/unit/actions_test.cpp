// The action handlers on the scripted desktop: routes, fallbacks with their
// warn lines, gates, cancellation and what the overlay is asked to show.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "core/ax.h"
#include "core/synthesizer.h"
#include "dispatcher_harness.h"
#include "test_support.h"

namespace tessel {
namespace {

using platform::InputEvent;
using platform::MouseEventType;
using A = platform::AxAttribute;
using testing::failureOf;
using testing::LogCapture;

// The main scene has two displays: the main one at scale 2, where one point is two physical
// pixels, and a second at scale 1 to its right. The frontmost Editor (pid 7) holds one element for
// each route under test, and a second application has its only window on the second display.
// Scripted onPress and onShowMenu write into the "status" text, so an action's effect can be read
// back. actionErrors make an action fail; for the slider, only after one success.
const char* kScene = R"({
  "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2,"main":true},
              {"id":2,"bounds":{"x":1440,"y":0,"width":1920,"height":1080},"scale":1}],
  "applications":[
    {"pid":7,"name":"Editor","bundleId":"com.example.editor","frontmost":true,"windows":[{"id":"win","title":"Doc",
      "frame":{"x":0,"y":0,"width":1000,"height":800},"children":[
      {"id":"save","role":"AXButton","title":"Save","actions":["AXPress","AXShowMenu"],
       "frame":{"x":10,"y":10,"width":80,"height":20},
       "onPress":[{"set":"AXValue","of":"status","to":"pressed"}],
       "onShowMenu":[{"set":"AXValue","of":"status","to":"menu"}]},
      {"id":"plain","role":"AXButton","title":"Plain","actions":["AXPress"],"frame":{"x":100,"y":10,"width":80,"height":20}},
      {"id":"group","role":"AXGroup","description":"Panel","settable":["AXFocused"],"frame":{"x":200,"y":10,"width":80,"height":20}},
      {"id":"row","role":"AXRow","description":"Row 3","attributes":{"AXSelected":false},"settable":["AXSelected","AXFocused"],
       "frame":{"x":600,"y":10,"width":80,"height":20}},
      {"id":"image","role":"AXImage","description":"Logo","frame":{"x":300,"y":10,"width":80,"height":20}},
      {"id":"broken","role":"AXButton","title":"Broken","actions":["AXPress"],"actionErrors":{"AXPress":-25205},
       "frame":{"x":400,"y":10,"width":80,"height":20}},
      {"id":"dying","role":"AXButton","title":"Dying","actions":["AXPress"],"actionErrors":{"AXPress":-25202},
       "frame":{"x":500,"y":10,"width":80,"height":20}},
      {"id":"frameless","role":"AXButton","title":"Hidden","actions":["AXPress"]},
      {"id":"empty","role":"AXTextField","description":"Name","value":"","settable":["AXValue","AXFocused"],
       "frame":{"x":10,"y":100,"width":200,"height":20}},
      {"id":"five","role":"AXTextField","description":"City","value":"hello","settable":["AXValue","AXFocused"],
       "frame":{"x":10,"y":130,"width":200,"height":20}},
      {"id":"stubborn","role":"AXTextArea","description":"Notes","value":"the quick brown fox jumps",
       "settable":["AXValue","AXSelectedText","AXFocused"],"ignoredWrites":["AXSelectedText"],
       "frame":{"x":10,"y":160,"width":200,"height":60}},
      {"id":"slider","role":"AXSlider","description":"Zoom","value":5,"actions":["AXIncrement","AXDecrement"],
       "actionErrors":{"AXDecrement":{"code":-25200,"after":1}},"frame":{"x":10,"y":230,"width":200,"height":20}},
      {"id":"status","role":"AXStaticText","value":"idle","frame":{"x":10,"y":700,"width":200,"height":20}}]}]},
    {"pid":8,"name":"Other","windows":[{"title":"Other","frame":{"x":1500,"y":100,"width":300,"height":300}}]}]})";

// Fixture for every test here. It builds the scripted desktop from a scene with the main loop
// running and reads application 7 once to learn each element's ref by its label. It wraps the
// action methods so that a test compares either the route taken, by its wire name, or the failure
// text. Subclasses only change the scene.
class ActionsTest : public ::testing::Test, protected testing::DispatcherOnScene {
 protected:
  // The scene defaults to kScene, and subclasses pass their own. The refs read here stay valid
  // only until a test changes a label, which is why ChoosingTest reads them again.
  explicit ActionsTest(const char* scene = kScene) : DispatcherOnScene(scene, MainLoopThread::running) {
    // A first read hands out the refs.
    auto reading = methods::walk(context(), 7, std::nullopt, {});
    // Walks depth-first, and the lambda is a std::function so that it can call itself. try_emplace
    // keeps the first node seen for a label, so when a label repeats, the outer element wins over
    // its descendants. Nodes without a label all share the empty key.
    std::function<void(const std::vector<AxNode>&)> collect = [&](const std::vector<AxNode>& nodes) {
      for (const auto& n : nodes) {
        refs_.try_emplace(n.label.value_or(""), n.ref);
        collect(n.children);
      }
    };
    // Only the windows' children are collected here, so window titles are not lookup labels.
    for (auto& window : reading.nodes) collect(window.children);
  }

  // at() throws std::out_of_range for a label the constructor did not read, which fails the test
  // instead of aiming at nothing.
  Target ref(const std::string& label) { return RefTarget{refs_.at(label)}; }
  ClickParams clickOn(Target t, MouseButton b = MouseButton::left, int count = 1,
                      std::vector<Modifier> modifiers = {}) {
    ClickParams p;
    p.target = std::move(t);
    p.button = b;
    p.clickCount = count;
    // Modifiers are assigned only when some are given, so a plain click leaves the field at its
    // default.
    if (!modifiers.empty()) p.modifiers = modifiers;
    return p;
  }
  // Reduces the dispatch result to the wire name of its method, "accessibility" or "synthesized",
  // which is what the cases compare.
  std::string click(const ClickParams& p) { return std::string(wireName(methods::click(context(), p, never_).method)); }
  std::string valueOf(const std::string& id) {
    auto v = desktop_.accessibility().copyAttributeValue(desktop_.element(id), A::value);
    // "(unreadable)" marks a failed read, distinct from an empty or non-string value, which both
    // give "".
    return v.ok() ? Ax::string(v.value()).value_or("") : "(unreadable)";
  }
  std::vector<InputEvent> events() {
    std::vector<InputEvent> out;
    // Keeps only the events themselves and drops whatever else postedEvents records with them.
    for (auto& p : desktop_.postedEvents()) out.push_back(p.event);
    return out;
  }
  // The overlay draws on the main thread; wait for the n-th drawing.
  sim::OverlayRecord overlayAfter(int draws) {
    // Polls every millisecond for up to 5000 tries, about five seconds. On timeout it returns the
    // record as it stands, so the expectations that follow report the missing drawing.
    for (int i = 0; i < 5000 && desktop_.overlay().draws < draws; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return desktop_.overlay();
  }

  // Maps label to ref; filled by the constructor and refilled by ChoosingTest.
  std::map<std::string, std::string> refs_;
  // A default-constructed token passed to the calls these tests do not cancel.
  // LongTypingIsCancellable uses a token from the context's cancellation instead.
  Cancellation::Token never_;
};

// Each case is one click, and the expected route shows which rule chose it. Save offers both
// AXPress and AXShowMenu, so its left and right clicks go through accessibility. Double, shifted
// and middle clicks on the same button are synthesized.
TEST_F(ActionsTest, ClickRoutes) {
  struct Case {
    const char* why;
    ClickParams params;
    const char* method;
  };
  // The last case is a physical-pixel point: at scale 2, (100, 40) is (50, 20) in points, inside
  // Save's frame (10..90, 10..30), so Save is pressed. A clickCount of 0 counts as a single click
  // and still takes the press route.
  const Case cases[] = {
      {"left click presses", clickOn(ref("Save")), "accessibility"},
      {"right click shows the menu", clickOn(ref("Save"), MouseButton::right), "accessibility"},
      {"right click without a menu action", clickOn(ref("Plain"), MouseButton::right), "synthesized"},
      {"double click", clickOn(ref("Save"), MouseButton::left, 2), "synthesized"},
      {"shift click", clickOn(ref("Save"), MouseButton::left, 1, {Modifier::shift}), "synthesized"},
      {"middle click", clickOn(ref("Save"), MouseButton::middle), "synthesized"},
      {"focus is not a click: a group without press is clicked", clickOn(ref("Panel")), "synthesized"},
      {"a text field without press takes the focus", clickOn(ref("Name")), "accessibility"},
      {"a selectable row is selected", clickOn(ref("Row 3")), "accessibility"},
      {"neither press nor focus", clickOn(ref("Logo")), "synthesized"},
      {"clickCount 0 clicks once", clickOn(ref("Save"), MouseButton::left, 0), "accessibility"},
      {"a point on a button presses it", clickOn(PointTarget{100, 40}), "accessibility"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the no-events check below sees only this case's posting.
    desktop_.clearPostedEvents();
    EXPECT_EQ(click(c.params), c.method) << c.why;
    // An accessibility route must post no input at all; synthesized cases are not counted here.
    if (std::string(c.method) == "accessibility") {
      EXPECT_TRUE(events().empty()) << c.why;
    }
  }
}

// A closed pop-up button whose title is the chosen item, with a hidden menu of three items: two
// rename the combo when pressed, and Dud does nothing. Beside it is a list of two selectable rows,
// with Apple selected.
const char* kChoosingScene = R"({
  "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"main":true}],
  "applications":[{"pid":7,"name":"Form","frontmost":true,"windows":[{"title":"Form",
    "frame":{"x":0,"y":0,"width":800,"height":600},"children":[
    {"id":"combo","role":"AXPopUpButton","title":"Left","actions":["AXPress"],"frame":{"x":10,"y":10,"width":100,"height":20},
     "children":[{"role":"AXMenu","showing":false,"children":[
       {"role":"AXMenuItem","title":"Left","actions":["AXPress"],"onPress":[{"set":"AXTitle","of":"combo","to":"Left"}]},
       {"role":"AXMenuItem","title":"Middle","actions":["AXPress"],"onPress":[{"set":"AXTitle","of":"combo","to":"Middle"}]},
       {"role":"AXMenuItem","title":"Dud","actions":["AXPress"]}]}]},
    {"id":"list","role":"AXList","description":"Fruits","frame":{"x":10,"y":40,"width":100,"height":60},"children":[
      {"id":"apple","role":"AXRow","description":"Apple","attributes":{"AXSelected":true},"settable":["AXSelected"]},
      {"id":"pear","role":"AXRow","description":"Pear","attributes":{"AXSelected":false},"settable":["AXSelected"]}]}]}]}]})";

// The same fixture on the choosing scene, with helpers that ask for an option by name under a
// container ref and read the combo's title back.
class ChoosingTest : public ActionsTest {
 protected:
  ChoosingTest() : ActionsTest(kChoosingScene) {}
  // The option rides on an ordinary click, so choosing goes through methods::click with the
  // container as its target.
  ClickParams choose(const std::string& container, const std::string& option) {
    auto p = clickOn(ref(container));
    p.option = option;
    return p;
  }
  std::string titleOf(const std::string& id) {
    auto v = desktop_.accessibility().copyAttributeValue(desktop_.element(id), A::title);
    return v.ok() ? Ax::string(v.value()).value_or("") : "(unreadable)";
  }
};

// An option is chosen by its container's ref, without opening it, and
// counts only once the container reads it as chosen.
TEST_F(ChoosingTest, AnOptionIsChosenByItsContainersRef) {
  // The cases run in order against one desktop, and each starts from the title the previous one
  // left. So the container's label goes from "Left" to "Middle" and back to "Left".
  struct Case {
    const char* why;
    std::string container, option;
    std::string outcome;  // the method, or the failure
    std::string comboAfter;
  };
  // The second case finds "Left" from "left", so option names match without regard to case. The
  // third presses Dud, which changes no title. The fourth names an absent option, and its failure
  // lists the options found.
  const Case cases[] = {
      {"a closed combo box's option", "Left", "Middle", "accessibility", "Middle"},
      {"by name, case aside", "Middle", "left", "accessibility", "Left"},
      {"an option whose press changes nothing is no choice", "Left", "Dud",
       "timeout: the option \"Dud\" was not chosen: the target does not read it as chosen; click the target to open "
       "its "
       "list, then click the option (not retryable)",
       "Left"},
      {"an option it does not have", "Left", "Right",
       "targetNotFound: no option \"Right\" under the target; it has: Left, Middle, Dud (not retryable)", "Left"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    // failureOf gives "(no failure)" when the call returns normally, and only then is the route
    // itself compared.
    std::string failure = failureOf([&] { outcome = click(choose(c.container, c.option)); });
    EXPECT_EQ(failure == "(no failure)" ? outcome : failure, c.outcome) << c.why;
    EXPECT_EQ(titleOf("combo"), c.comboAfter) << c.why;
    // The combo is labelled by its title, so after a choice the old label points nowhere, and the
    // refs are read again before the next case. Unlike the constructor, this walk includes the
    // windows. The combo is visited before its menu items, so try_emplace gives "Left" to the
    // combo, not to the item of the same name.
    refs_.clear();
    auto reading = methods::walk(context(), 7, std::nullopt, {});
    std::function<void(const std::vector<AxNode>&)> collect = [&](const std::vector<AxNode>& nodes) {
      for (const auto& n : nodes) {
        refs_.try_emplace(n.label.value_or(""), n.ref);
        collect(n.children);
      }
    };
    collect(reading.nodes);
  }
  // A list's option is chosen through its selection.
  EXPECT_EQ(click(choose("Fruits", "Pear")), "accessibility");
  // Pear starts unselected; choosing it must have set its AXSelected, which is read back here.
  auto pear = desktop_.accessibility().copyAttributeValue(desktop_.element("pear"), A::selected);
  EXPECT_TRUE(pear.ok() && std::get<bool>(pear.value()));
  // Options are named under a container, not at a point.
  auto atPoint = clickOn(PointTarget{20, 20});
  atPoint.option = "Middle";
  // A point target carrying an option is refused. Only the start of the message is checked: rfind
  // at position 0 returns 0 only for a prefix.
  EXPECT_EQ(failureOf([&] { click(atPoint); }).rfind("targetNotFound: an option is chosen by the ref", 0), 0u);
}

// Checks effects, not just routes. The row becomes both selected and focused, and Save's press and
// menu actions write "pressed" and "menu" into status. Plain's right click posts three synthesized
// events.
TEST_F(ActionsTest, EffectsAPersonWouldSee) {
  click(clickOn(ref("Row 3")));
  auto selected = desktop_.accessibility().copyAttributeValue(desktop_.element("row"), A::selected);
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(std::get<bool>(selected.value()), true) << "the row a click selects";
  auto focused = desktop_.accessibility().copyAttributeValue(desktop_.element("row"), A::focused);
  EXPECT_TRUE(focused.ok() && std::get<bool>(focused.value())) << "and focuses, as under the pointer";
  click(clickOn(ref("Save")));
  EXPECT_EQ(valueOf("status"), "pressed");
  click(clickOn(ref("Save"), MouseButton::right));
  EXPECT_EQ(valueOf("status"), "menu");
  desktop_.clearPostedEvents();
  click(clickOn(ref("Plain"), MouseButton::right));
  auto e = events();
  // Of the three events the first is not checked here, and the last two are the right button's
  // down and up. The centre of Plain's frame (100, 10, 80x20) is (100 + 40, 10 + 10) = (140, 20).
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].mouseType, MouseEventType::rightDown);
  EXPECT_EQ(e[2].mouseType, MouseEventType::rightUp);
  EXPECT_EQ(e[1].button, platform::MouseButtonNumber::right);
  EXPECT_EQ(e[1].location, (platform::PointF{140, 20})) << "the centre of the element's frame, in points";
}

// Broken and Dying are scripted with different error codes on AXPress. The first makes the click
// warn and fall back to a synthesized click of three events. The second ends the click with
// refStale and posts nothing.
TEST_F(ActionsTest, FailedPressesFallBackOrStop) {
  LogCapture log;
  desktop_.clearPostedEvents();
  EXPECT_EQ(click(clickOn(ref("Broken"))), "synthesized");
  EXPECT_TRUE(log.has("warn AX action AXPress failed with -25205; falling back to synthesis"));
  EXPECT_EQ(events().size(), 3u);

  desktop_.clearPostedEvents();
  EXPECT_EQ(failureOf([&] { click(clickOn(ref("Dying"))); }),
            "refStale: pressing the target element: the element no longer exists \u2014 re-read the screen");
  EXPECT_TRUE(events().empty()) << "nothing is posted after a vanished element";
}

// Each call reports its route, and the warn lines show why the text interface was passed over.
TEST_F(ActionsTest, TypingRoutes) {
  LogCapture log;
  auto type = [&](std::optional<Target> target, std::string text) {
    TypeParams p;
    p.text = std::move(text);
    p.target = std::move(target);
    return std::string(wireName(methods::type(context(), p, never_).method));
  };
  // Name is empty, so setting its value loses nothing, and accessibility is used.
  EXPECT_EQ(type(ref("Name"), "Ada"), "accessibility");
  EXPECT_EQ(valueOf("empty"), "Ada");

  desktop_.clearPostedEvents();
  // City holds "hello", 5 characters, which writing AXValue would replace. So the text is typed as
  // keys after the existing value, giving "helloX".
  EXPECT_EQ(type(ref("City"), "X"), "synthesized");
  EXPECT_TRUE(log.has("warn AXValue would overwrite 5 existing characters; typing with keys"));
  auto e = events();
  ASSERT_EQ(e.size(), 2u) << "the field took the focus through accessibility: no click, only the keys";
  EXPECT_EQ(e[0].kind, InputEvent::Kind::keyboard);
  EXPECT_EQ(valueOf("five"), "helloX") << "the typed text arrived after the existing value";

  // The text interface answers success and changes nothing: the keys type
  // the text, once, even where the field already holds the same words.
  EXPECT_EQ(type(ref("Notes"), "the quick brown fox"), "synthesized");
  // Notes ignores AXSelectedText writes, so that route is found not to have taken. AXValue is then
  // refused for overwriting its 25 characters, "the quick brown fox jumps", and the keys append
  // the text once.
  EXPECT_TRUE(
      log.has("warn AXSelectedText reported success but the field does not show the text; trying the next route"));
  EXPECT_TRUE(log.has("warn AXValue would overwrite 25 existing characters; typing with keys"));
  EXPECT_EQ(valueOf("stubborn"), "the quick brown fox jumpsthe quick brown fox");

  desktop_.clearPostedEvents();
  // An empty text still focuses Logo by a synthesized click, since Logo has no settable AXFocused,
  // and types nothing.
  EXPECT_EQ(type(ref("Logo"), ""), "synthesized");
  EXPECT_EQ(events().size(), 3u) << "an empty text: only the focusing click";
}

// First a click gives Name the focus through accessibility, and untargeted typing then writes into
// the focused field. Once the field no longer has the focus, the same text goes out as keys only.
TEST_F(ActionsTest, TypingWithoutATargetUsesTheFocusedElement) {
  click(clickOn(ref("Name")));  // focus the empty field
  TypeParams p;
  p.text = "Grace";
  EXPECT_EQ(methods::type(context(), p, never_).method, DispatchMethod::accessibility);
  EXPECT_EQ(valueOf("empty"), "Grace");
  desktop_.setAttribute("empty", A::focused, false);
  desktop_.clearPostedEvents();
  EXPECT_EQ(methods::type(context(), p, never_).method, DispatchMethod::synthesized);
  for (const auto& ev : events()) EXPECT_EQ(ev.kind, InputEvent::Kind::keyboard) << "no click without a target";
}

// Fields as typing meets them: one with the focus, its caret at the start,
// that selects all its text when given the focus (a GTK entry); one without
// the focus; one that keeps three characters; a text area; a one-line
// field whose Return confirms.
const char* kTypingScene = R"({
  "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":1,"main":true}],
  "applications":[
    {"pid":7,"name":"Form","frontmost":true,"windows":[{"title":"Form","frame":{"x":0,"y":0,"width":1000,"height":800},"children":[
      {"id":"caret","role":"AXTextField","description":"Caret","value":"abc","focused":true,"focusSelectsAll":true,
       "attributes":{"AXSelectedTextRange":{"range":[0,0]}},"settable":["AXValue","AXSelectedText","AXFocused"],
       "frame":{"x":10,"y":10,"width":200,"height":20}},
      {"id":"other","role":"AXTextField","description":"Other","value":"abc","focused":false,"focusSelectsAll":true,
       "settable":["AXValue","AXSelectedText","AXFocused"],"frame":{"x":10,"y":40,"width":200,"height":20}},
      {"id":"short","role":"AXTextField","description":"Short","value":"","maxLength":3,
       "settable":["AXValue","AXSelectedText","AXFocused"],"frame":{"x":10,"y":70,"width":200,"height":20}},
      {"id":"keyed","role":"AXTextField","description":"Keyed","value":"hi","maxLength":5,
       "settable":["AXValue","AXFocused"],"frame":{"x":10,"y":100,"width":200,"height":20}},
      {"id":"area","role":"AXTextArea","description":"Area","value":"","settable":["AXValue","AXSelectedText","AXFocused"],
       "frame":{"x":10,"y":130,"width":200,"height":60}},
      {"id":"line","role":"AXTextField","description":"Line","value":"","settable":["AXValue","AXSelectedText","AXFocused"],
       "onConfirm":[{"set":"AXValue","of":"status","to":"confirmed"}],"frame":{"x":10,"y":200,"width":200,"height":20}},
      {"id":"stays","role":"AXTextField","description":"Stays","value":"","insertionKeepsCaret":true,
       "settable":["AXValue","AXSelectedText","AXFocused"],"frame":{"x":10,"y":230,"width":200,"height":20}},
      {"id":"status","role":"AXStaticText","value":"idle","frame":{"x":10,"y":700,"width":200,"height":20}}]}]}]})";

// Typing fixture. type returns the route and failureOfTyping the failure text. selectionOf reads
// AXSelectedTextRange, giving {-1, -1} when it cannot be read. focused treats a failed read as
// false.
class TypingTest : public ActionsTest {
 protected:
  explicit TypingTest(const char* scene = kTypingScene) : ActionsTest(scene) {}
  std::string type(std::optional<Target> target, std::string text) {
    TypeParams p;
    p.text = std::move(text);
    p.target = std::move(target);
    return std::string(wireName(methods::type(context(), p, never_).method));
  }
  std::string failureOfTyping(std::optional<Target> target, std::string text) {
    return failureOf([&] { type(std::move(target), std::move(text)); });
  }
  platform::AxRange selectionOf(const std::string& id) {
    auto v = desktop_.accessibility().copyAttributeValue(desktop_.element(id), A::selectedTextRange);
    const auto* r = v.ok() ? std::get_if<platform::AxRange>(&v.value()) : nullptr;
    return r ? *r : platform::AxRange{-1, -1};
  }
  bool focused(const std::string& id) {
    auto v = desktop_.accessibility().copyAttributeValue(desktop_.element(id), A::focused);
    return v.ok() && std::get<bool>(v.value());
  }
};

// "<" goes in at the caret (0, 0), giving "<abc" with the caret at (1, 0). Setting the selection
// to location 2, length 1 covers "b" in "<abc", so "X" replaces it: "<aXc", with the caret after X
// at 3. "Y" goes in there, giving "<aXYc". No events are posted across all three.
TEST_F(TypingTest, TextWithoutATargetGoesInAtTheCaretOfTheFocusedField) {
  // Giving the field the focus again would select all of it (as a GTK
  // entry does), and the text would replace it.
  EXPECT_EQ(type(std::nullopt, "<"), "accessibility");
  EXPECT_EQ(valueOf("caret"), "<abc");
  EXPECT_EQ(selectionOf("caret"), (platform::AxRange{1, 0}));
  // A selection the user or the agent made is what the text replaces.
  desktop_.setAttribute("caret", A::selectedTextRange, platform::AxRange{2, 1});
  EXPECT_EQ(type(std::nullopt, "X"), "accessibility");
  EXPECT_EQ(valueOf("caret"), "<aXc");
  // Typing by ref into the field that has the focus leaves it as it is too.
  EXPECT_EQ(type(ref("Caret"), "Y"), "accessibility");
  EXPECT_EQ(valueOf("caret"), "<aXYc");
  EXPECT_TRUE(events().empty());
}

// Other holds "abc" and selects all of it on focus, but typing "X" by ref must not replace it. The
// result is "abcX" with the caret at 4, length 0. The focus moves from Caret to Other, and Caret's
// value is left untouched.
TEST_F(TypingTest, ATargetWithoutTheFocusGetsTheTextAfterWhatItHolds) {
  // As a click into the field would: the focus, and the caret where the
  // click leaves it, never the field's whole text selected and replaced.
  EXPECT_EQ(type(ref("Other"), "X"), "accessibility");
  EXPECT_EQ(valueOf("other"), "abcX");
  EXPECT_EQ(selectionOf("other"), (platform::AxRange{4, 0}));
  EXPECT_TRUE(focused("other"));
  EXPECT_FALSE(focused("caret"));
  EXPECT_EQ(valueOf("caret"), "abc");
}

// Stays leaves its caret where it was when text is inserted. After "ab" the caret is expected at
// (2, 0), so the next untargeted "c" lands after it, giving "abc" and not "cab".
TEST_F(TypingTest, TheCaretEndsAfterInsertedTextAsKeysWouldLeaveIt) {
  // The application leaves the caret before what its text interface
  // inserted; the next text would go in front of it.
  EXPECT_EQ(type(ref("Stays"), "ab"), "accessibility");
  EXPECT_EQ(selectionOf("stays"), (platform::AxRange{2, 0}));
  EXPECT_EQ(type(std::nullopt, "c"), "accessibility");
  EXPECT_EQ(valueOf("stays"), "abc");
}

// Short keeps at most 3 characters, so of "Ada Lovelace" (12) only "Ada" arrives, and the action
// fails with what the field shows. Keyed holds "hi", keeps at most 5 and has no settable
// AXSelectedText. Writing AXValue would overwrite "hi", so "there!" goes as keys and stops at
// "hithe", 5 characters.
TEST_F(TypingTest, AFieldShowingPartOfTheTextFailsTheActionAndIsNotTypedAgain) {
  // Through the text interface: three of the characters arrived. Keys would
  // type them a second time.
  EXPECT_EQ(failureOfTyping(ref("Short"), "Ada Lovelace"),
            "timeout: the field did not show the 12 characters typed through the accessibility interface as typed: "
            "it shows \"Ada\" \u2014 read it before typing again (not retryable)");
  EXPECT_EQ(valueOf("short"), "Ada");
  EXPECT_TRUE(events().empty()) << "no keys after part of the text arrived";
  // As keys: the field takes three of the six.
  EXPECT_EQ(
      failureOfTyping(ref("Keyed"), "there!"),
      "timeout: the field did not show the 6 characters typed as keys as typed: it shows \"hithe\" \u2014 read it "
      "before typing again (not retryable)");
  EXPECT_EQ(valueOf("keyed"), "hithe");
}

// Line is a one-line field whose onConfirm writes "confirmed" into status. A line feed there is
// sent as the Return key, with no unicode text, rather than inserted. So "a\nb" ends as "ab",
// confirms the field, and the route becomes synthesized.
TEST_F(TypingTest, LineFeedsAndTabsInAFieldOfOneLineAreItsKeys) {
  desktop_.setAttribute("caret", A::focused, false);
  desktop_.setAttribute("line", A::focused, true);
  EXPECT_EQ(type(std::nullopt, "a\nb"), "synthesized") << "Return is a key";
  EXPECT_EQ(valueOf("line"), "ab") << "no line feed in a field of one line";
  EXPECT_EQ(valueOf("status"), "confirmed") << "Return confirmed the field";
  auto keys = events();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, platform::Key::returnKey);
  EXPECT_TRUE(keys[0].unicode.empty());

  desktop_.clearPostedEvents();
  // In "c\r\nd\te", CR LF collapses into a single Return and the tab becomes the Tab key. That
  // makes four events, with Return first and Tab third.
  EXPECT_EQ(type(std::nullopt, "c\r\nd\te"), "synthesized");
  EXPECT_EQ(valueOf("line"), "abcde");
  keys = events();
  ASSERT_EQ(keys.size(), 4u) << "CR LF is one Return";
  EXPECT_EQ(keys[0].key, platform::Key::returnKey);
  EXPECT_EQ(keys[2].key, platform::Key::tab);

  // A text area takes them as text, through accessibility.
  desktop_.clearPostedEvents();
  // A text area keeps line feeds and tabs as characters, so the whole text goes through
  // accessibility and no events are posted.
  EXPECT_EQ(type(ref("Area"), "a\nb\tc"), "accessibility");
  EXPECT_EQ(valueOf("area"), "a\nb\tc");
  EXPECT_TRUE(events().empty());
}

// A browser's page: the application hands keys to the page a while after
// they are posted, and its text interface changes nothing.
const char* kLaggingScene = R"({
  "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":1,"main":true}],
  "applications":[
    {"pid":7,"name":"Browser","frontmost":true,"inputDelayMs":150,"windows":[{"title":"Page","frame":{"x":0,"y":0,"width":1000,"height":800},"children":[
      {"id":"name","role":"AXTextField","description":"Name","value":"","focused":true,
       "settable":["AXValue","AXSelectedText","AXFocused"],"ignoredWrites":["AXValue","AXSelectedText"],
       "frame":{"x":10,"y":10,"width":200,"height":20}}]}]}]})";

// Typing fixture on the lagging browser scene.
class LaggingTest : public TypingTest {
 protected:
  LaggingTest() : TypingTest(kLaggingScene) {}
};

// Name ignores AXValue and AXSelectedText writes, so the text falls through to keys. The
// application delivers keys 150 ms after they are posted. The answer comes only once the field
// shows all of "Ada Lovelace", so at least 150 ms pass.
TEST_F(LaggingTest, KeysAreAnsweredOnceTheFieldShowsThem) {
  LogCapture log;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(type(std::nullopt, "Ada Lovelace"), "synthesized");
  EXPECT_EQ(valueOf("name"), "Ada Lovelace") << "the whole text, at the answer";
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_TRUE(log.has("warn AXValue reported success but the field does not show the text; trying the next route"));
}

// Zoom starts at 5, and two AXIncrement ticks make 7. Scrolling down by 3 runs AXDecrement, which
// succeeds once and then fails. The log records 1 of 3 ticks, and the route turns to wheel events.
TEST_F(ActionsTest, ScrollTicksWithPartialFallback) {
  LogCapture log;
  ScrollParams up{ref("Zoom"), ScrollDirection::up, 2};
  EXPECT_EQ(methods::scroll(context(), up, never_).method, DispatchMethod::accessibility);
  EXPECT_EQ(valueOf("slider"), "7");
  desktop_.clearPostedEvents();
  ScrollParams down{ref("Zoom"), ScrollDirection::down, 3};
  EXPECT_EQ(methods::scroll(context(), down, never_).method, DispatchMethod::synthesized);
  EXPECT_TRUE(log.has("warn AX AXDecrement completed 1/3 ticks; falling back to synthesis"));
  int wheels = 0;
  for (const auto& ev : events()) wheels += ev.kind == InputEvent::Kind::scrollWheel;
  EXPECT_EQ(wheels, 3) << "the full requested amount is synthesized";
}

// Points are given in physical pixels, and both lie beyond the displays. The message echoes them
// as given, 1e308 in exponent form.
TEST_F(ActionsTest, PointsOffEveryDisplay) {
  struct Case {
    double x, y;
    const char* text;
  };
  for (const Case& c : {Case{7000.0, 2500.0, "7000.0, 2500.0"}, Case{1e308, -1e308, "1e+308, -1e+308"}}) {
    EXPECT_EQ(failureOf([&] {
                click(clickOn(PointTarget{c.x, c.y}));
              }),
              std::string("targetNotFound: point (") + c.text + ") in physical pixels is not on any display");
  }
  EXPECT_TRUE(events().empty());
}

// Click and scroll at a point where no application has a window fail, because no target
// application can be found. Type falls back to the frontmost application. Drag, from that point to
// Save, and mouseMove succeed. With no frontmost application, key and mouseMove fail as well.
TEST_F(ActionsTest, GatesAndTheirFallbacks) {
  // (1700, 50) physical is on the second display where nothing is.
  EXPECT_EQ(failureOf([&] {
              click(clickOn(PointTarget{3300, 1000}));
            }),
            "targetNotFound: could not determine which application 'click' would act on");
  EXPECT_EQ(failureOf([&] {
              methods::scroll(context(), ScrollParams{PointTarget{3300, 1000}, ScrollDirection::up, 1}, never_);
            }),
            "targetNotFound: could not determine which application 'scroll' would act on");
  TypeParams type;
  type.text = "x";
  type.target = PointTarget{3300, 1000};
  EXPECT_EQ(failureOf([&] { methods::type(context(), type, never_); }), "(no failure)")
      << "type falls back to the frontmost";
  DragParams drag;
  drag.from = PointTarget{3300, 1000};
  drag.to = ref("Save");
  drag.durationMs = 0;
  EXPECT_EQ(failureOf([&] { methods::drag(context(), drag, never_); }), "(no failure)");
  MouseMoveParams move;
  move.target = PointTarget{3300, 1000};
  move.settleMs = 0;
  EXPECT_EQ(failureOf([&] { methods::mouseMove(context(), move, never_); }), "(no failure)");

  desktop_.setFrontmost(std::nullopt);
  EXPECT_EQ(failureOf([&] {
              methods::key(context(), KeyParams{"cmd+s", std::nullopt}, never_);
            }),
            "targetNotFound: could not determine which application 'key' would act on");
  EXPECT_EQ(failureOf([&] { methods::mouseMove(context(), move, never_); }),
            "targetNotFound: could not determine which application 'mouseMove' would act on");
}

// With the accessibility permission withdrawn, each of the six actions fails with the same message
// before posting anything. cursorPosition still answers, converting the pointer's points to
// physical pixels by the scale of the display under it. For example, (100, 100) on the main
// display at scale 2 becomes (200, 200).
TEST_F(ActionsTest, PermissionComesFirstButTheCursorAlwaysAnswers) {
  desktop_.setAccessibilityTrusted(false);
  const std::string denied =
      "accessibilityNotTrusted: Accessibility permission has not been granted to the computer-use helper";
  EXPECT_EQ(failureOf([&] { click(clickOn(ref("Save"))); }), denied);
  EXPECT_EQ(failureOf([&] { methods::key(context(), KeyParams{"a", std::nullopt}, never_); }), denied);
  EXPECT_EQ(failureOf([&] {
              methods::scroll(context(), ScrollParams{ref("Zoom"), ScrollDirection::up, 1}, never_);
            }),
            denied);
  EXPECT_EQ(failureOf([&] { methods::type(context(), TypeParams{"a", std::nullopt}, never_); }), denied);
  EXPECT_EQ(failureOf([&] {
              methods::drag(context(), DragParams{ref("Save"), ref("Save"), {}, {}, {}}, never_);
            }),
            denied);
  EXPECT_EQ(failureOf([&] { methods::mouseMove(context(), MouseMoveParams{ref("Save"), {}}, never_); }), denied);
  EXPECT_TRUE(events().empty());
  desktop_.setPointer({100, 100});
  auto c = methods::cursorPosition(context(), {}, {});
  EXPECT_EQ(c.x, 200) << "scale 2 on the main display";
  EXPECT_EQ(c.y, 200);
  desktop_.setPointer({1500, 100});
  c = methods::cursorPosition(context(), {}, {});
  EXPECT_EQ(c.x, 1500) << "scale 1 on the second display";
}

// Hidden has no frame. Pressing it works, but a double click or a mouse move needs a position and
// is refused, with no events posted.
TEST_F(ActionsTest, ATargetWithoutAFrameIsRefusedBySynthesis) {
  EXPECT_EQ(click(clickOn(ref("Hidden"))), "accessibility") << "pressing needs no position";
  EXPECT_EQ(failureOf([&] { click(clickOn(ref("Hidden"), MouseButton::left, 2)); }),
            "targetNotFound: the target has no on-screen position, so it cannot receive a synthesized event");
  EXPECT_EQ(failureOf([&] {
              methods::mouseMove(context(), MouseMoveParams{ref("Hidden"), {}}, never_);
            }),
            "targetNotFound: the target has no on-screen position, so it cannot receive a synthesized event");
  EXPECT_TRUE(events().empty());
}

// Types 1,048,576 characters as keys into Logo on a background thread and waits until at least six
// events are posted, so typing is under way. It then cancels. The call must end with the cancelled
// failure long before the text is done, having posted fewer than 1000 events.
TEST_F(ActionsTest, LongTypingIsCancellable) {
  Cancellation& cancellation = context().cancellation;
  auto token = cancellation.token();
  TypeParams p;
  p.text = std::string(1u << 20, 'a');  // 1 MB: minutes of typing
  p.target = ref("Logo");               // no accessibility route: synthesized
  // The lambda captures p and token by reference; typing.get() below waits for the task before
  // they go out of scope.
  auto typing = std::async(std::launch::async, [&] { return failureOf([&] { methods::type(context(), p, token); }); });
  while (events().size() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancellation.cancel();
  EXPECT_EQ(typing.get(), "cancelled: the action was cancelled");
  EXPECT_LT(events().size(), 1000u);
}

// Clicking Save draws a caption naming the element and its application, a ring around the element,
// and the pointer. A key with no focused element names only the application.
TEST_F(ActionsTest, TheOverlayNamesTheActionTheElementAndTheApplication) {
  click(clickOn(ref("Save")));
  auto o = overlayAfter(1);
  EXPECT_EQ(o.marks.caption, "Clicking Save \u2014 Editor");
  ASSERT_TRUE(o.marks.ring);
  // The main display (1440x900 points) is the first screen; the union of the
  // two screens is 3360 wide and 1080 high with its bottom at -180.
  EXPECT_EQ(o.panelFrame, (platform::PointRect{0, -180, 3360, 1080}));
  // Save's frame (10, 10, 80x20) grown by 3 points: left 7, bottom 900-30+180-3.
  EXPECT_EQ(*o.marks.ring, (platform::PointRect{7, 1047, 86, 26}));
  // Save's centre in points is (50, 20). In the panel's bottom-up frame, y is 900 - 20 + 180 =
  // 1060.
  EXPECT_EQ(o.marks.pointer, (platform::PointF{50, 1060}));
  EXPECT_TRUE(o.visible);
  EXPECT_EQ(o.level, 2147483630);

  methods::key(context(), KeyParams{"tab", std::nullopt}, never_);
  o = overlayAfter(2);
  EXPECT_EQ(o.marks.caption, "Pressing tab in Editor") << "no focused element: the frontmost application";
}

// A palette window of the same application lies over part of the
// document: synthesized input aimed at what it covers would act on the
// palette, so it is refused; what it does not cover is clicked.
const char* kCoveredScene = R"({
  "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":1,"main":true}],
  "applications":[
    {"pid":7,"name":"Editor","frontmost":true,"windows":[
      {"title":"Palette","frame":{"x":250,"y":0,"width":200,"height":100},"children":[
        {"id":"ok","role":"AXButton","title":"OK","actions":["AXPress"],"frame":{"x":260,"y":5,"width":180,"height":40}}]},
      {"title":"Doc","frame":{"x":0,"y":0,"width":1000,"height":800},"children":[
        {"id":"image","role":"AXImage","description":"Logo","frame":{"x":300,"y":10,"width":80,"height":20}},
        {"id":"free","role":"AXImage","description":"Free","frame":{"x":10,"y":10,"width":80,"height":20}},
        {"id":"list","role":"AXList","description":"Items","frame":{"x":10,"y":200,"width":300,"height":300},"children":[
          {"id":"item","role":"AXStaticText","value":"inside","frame":{"x":20,"y":210,"width":280,"height":20}}]}]}]}]})";

// Fixture on the covered scene; Palette is listed before Doc, so it lies over it.
class CoveredTest : public ActionsTest {
 protected:
  CoveredTest() : ActionsTest(kCoveredScene) {}
};

// Logo (300..380, 10..30) lies under OK (260..440, 5..45) in the palette. So a click, a double
// click and a scroll on it are all refused, with nothing posted. Free (10..90) is outside the
// palette and is clicked. Items is double-clicked at its point, where what lies belongs to the
// list, so it does not count as covered.
TEST_F(CoveredTest, SynthesizedInputIsRefusedWhereAnotherElementCoversTheTarget) {
  desktop_.clearPostedEvents();
  EXPECT_EQ(failureOf([&] { click(clickOn(ref("Logo"))); }),
            "targetNotFound: the target is covered by button 'OK' in window 'Palette', so a synthesized event would "
            "reach that instead (not retryable)");
  // Only the first 40 characters are compared, the start of the covered refusal.
  EXPECT_EQ(failureOf([&] { click(clickOn(ref("Logo"), MouseButton::left, 2)); }).substr(0, 40),
            "targetNotFound: the target is covered by");
  ScrollParams scroll;
  scroll.target = ref("Logo");
  scroll.direction = ScrollDirection::down;
  scroll.amount = 1;
  EXPECT_EQ(failureOf([&] { methods::scroll(context(), scroll, never_); }).substr(0, 40),
            "targetNotFound: the target is covered by");
  EXPECT_TRUE(events().empty()) << "nothing reached the palette";

  EXPECT_EQ(click(clickOn(ref("Free"))), "synthesized") << "an uncovered element is clicked";
  EXPECT_EQ(click(clickOn(ref("Items"), MouseButton::left, 2)), "synthesized")
      << "what lies at a container's point is inside it";
  EXPECT_FALSE(events().empty());
}

// What a person checks before pointing at something: it is enabled, some
// of it shows, and the pointer goes to the middle of what shows.
const char* kSightScene = R"({
  "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":1,"main":true}],
  "applications":[
    {"pid":7,"name":"Editor","frontmost":true,"windows":[
      {"title":"Doc","frame":{"x":0,"y":0,"width":1000,"height":800},"children":[
        {"id":"grey","role":"AXImage","description":"Greyed","enabled":false,"frame":{"x":10,"y":10,"width":80,"height":20}},
        {"id":"area","role":"AXScrollArea","description":"Scroller","frame":{"x":10,"y":100,"width":300,"height":200},"children":[
          {"id":"near","role":"AXImage","description":"Near","frame":{"x":20,"y":110,"width":100,"height":20}},
          {"id":"far","role":"AXImage","description":"Far","frame":{"x":20,"y":600,"width":100,"height":20}}]},
        {"id":"tall","role":"AXImage","description":"Tall","frame":{"x":400,"y":100,"width":300,"height":2000}}]}]}]})";

// Fixture on the sight scene.
class SightTest : public ActionsTest {
 protected:
  SightTest() : ActionsTest(kSightScene) {}
};

// Greyed is disabled. Far (y 600..620) lies outside the scroll area that holds it (y 100..300), so
// none of it shows. Near shows whole, and its centre is (20 + 50, 110 + 10) = (70, 120). Tall
// (400, 100, 300x2000) is clipped by the window (0, 0, 1000x800) to 400..700 by 100..800, whose
// middle is (550, 450).
TEST_F(SightTest, PointerEventsGoWhereTheTargetShowsOrNowhere) {
  struct Case {
    const char* label;
    const char* refusal;  // the start of the failure; nullptr: clicked
    platform::PointF at;  // where the click went
  };
  const Case cases[] = {
      {"Greyed", "targetNotFound: the target is disabled", {}},
      {"Far", "targetNotFound: no part of the target is visible", {}},
      {"Near", nullptr, {70, 120}},
      {"Tall", nullptr, {550, 450}},  // the middle of the part inside the window
  };
  for (const auto& c : cases) {
    desktop_.clearPostedEvents();
    if (c.refusal) {
      // Compares only the start of the failure with the expected refusal, since the messages go on
      // with details.
      EXPECT_EQ(failureOf([&] { click(clickOn(ref(c.label))); }).substr(0, std::string(c.refusal).size()), c.refusal)
          << c.label;
      EXPECT_TRUE(events().empty()) << c.label << ": nothing was posted";
      continue;
    }
    EXPECT_EQ(click(clickOn(ref(c.label))), "synthesized") << c.label;
    auto posted = events();
    ASSERT_FALSE(posted.empty()) << c.label;
    // The last posted event is a mouse event at the click point.
    EXPECT_EQ(posted.back().kind, InputEvent::Kind::mouse) << c.label;
    EXPECT_EQ(posted.back().location, c.at) << c.label;
  }
}

}  // namespace
}  // namespace tessel
