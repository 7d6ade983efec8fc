// The seam contract's window server, workspace and clipboard: input that
// reaches the application, images of what the screen shows, the
// applications and displays, and what other programs read of the clipboard.
// The world and its fixture are described in seam_contract.h.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "seam_contract.h"
#include "seam_reads.h"

namespace tessel::contract {

using platform::AxElement;
using platform::AxValue;
namespace E = platform::AxErrors;
namespace R = platform::AxRoles;
using A = platform::AxAttribute;

namespace {

// Builds a mouse event at a point in global points; clicks goes into clickState, 0 for a plain
// move and 1 for each half of a single click.
platform::InputEvent mouse(platform::MouseEventType type, platform::PointF at, std::int64_t clicks = 0) {
  platform::InputEvent e;
  e.kind = platform::InputEvent::Kind::mouse;
  e.mouseType = type;
  e.location = at;
  e.clickState = clicks;
  return e;
}

// A left click as a person makes it: the pointer goes there, presses and
// lets go.
bool click(platform::WindowServer& ws, platform::PointF at) {
  using T = platform::MouseEventType;
  // One event source carries all three events, so they arrive as one device's sequence; && stops
  // at the first post that fails, so false means the later events were never sent.
  auto source = ws.createEventSource();
  return ws.post(*source, mouse(T::moved, at)) && ws.post(*source, mouse(T::leftDown, at, 1)) &&
         ws.post(*source, mouse(T::leftUp, at, 1));
}

// Text typed on the keyboard, as one key carrying it.
bool type(platform::WindowServer& ws, const std::u16string& text) {
  // The whole text rides in the unicode field of one key down and its matching up, with no key
  // code set; the up is a copy of the down, so it carries the same text.
  platform::InputEvent down;
  down.kind = platform::InputEvent::Kind::keyboard;
  down.keyDown = true;
  down.unicode = text;
  platform::InputEvent up = down;
  up.keyDown = false;
  auto source = ws.createEventSource();
  return ws.post(*source, down) && ws.post(*source, up);
}

}  // namespace

TEST_P(SeamContract, WindowListHoldsTheApplicationsWindowWhereItsTreeSaysItIs) {
  auto main = mainWindowOf(world());
  ASSERT_FALSE(main.isNull());
  auto frame = frameOf(ax(), main);
  ASSERT_TRUE(frame);
  // The centre of the accessible frame: a frame {100, 50, 400, 300} gives (300, 200), which must
  // fall inside the bounds the window server lists.
  double cx = frame->x + frame->width / 2, cy = frame->y + frame->height / 2;
  auto windows = world().platform().windowServer().onScreenWindows();
  ASSERT_TRUE(windows);
  bool found = false;
  for (const auto& w : *windows) {
    // Windows of other processes, or without bounds or a number, cannot count; the comparison
    // below is half-open, so a centre on a window's right or bottom edge is outside it.
    if (w.ownerPid != world().app() || !w.bounds || !w.number) continue;
    const auto& b = *w.bounds;
    if (cx >= b.x && cx < b.x + b.width && cy >= b.y && cy < b.y + b.height) found = true;
  }
  EXPECT_TRUE(found) << "no window of the application holds the centre of its accessible window";
}

TEST_P(SeamContract, CapturedPixelsAreWhatTheScreenShows) {
  auto patch = world().colourPatch();
  auto& ws = world().platform().windowServer();
  // This first wait asks only for a valid capture, so a backend that cannot capture fails here,
  // apart from one that captures the wrong colour.
  ASSERT_TRUE(eventually([&] {
    auto image = ws.screenImage(patch.rect);
    return image && image->valid();
  }));
  std::optional<platform::Image> image;
  bool solid = eventually([&] {
    image = ws.screenImage(patch.rect);
    if (!image || !image->valid()) return false;
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c) {
        // Channel c of 0xRRGGBB: c=0 shifts by 16 (red), c=1 by 8 (green), c=2 by 0 (blue); pixels
        // are four bytes (RGBA), so alpha at i+3 is never compared, and a channel within 3 of the
        // wanted value passes.
        int want = static_cast<int>(patch.rgb >> (16 - 8 * c) & 0xFF);
        if (std::abs(image->rgba[i + static_cast<std::size_t>(c)] - want) > 3) return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(solid) << "the patch's rectangle does not show its colour";
  ASSERT_TRUE(image);
  // image holds the loop's last capture, so its size is checked even when the colour never
  // matched; it must equal the rectangle's width and height in points.
  EXPECT_EQ(image->width, static_cast<int>(patch.rect.width));
  EXPECT_EQ(image->height, static_cast<int>(patch.rect.height));
}

TEST_P(SeamContract, ClipboardRoundTrip) {
  auto& board = world().platform().pasteboard();
  // Three texts: plain ASCII, a newline with non-ASCII UTF-8, and a single character; each must
  // read back unchanged, list the string type, and reach another program.
  for (std::string text : {"contract clipboard", "zwei Zeilen\nmit Umlauten: äöü ✓", "x"}) {
    ASSERT_TRUE(board.setString(text));
    EXPECT_EQ(board.string(), text);
    auto types = board.types();
    EXPECT_NE(std::find(types.begin(), types.end(), platform::PasteboardTypes::string), types.end());
    // A nullopt from the other program never equals the text, so an empty clipboard keeps the wait
    // going until the deadline.
    EXPECT_TRUE(eventually([&] { return world().clipboardElsewhere() == text; }))
        << "another program reads " << world().clipboardElsewhere().value_or("(nothing)");
  }
}

TEST_P(SeamContract, ClearingTheClipboardEmptiesItForEveryone) {
  auto& board = world().platform().pasteboard();
  ASSERT_TRUE(board.setString("about to go"));
  // The other program must first see the text, so the clearing below is tested against a clipboard
  // that really held it there.
  ASSERT_TRUE(eventually([&] { return world().clipboardElsewhere() == "about to go"; }));
  board.clearContents();
  EXPECT_EQ(board.string(), std::nullopt);
  auto types = board.types();
  EXPECT_EQ(std::find(types.begin(), types.end(), platform::PasteboardTypes::string), types.end());
  // value_or("") lets both no clipboard text and empty text count as cleared.
  EXPECT_TRUE(eventually([&] { return world().clipboardElsewhere().value_or("").empty(); }))
      << "another program still reads " << *world().clipboardElsewhere();
}

TEST_P(SeamContract, PostedInputMovesThePointerAndPressesWhatIsUnderIt) {
  using T = platform::MouseEventType;
  auto button = control(world(), R::button, "Press me");
  ASSERT_FALSE(button.isNull());
  auto frame = frameOf(ax(), button);
  ASSERT_TRUE(frame);
  auto centre = centreOf(*frame);
  auto& ws = world().platform().windowServer();
  auto source = ws.createEventSource();
  ASSERT_NE(source, nullptr);
  // The move is posted alone and the pointer checked within 1 point on each axis before any press,
  // so a press that works without the pointer moving does not pass.
  ASSERT_TRUE(ws.post(*source, mouse(T::moved, centre)));
  EXPECT_TRUE(eventually([&] {
    auto at = ws.pointerLocation();
    return at && std::abs(at->x - centre.x) < 1 && std::abs(at->y - centre.y) < 1;
  })) << "the pointer is not where it was moved";
  // The status is taken before the press, so the check needs a change and not a "pressed N" left
  // by an earlier press; rfind with position 0 is a prefix test, matching e.g. "pressed 3".
  auto before = world().status();
  ASSERT_TRUE(ws.post(*source, mouse(T::leftDown, centre, 1)));
  ASSERT_TRUE(ws.post(*source, mouse(T::leftUp, centre, 1)));
  EXPECT_TRUE(eventually([&] {
    auto now = world().status();
    return now != before && now.rfind("pressed", 0) == 0;
  })) << "status stayed "
      << world().status();
}

// Typing goes where the caret is: the caret the seam puts there, in the
// field a click gave the keyboard focus.
TEST_P(SeamContract, TypedTextGoesInAtTheCaret) {
  auto field = control(world(), R::textField, "Message");
  ASSERT_FALSE(field.isNull());
  auto frame = frameOf(ax(), field);
  ASSERT_TRUE(frame);
  auto& ws = world().platform().windowServer();
  // The click gives the field keyboard focus; the text is then set through accessibility, so only
  // the comma goes through the keyboard.
  ASSERT_TRUE(click(ws, centreOf(*frame)));
  ASSERT_TRUE(eventually([&] { return attribute(ax(), field, A::focused) == AxValue(true); }))
      << "the click did not focus the field";
  ASSERT_EQ(ax().setAttributeValue(field, A::value, std::string("hello world")), E::success);
  ASSERT_TRUE(eventually([&] { return world().messageText() == "hello world"; })) << world().messageText();
  // caretAt(at) holds when the selection is an empty range starting at at: a caret with nothing
  // selected.
  auto caretAt = [&](std::int64_t at) {
    auto state = ax().copyTextState(field);
    return state.ok() && state.value().selection == platform::AxRange{at, 0};
  };
  // Offset 5 lies between "hello" and " world"; typing "," there gives "hello, world" and should
  // move the caret one place, to 6.
  ASSERT_EQ(ax().setAttributeValue(field, A::selectedTextRange, platform::AxRange{5, 0}), E::success);
  EXPECT_TRUE(eventually([&] { return caretAt(5); }));
  ASSERT_TRUE(type(ws, u","));
  EXPECT_TRUE(eventually([&] { return world().messageText() == "hello, world"; })) << world().messageText();
  EXPECT_TRUE(eventually([&] { return caretAt(6); })) << "the caret did not follow the typed text";
  // After the caret has moved, the same text state must report the new text and an editable,
  // single-line, unconcealed field.
  auto state = ax().copyTextState(field);
  ASSERT_TRUE(state.ok()) << static_cast<int>(state.error());
  EXPECT_EQ(state.value().text, "hello, world");
  EXPECT_TRUE(state.value().editable);
  EXPECT_FALSE(state.value().multiLine);
  EXPECT_FALSE(state.value().concealed);
}

TEST_P(SeamContract, TheWorkspaceKnowsTheApplicationAndBringsItToTheFront) {
  auto& workspace = world().platform().workspace();
  // The application must be found both by its pid and in the full list of running applications.
  auto running = workspace.runningApplication(world().app());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pid, world().app());
  auto all = workspace.runningApplications();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& a) { return a.pid == world().app(); }));

  // A start time that holds while the process runs; none for a process
  // that does not exist (beyond the largest pid a kernel gives).
  auto& processes = world().platform().processInfo();
  auto started = processes.startTime(world().app());
  ASSERT_TRUE(started);
  // Two reads of the same running process must give the same start time.
  EXPECT_EQ(processes.startTime(world().app()), started);
  EXPECT_EQ(processes.startTime(2147483000), std::nullopt);

  // The frontmost application's pid, or nullopt when there is none; nullopt never equals the app's
  // pid, so both waits below treat "none" as not the app.
  auto frontmost = [&]() -> std::optional<Pid> {
    auto front = workspace.frontmostApplication();
    return front ? std::optional<Pid>(front->pid) : std::nullopt;
  };
  // Another window is raised first, so the activate call must really move the app to the front
  // rather than find it there already.
  world().raiseAnotherWindow();
  ASSERT_TRUE(eventually([&] { return frontmost() != world().app(); })) << "the other window did not come to the front";
  workspace.activate(world().app());
  EXPECT_TRUE(eventually([&] { return frontmost() == world().app(); })) << "the application did not come to the front";
  EXPECT_TRUE(eventually([&] {
    // The system-wide focusedApplication must hold an AxElement equal to the app's application
    // element; a failed read or a value of another type keeps the wait going.
    auto v = attribute(ax(), ax().systemWideElement(), A::focusedApplication);
    auto* e = v ? std::get_if<AxElement>(&*v) : nullptr;
    return e && *e == ax().applicationElement(world().app());
  })) << "the system-wide element names another application";
}

TEST_P(SeamContract, DisplaysHoldTheApplicationsWindow) {
  auto& ws = world().platform().windowServer();
  auto displays = ws.activeDisplays();
  ASSERT_TRUE(displays);
  ASSERT_FALSE(displays->empty());
  auto mainId = ws.mainDisplayId();
  // The main display's id must be one of the active displays, and every display must have a
  // positive size.
  EXPECT_TRUE(std::any_of(displays->begin(), displays->end(), [&](const auto& d) { return d.id == mainId; }))
      << "the main display " << mainId << " is not among the active ones";
  for (const auto& d : *displays) {
    EXPECT_GT(d.bounds.width, 0) << d.id;
    EXPECT_GT(d.bounds.height, 0) << d.id;
  }
  auto main = mainWindowOf(world());
  ASSERT_FALSE(main.isNull());
  auto frame = frameOf(ax(), main);
  ASSERT_TRUE(frame);
  // The window's centre, rounded to whole points, must fall inside some display's bounds,
  // half-open as in the window list test.
  auto c = centreOf(*frame);
  EXPECT_TRUE(std::any_of(displays->begin(), displays->end(), [&](const auto& d) {
    const auto& b = d.bounds;
    return c.x >= b.x && c.x < b.x + b.width && c.y >= b.y && c.y < b.y + b.height;
  })) << "the application's window is on no display";
}

// An image of the application's window alone shows, where nothing covers
// it, what the screen shows there.
TEST_P(SeamContract, AWindowsImageIsWhatTheScreenShowsOfIt) {
  auto main = mainWindowOf(world());
  ASSERT_FALSE(main.isNull());
  auto mainFrame = frameOf(ax(), main);
  ASSERT_TRUE(mainFrame);
  auto c = centreOf(*mainFrame);
  auto& ws = world().platform().windowServer();
  auto windows = ws.onScreenWindows();
  ASSERT_TRUE(windows);
  std::optional<std::uint32_t> number;
  // The same search as the window list test, keeping the window's number; if several windows hold
  // the centre, the last one listed wins.
  for (const auto& w : *windows) {
    if (w.ownerPid != world().app() || !w.bounds || !w.number) continue;
    const auto& b = *w.bounds;
    if (c.x >= b.x && c.x < b.x + b.width && c.y >= b.y && c.y < b.y + b.height) number = w.number;
  }
  ASSERT_TRUE(number) << "no window of the application holds its accessible window";
  auto button = control(world(), R::button, "Press me");
  ASSERT_FALSE(button.isNull());
  auto buttonFrame = frameOf(ax(), button);
  ASSERT_TRUE(buttonFrame);
  // The button's frame snapped to whole points: origin floored, size rounded, so {10.6, 20.4,
  // 80.5, 30.2} becomes {10, 20, 81, 30}, and both images share one whole-point size.
  platform::PointRect rect{std::floor(buttonFrame->x), std::floor(buttonFrame->y), std::round(buttonFrame->width),
                           std::round(buttonFrame->height)};

  // An empty window list must give no image, on every backend.
  EXPECT_FALSE(ws.windowsImage({}, rect, platform::ImageResolution::nominal)) << "an image of no window";
  if (!ws.leavesWindowsOut()) {
    // A window server that composites no single window (sway) says so:
    // it answers no image rather than the screen's.
    EXPECT_FALSE(ws.windowsImage({*number}, rect, platform::ImageResolution::nominal));
    EXPECT_FALSE(ws.filteredScreenImage({*number}, rect));
    return;
  }
  std::optional<platform::Image> windowOnly;
  std::string difference = "no image";
  // Each attempt captures both images afresh; difference keeps the reason the last attempt failed,
  // for the failure message.
  bool same = eventually([&] {
    windowOnly = ws.windowsImage({*number}, rect, platform::ImageResolution::nominal);
    auto screen = ws.screenImage(rect);
    if (!windowOnly || !screen || !windowOnly->valid() || !screen->valid()) return false;
    if (windowOnly->width != screen->width || windowOnly->height != screen->height) {
      difference = "sizes differ";
      return false;
    }
    // Only RGB is compared, with a tolerance of 3; indexing the window image by the screen image's
    // size is within range because the sizes were just found equal.
    for (std::size_t i = 0; i < screen->rgba.size(); i += 4) {
      for (std::size_t k = 0; k < 3; ++k) {
        if (std::abs(windowOnly->rgba[i + k] - screen->rgba[i + k]) > 3) {
          difference = "pixel " + std::to_string(i / 4) + " differs";
          return false;
        }
      }
    }
    return true;
  });
  EXPECT_TRUE(same) << difference;
  ASSERT_TRUE(windowOnly);
  EXPECT_EQ(windowOnly->width, static_cast<int>(rect.width));
  EXPECT_EQ(windowOnly->height, static_cast<int>(rect.height));
}

}  // namespace tessel::contract

namespace tessel::contract {

// The overlay's host: a screen frame for each display, the main one at the
// origin of its bottom-left coordinates, and a panel over them that shows
// and hides as asked.
TEST_P(SeamContract, TheOverlayHostShowsAPanelOverTheScreens) {
  auto& host = world().platform().overlayHost();
  auto displays = world().platform().windowServer().activeDisplays();
  ASSERT_TRUE(displays);
  auto frames = host.screenFrames();
  ASSERT_EQ(frames.size(), displays->size());
  // The first frame must sit at the origin, and every frame must have a positive size.
  EXPECT_EQ(frames[0].x, 0);
  EXPECT_EQ(frames[0].y, 0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].width, 0) << i;
    EXPECT_GT(frames[i].height, 0) << i;
  }
  auto scale = host.mainScreenBackingScale();
  ASSERT_TRUE(scale);
  EXPECT_GE(*scale, 1);
  // A panel that already exists is kept; otherwise one is made on the first frame at the main
  // screen's backing scale, and either way its frame must then equal the first frame.
  ASSERT_TRUE(host.hasPanel() || host.createPanel(frames[0], *scale));
  EXPECT_TRUE(host.hasPanel());
  EXPECT_EQ(host.panelFrame(), frames[0]);
  platform::OverlayMarks marks;
  // Marks around the middle of the first frame: for a 1920x1080 frame the pointer is (960, 540),
  // the ring 80x40 from (920, 520), and the caption box 100x24 from (910, 570).
  marks.pointer = {frames[0].width / 2, frames[0].height / 2};
  marks.ring = platform::PointRect{marks.pointer.x - 40, marks.pointer.y - 20, 80, 40};
  marks.caption = "Clicking";
  marks.captionFrame = {marks.pointer.x - 50, marks.pointer.y + 30, 100, 24};
  host.draw(marks);
  // The panel must be visible after bringToFront and hidden after orderOut, in that order.
  host.bringToFront();
  EXPECT_TRUE(host.isVisible());
  host.orderOut();
  EXPECT_FALSE(host.isVisible());
}

}  // namespace tessel::contract
