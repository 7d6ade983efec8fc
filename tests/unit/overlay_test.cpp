/*
 * Checks the overlay's pure layout maths and then its live behaviour on a simulated desktop.
 * Overlay::layout turns top-left desktop points into bottom-left marks measured from the corner of
 * a panel that covers the union of all screens. captionWidth sizes the caption box from its
 * character count. The fixture tests run a MainLoop on a second thread, call show or announce from
 * the test thread, and poll the simulated overlay record until enough draws have happened.
 */
#include "core/overlay.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

using platform::PointF;
using platform::PointRect;

const std::vector<PointRect> kOneScreen = {{0, 0, 1440, 900}};

// Width is 7.5 points per character plus 20, kept between 90 and 420: "ab" gives 35, raised to 90;
// 20 characters give 170; 100 characters would give 770, cut to 420.
TEST(OverlayLayout, CaptionWidthIsBounded) {
  EXPECT_EQ(Overlay::captionWidth("ab"), 90);
  EXPECT_EQ(Overlay::captionWidth(std::string(20, 'x')), 170);
  EXPECT_EQ(Overlay::captionWidth(std::string(100, 'x')), 420);
  EXPECT_EQ(Overlay::captionWidth("Clicking Save \u2014 Editor"), 22 * 7.5 + 20) << "the em dash is one character";
}

TEST(OverlayLayout, RingPointerAndCaption) {
  // With one 900-point-high screen, y is flipped as 900 minus y, so the pointer at (100, 200)
  // lands at (100, 700).
  auto l = Overlay::layout(kOneScreen, PointF{100, 200}, Rect{50, 180, 100, 40}, "Clicking Save");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->panel, (PointRect{0, 0, 1440, 900}));
  EXPECT_EQ(l->marks.pointer, (PointF{100, 700}));
  EXPECT_EQ(*l->marks.ring, (PointRect{47, 677, 106, 46})) << "bottom 900-220=680, grown by 3";
  EXPECT_EQ(l->marks.captionFrame, (PointRect{92, 722, 13 * 7.5 + 20, 22})) << "22 points above the pointer";

  auto noRing = Overlay::layout(kOneScreen, PointF{100, 200}, Rect{50, 180, 0, 40}, "x");
  EXPECT_FALSE(noRing->marks.ring) << "a rectangle without area hides the ring";

  auto right = Overlay::layout(kOneScreen, PointF{1430, 200}, std::nullopt, std::string(40, 'x'));
  // Forty characters make a 320-point caption, so the frame starts at 1440 - 320 - 4.
  EXPECT_EQ(right->marks.captionFrame.x, 1440 - 320 - 4) << "pulled in to end 4 points inside";
  auto left = Overlay::layout(kOneScreen, PointF{2, 200}, std::nullopt, "x");
  EXPECT_EQ(left->marks.captionFrame.x, 4);
  auto top = Overlay::layout(kOneScreen, PointF{100, 20}, std::nullopt, "x");
  EXPECT_EQ(top->marks.captionFrame.y, 880 - 40) << "near the top the caption goes below the pointer";
  EXPECT_FALSE(Overlay::layout({}, PointF{0, 0}, std::nullopt, "x"));
}

TEST(OverlayLayout, MarksLandOnTheRightDisplay) {
  // A second display below the main one (bottom-left coordinates).
  std::vector<PointRect> screens = {{0, 0, 1440, 900}, {0, -1080, 1920, 1080}};
  // The panel reaches down to y -1080, so marks are measured from there: the pointer's flipped y
  // of 900 - 1000 = -100 becomes 980, and the ring's flipped bottom of -110 becomes 970, grown by
  // 3 to 967.
  auto l = Overlay::layout(screens, PointF{100, 1000}, Rect{90, 990, 20, 20}, "x");
  EXPECT_EQ(l->panel, (PointRect{0, -1080, 1920, 1980}));
  EXPECT_EQ(l->marks.pointer, (PointF{100, 980})) << "100 points below the second display's top edge";
  EXPECT_EQ(*l->marks.ring, (PointRect{87, 967, 26, 26}));
  // A display to the left with a negative origin.
  std::vector<PointRect> leftOf = {{0, 0, 1440, 900}, {-1920, 0, 1920, 1080}};
  auto m = Overlay::layout(leftOf, PointF{-1900, 10}, std::nullopt, "x");
  // The union starts at x -1920, so x -1900 becomes 20, while y 10 flips to 890.
  EXPECT_EQ(m->marks.pointer, (PointF{20, 890}));
}

class OverlayShows : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the loop thread starts only after the desktop, apps
  // and overlay exist.
  OverlayShows()
      : desktop_(
            sim::parseScene(R"({"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2}]})")),
        apps_(desktop_, loop_),
        overlay_(desktop_, loop_, apps_),
        main_([this] { loop_.run(); }) {
    // Serve before the test starts, so runSync below waits for the loop.
    std::promise<void> up;
    loop_.post([&] { up.set_value(); });
    up.get_future().wait();
  }
  // Stopping and joining here ends the loop thread before the members it uses are destroyed.
  ~OverlayShows() override {
    loop_.stop();
    main_.join();
  }
  // Polls about once a millisecond for up to 5000 rounds, then returns the record either way, so a
  // missing draw shows up as a failed expectation rather than a hang.
  sim::OverlayRecord after(int draws) {
    for (int i = 0; i < 5000 && desktop_.overlay().draws < draws; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return desktop_.overlay();
  }
  sim::SimDesktop desktop_;
  MainLoop loop_;
  Apps apps_;
  Overlay overlay_;
  std::thread main_;
};

TEST_F(OverlayShows, TheLastShowStartsTheHideCountdown) {
  testing::LogCapture log;
  overlay_.show(PointF{10, 10}, std::nullopt, "Moving to");
  auto first = after(1);
  EXPECT_TRUE(first.visible);
  EXPECT_EQ(first.captionContentsScale, 2.0) << "the main screen's backing scale";
  // The second show comes one second after the first and must find the overlay still up; the hide
  // measured below counts from this second show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  overlay_.show(PointF{20, 20}, std::nullopt, "Moving to");
  auto second = after(2);
  EXPECT_TRUE(second.visible) << "still up one second after the first show";
  while (desktop_.overlay().visible) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto hidden = desktop_.overlay();
  ASSERT_TRUE(hidden.orderedOutAt && second.shownAt);
  EXPECT_GE(*hidden.orderedOutAt - *second.shownAt, Overlay::kHideAfter) << "hidden 1.8 s after the last show";
  EXPECT_EQ(hidden.panelsCreated, 1) << "the panel is reused";
  // The logged y of 880 is the pointer's 20 flipped against the 900-point screen.
  EXPECT_TRUE(log.has("info overlay: shown at (20.0, 880.0) visible=true level=2147483630 screens=1"));
}

TEST_F(OverlayShows, ThePanelFollowsDisplayChanges) {
  overlay_.show(PointF{10, 10}, std::nullopt, "x");
  EXPECT_EQ(after(1).panelFrame, (PointRect{0, 0, 1440, 900}));
  desktop_.setDisplays(
      {sim::SceneDisplay{1, {0, 0, 1440, 900}, 2.0, true}, sim::SceneDisplay{2, {1440, 0, 1920, 1080}, 1.0, false}});
  overlay_.show(PointF{10, 10}, std::nullopt, "x");
  EXPECT_EQ(after(2).panelFrame, (PointRect{0, -180, 3360, 1080}));
}

TEST_F(OverlayShows, NoScreensNoPanelAndTheActionGoesOn) {
  testing::LogCapture log;
  desktop_.setDisplays({});
  overlay_.show(PointF{10, 10}, std::nullopt, "x");
  loop_.runSync([] {});  // the show has run once this returns
  EXPECT_FALSE(desktop_.overlay().hasPanel);
  // With no screens the union stays empty, and the show logs a warning and draws nothing instead
  // of failing.
  EXPECT_TRUE(log.has("warn overlay: no panel; screens=0 union={{inf, inf}, {0.0, 0.0}}"));
}

TEST(OverlayCaption, TheCallersWordsNameTheNextTargetOnce) {
  sim::SimDesktop desktop(sim::loadSceneFile(std::string(TESSEL_SOURCE_DIR) + "/examples/scenes/demo.json"));
  MainLoop loop;
  std::thread main([&] { loop.run(); });
  Apps apps(desktop, loop);
  Overlay overlay(desktop, loop, apps);
  auto captionAfter = [&](int draws) {
    for (int i = 0; i < 5000 && desktop.overlay().draws < draws; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return desktop.overlay().marks.caption;
  };
  auto save = desktop.element("save");
  overlay.announce("Clicking", save, std::nullopt);
  EXPECT_EQ(captionAfter(1), "Clicking Save \u2014 TextPad");
  // The given name replaces the element's title for the next announce only; the announce after it
  // falls back to "Save", and naming with an empty string drops a pending name.
  overlay.nameNextTarget("the floppy disk icon");
  overlay.announce("Clicking", save, std::nullopt);
  EXPECT_EQ(captionAfter(2), "Clicking the floppy disk icon \u2014 TextPad");
  overlay.announce("Clicking", save, std::nullopt);
  EXPECT_EQ(captionAfter(3), "Clicking Save \u2014 TextPad") << "the name served one announcement";
  overlay.nameNextTarget("unused");
  overlay.nameNextTarget("");
  overlay.announce("Clicking", save, std::nullopt);
  EXPECT_EQ(captionAfter(4), "Clicking Save \u2014 TextPad") << "cleared";
  loop.stop();
  main.join();
}

}  // namespace
}  // namespace tessel
