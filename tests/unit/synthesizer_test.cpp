/*
 * Tests the synthesizer that turns typing, keys, scrolls, clicks, drags and pointer moves into
 * input events posted to a simulated desktop's window server. The fixture reads the posted events
 * back and renders each one as a short string, so a whole sequence compares as one vector.
 * failEvent makes a chosen event creation fail, by index from 0. Cancellation tokens stop long
 * sequences. Tests clear the posted events between calls so each trace holds one call's events.
 */
#include "core/synthesizer.h"

#include "core/keyboard.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

using platform::InputEvent;
using platform::MouseEventType;
using platform::PointF;
using testing::failureOf;

// Short names for the trace; a value outside the switch prints as "?".
const char* mouseTypeName(MouseEventType type) {
  switch (type) {
    case MouseEventType::moved:
      return "move";
    case MouseEventType::leftDown:
      return "ldown";
    case MouseEventType::leftUp:
      return "lup";
    case MouseEventType::rightDown:
      return "rdown";
    case MouseEventType::rightUp:
      return "rup";
    case MouseEventType::leftDragged:
      return "ldrag";
    case MouseEventType::rightDragged:
      return "rdrag";
    case MouseEventType::otherDown:
      return "odown";
    case MouseEventType::otherUp:
      return "oup";
    case MouseEventType::otherDragged:
      return "odrag";
  }
  return "?";
}

class Synth : public ::testing::Test {
 protected:
  Synth() : desktop_(sim::parseScene(R"({"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1000,"height":800}}]})")) {}
  platform::WindowServer& ws() { return desktop_.windowServer(); }
  std::vector<InputEvent> events() {
    std::vector<InputEvent> out;
    for (auto& p : desktop_.postedEvents()) out.push_back(p.event);
    return out;
  }
  // A compact description: "down none 'abc'" / "up return" / "move 1,2" / "ldown 1,2 #1" / "wheel -3,0" ...
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string t;
      if (e.kind == InputEvent::Kind::keyboard) {
        t = std::string(e.keyDown ? "down " : "up ") + std::string(Keyboard::name(e.key));
        if (!e.unicode.empty()) t += " " + std::to_string(e.unicode.size()) + "u";
        if (e.modifiers) t += " f" + std::to_string(e.modifiers);
      } else if (e.kind == InputEvent::Kind::scrollWheel) {
        t = "wheel " + std::to_string(e.verticalLines) + "," + std::to_string(e.horizontalLines);
      } else {
        t = std::string(mouseTypeName(e.mouseType)) + " b" + std::to_string(static_cast<int>(e.button)) + " " +
            std::to_string(static_cast<int>(e.location.x)) + "," + std::to_string(static_cast<int>(e.location.y));
        if (e.clickState) t += " #" + std::to_string(e.clickState);
        if (e.modifiers) t += " f" + std::to_string(e.modifiers);
      }
      out.push_back(t);
    }
    return out;
  }
  sim::SimDesktop desktop_;
  // Default-constructed and never cancelled by any test here.
  Cancellation::Token never_;
};

using Trace = std::vector<std::string>;

// 40 units split 16 + 16 + 8, each chunk one key down and up carrying text. CR LF is one Return,
// LF CR and CR CR are two, a tab is the Tab key, a leading line break emits no empty chunk, and
// empty input posts nothing.
TEST_F(Synth, TypingChunksSixteenUnitsAndPressesReturnForLineBreaks) {
  Synthesizer::type(ws(), std::string(40, 'x'), never_);
  EXPECT_EQ(trace(),
            (Trace{"down none 16u", "up none 16u", "down none 16u", "up none 16u", "down none 8u", "up none 8u"}));
  desktop_.clearPostedEvents();
  Synthesizer::type(ws(), "a\r\n", never_);
  EXPECT_EQ(trace(), (Trace{"down none 1u", "up none 1u", "down return", "up return"})) << "CR LF is one line feed";
  desktop_.clearPostedEvents();
  Synthesizer::type(ws(), "a\n\rb\r\r", never_);
  EXPECT_EQ(trace(), (Trace{"down none 1u", "up none 1u", "down return", "up return", "down return", "up return",
                            "down none 1u", "up none 1u", "down return", "up return", "down return", "up return"}))
      << "LF CR is two, as are two CRs";
  desktop_.clearPostedEvents();
  Synthesizer::type(ws(), "a\tb", never_);
  EXPECT_EQ(trace(), (Trace{"down none 1u", "up none 1u", "down tab", "up tab", "down none 1u", "up none 1u"}))
      << "a tab is the Tab key";
  desktop_.clearPostedEvents();
  Synthesizer::type(ws(), "\nb", never_);
  EXPECT_EQ(trace(), (Trace{"down return", "up return", "down none 1u", "up none 1u"})) << "no empty chunk first";
  desktop_.clearPostedEvents();
  Synthesizer::type(ws(), "", never_);
  EXPECT_TRUE(trace().empty());
}

// 15 units plus a two-unit surrogate pair would be 17, over 16. So the whole pair moves into the
// second chunk with the y: 15u, then 3u.
TEST_F(Synth, ASurrogatePairIsNeverSplitAcrossChunks) {
  Synthesizer::type(ws(), std::string(15, 'x') + "\xF0\x9F\x98\x80" + "y", never_);
  EXPECT_EQ(trace(), (Trace{"down none 15u", "up none 15u", "down none 3u", "up none 3u"}));
  auto e = events();
  EXPECT_EQ(e[2].unicode, (std::u16string{0xD83D, 0xDE00, u'y'}));
}

TEST_F(Synth, KeysCarryTheirModifiersAsFlagsOnly) {
  // The expected f9 is meta | shift, set as flags on the key's own two events; no separate
  // modifier key presses are posted.
  Synthesizer::key(ws(), platform::Key::t, platform::ModifierKeys::meta | platform::ModifierKeys::shift, never_);
  EXPECT_EQ(trace(), (Trace{"down t f9", "up t f9"}));
}

TEST_F(Synth, ScrollTicks) {
  struct Case {
    double amount;
    ScrollDirection direction;
    int ticks;
    std::string wheel;
  };
  // From the table, ticks are the magnitude rounded up with a minimum of one: 0 and ±0.4 give 1,
  // 2.5 and −3 give 3. Each tick is 3 lines, positive for up and left and negative for down and
  // right.
  const Case cases[] = {
      {0, ScrollDirection::up, 1, "wheel 3,0"},      {0.4, ScrollDirection::down, 1, "wheel -3,0"},
      {-0.4, ScrollDirection::left, 1, "wheel 0,3"}, {2.5, ScrollDirection::right, 3, "wheel 0,-3"},
      {-3, ScrollDirection::down, 3, "wheel -3,0"},
  };
  for (const auto& c : cases) {
    desktop_.clearPostedEvents();
    Synthesizer::scroll(ws(), PointF{10, 20}, c.direction, c.amount, never_);
    // Every scroll first moves the pointer to the point, and the last wheel event carries that
    // location too.
    Trace expected{"move b0 10,20"};
    for (int i = 0; i < c.ticks; ++i) expected.push_back(c.wheel);
    EXPECT_EQ(trace(), expected) << c.amount;
    EXPECT_EQ(events().back().location, (PointF{10, 20}));
  }
}

TEST_F(Synth, ClicksCountTheirClickStates) {
  // One move, then a down and up pair per click with click states 1, 2 and 3; shift appears as f1
  // on every event. Right and middle clicks use buttons 1 and 2 with the right and other event
  // types.
  Synthesizer::click(ws(), PointF{5, 6}, MouseButton::left, platform::ModifierKeys::shift, 3, never_);
  EXPECT_EQ(trace(), (Trace{"move b0 5,6 f1", "ldown b0 5,6 #1 f1", "lup b0 5,6 #1 f1", "ldown b0 5,6 #2 f1",
                            "lup b0 5,6 #2 f1", "ldown b0 5,6 #3 f1", "lup b0 5,6 #3 f1"}));
  desktop_.clearPostedEvents();
  Synthesizer::click(ws(), PointF{5, 6}, MouseButton::right, 0, 1, never_);
  EXPECT_EQ(trace(), (Trace{"move b1 5,6", "rdown b1 5,6 #1", "rup b1 5,6 #1"}));
  desktop_.clearPostedEvents();
  Synthesizer::click(ws(), PointF{5, 6}, MouseButton::middle, 0, 1, never_);
  EXPECT_EQ(trace(), (Trace{"move b2 5,6", "odown b2 5,6 #1", "oup b2 5,6 #1"}));
}

TEST_F(Synth, EventsArePacedByEightMilliseconds) {
  // Two clicks make five events: a move and two down/up pairs. Every gap must be at least kPacing,
  // and all events share the first event's source.
  Synthesizer::click(ws(), PointF{5, 6}, MouseButton::left, 0, 2, never_);
  auto posted = desktop_.postedEvents();
  ASSERT_EQ(posted.size(), 5u);
  for (std::size_t i = 1; i < posted.size(); ++i) {
    EXPECT_GE(posted[i].at - posted[i - 1].at, Synthesizer::kPacing) << i;
    EXPECT_EQ(posted[i].source, posted[0].source) << "one source per sequence";
  }
}

TEST_F(Synth, DragStepsFromTheDuration) {
  // From the table, steps are ms / 8 rounded down and kept within 8..120, and no duration acts as
  // 250. So 100 gives 12, 71 gives 8, 0 and −5 give 8, and 5000 gives 120.
  const std::pair<std::optional<std::int64_t>, int> cases[] = {{std::nullopt, 31}, {250, 31},   {100, 12}, {71, 8},
                                                               {960, 120},         {5000, 120}, {0, 8},    {-5, 8}};
  for (const auto& [ms, steps] : cases) EXPECT_EQ(Synthesizer::dragSteps(ms), steps) << ms.value_or(-1);
}

TEST_F(Synth, ADragMovesPressesStepsAndReleases) {
  // 71 ms gives 8 steps of (10, 5) from the origin. The eighth lands on 80,40, and one more drag
  // at the end point precedes the release.
  Synthesizer::drag(ws(), PointF{0, 0}, PointF{80, 40}, MouseButton::left, 0, 71, never_);
  Trace expected{"move b0 0,0", "ldown b0 0,0"};
  for (int i = 1; i <= 8; ++i) expected.push_back("ldrag b0 " + std::to_string(10 * i) + "," + std::to_string(5 * i));
  expected.push_back("ldrag b0 80,40");
  expected.push_back("lup b0 80,40");
  EXPECT_EQ(trace(), expected);
}

TEST_F(Synth, AFailedDragReleasesTheButtonBeforeReporting) {
  // Creations 0..3 are the move, the press and two drags. Index 4 fails, and the release still
  // comes at the last point reached, 20,10.
  desktop_.failEvent(4);  // the third dragged event
  EXPECT_EQ(failureOf([&] {
              Synthesizer::drag(ws(), PointF{0, 0}, PointF{80, 40}, MouseButton::right, 0, 71, never_);
            }),
            "internal: could not create a drag event");
  EXPECT_EQ(trace(), (Trace{"move b1 0,0", "rdown b1 0,0", "rdrag b1 10,5", "rdrag b1 20,10", "rup b1 20,10"}));
}

TEST_F(Synth, ACancelledDragReleasesTheButtonToo) {
  Cancellation cancellation;
  auto token = cancellation.token();
  // 5000 ms means 120 steps, 124 events with move, press, final drag and release, so the drag runs
  // long enough to be cancelled midway.
  auto drag = std::async(std::launch::async, [&] {
    return failureOf([&] { Synthesizer::drag(ws(), PointF{0, 0}, PointF{500, 0}, MouseButton::left, 0, 5000, token); });
  });
  // Cancel once the drag is under way (button down and some steps posted).
  while (desktop_.postedEvents().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancellation.cancel();
  EXPECT_EQ(drag.get(), "cancelled: the action was cancelled");
  auto t = trace();
  EXPECT_LT(t.size(), 124u) << "the drag stopped early";
  EXPECT_EQ(t.back().substr(0, 7), "lup b0 ") << "the last event releases the button";
}

TEST_F(Synth, PointerMovesSettleAndCanBeCancelled) {
  // The move updates the pointer location. With an already-cancelled token, the move is still
  // posted before the cancellation is reported. Unlike click, pointerMove reports a move that
  // cannot be created.
  Synthesizer::pointerMove(ws(), PointF{7, 8}, 120, never_);
  EXPECT_EQ(trace(), (Trace{"move b0 7,8"}));
  EXPECT_EQ(ws().pointerLocation(), (PointF{7, 8}));
  Cancellation cancellation;
  auto token = cancellation.token();
  cancellation.cancel();
  desktop_.clearPostedEvents();
  EXPECT_EQ(failureOf([&] {
              Synthesizer::pointerMove(ws(), PointF{1, 1}, 120, token);
            }),
            "cancelled: the action was cancelled");
  EXPECT_EQ(trace(), (Trace{"move b0 1,1"})) << "the move itself was posted";
  desktop_.failEvent(0);
  EXPECT_EQ(failureOf([&] {
              Synthesizer::pointerMove(ws(), PointF{1, 1}, std::nullopt, never_);
            }),
            "internal: could not create a mouse-move event");
}

TEST_F(Synth, CreationFailuresNameTheirEventKind) {
  // For key, index 0 is the key-down; for scroll, index 1 is the first wheel event after the move.
  // A click skips a failed move (index 0) but reports a failed button event (index 1).
  desktop_.failEvent(0);
  EXPECT_EQ(failureOf([&] { Synthesizer::key(ws(), platform::Key::s, 0, never_); }),
            "internal: could not create a keyboard event");
  desktop_.failEvent(1);
  EXPECT_EQ(failureOf([&] {
              Synthesizer::scroll(ws(), PointF{1, 1}, ScrollDirection::up, 1, never_);
            }),
            "internal: could not create a scroll event");
  desktop_.failEvent(0);
  desktop_.clearPostedEvents();
  Synthesizer::click(ws(), PointF{1, 1}, MouseButton::left, 0, 1, never_);
  EXPECT_EQ(trace().size(), 2u) << "a move that cannot be created is skipped";
  desktop_.failEvent(1);
  EXPECT_EQ(failureOf([&] {
              Synthesizer::click(ws(), PointF{1, 1}, MouseButton::left, 0, 1, never_);
            }),
            "internal: could not create a mouse event");
}

}  // namespace
}  // namespace tessel
