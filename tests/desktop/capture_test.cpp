// Captures on the real backend: a capture that leaves windows out shows
// the same pixels as a plain one except where those windows were, and
// there what lies beneath them; the display a capture picks by itself.

#include <optional>

#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

// A window drawn by the server from its background pixel: managed, or a
// menu (override-redirect, placed by its owner), in the default visual or
// in a 32-bit ARGB one (the pixel is then premultiplied ARGB). Owned by the
// process that creates it, on a connection of its own.
class PaintedWindow {
 public:
  struct Options {
    int x = 0, y = 0, width = 100, height = 100;
    unsigned long pixel = 0;
    bool argb = false;
    bool menu = false;
  };
  explicit PaintedWindow(const Options& o) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    XSetWindowAttributes a{};
    unsigned long mask = CWBackPixel | CWBorderPixel | CWOverrideRedirect;
    a.background_pixel = o.pixel;
    a.override_redirect = o.menu ? True : False;
    int depth = CopyFromParent;
    Visual* visual = CopyFromParent;
    XVisualInfo info;
    if (o.argb && XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &info)) {
      depth = 32;
      visual = info.visual;
      a.colormap = XCreateColormap(display_, root, visual, AllocNone);
      mask |= CWColormap;
    }
    window_ = XCreateWindow(display_, root, o.x, o.y, static_cast<unsigned>(o.width), static_cast<unsigned>(o.height),
                            0, depth, InputOutput, visual, mask, &a);
    long pid = getpid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (o.menu) {
      Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
    } else {
      XSizeHints size{};
      size.flags = USPosition | USSize;
      size.x = o.x, size.y = o.y, size.width = o.width, size.height = o.height;
      XSetWMNormalHints(display_, window_, &size);
    }
    XMapRaised(display_, window_);
    XFlush(display_);
  }
  ~PaintedWindow() {
    if (display_) XCloseDisplay(display_);
  }
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;

  Window id() const { return window_; }

 private:
  Display* display_;
  Window window_ = 0;
};

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// Where a window shows on the screen: the root's child that holds it (its
// window manager frame, or the window itself), border included.
Area onScreen(Window w) {
  Display* d = XOpenDisplay(nullptr);
  Area out;
  if (!d) return out;
  for (;;) {
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a))
        out = Area{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
      break;
    }
    w = parent;
  }
  XCloseDisplay(d);
  return out;
}

// A wallpaper as desktop setters leave it: a tiled pixmap as the root's
// background, named by _XROOTPMAP_ID. Back to the server's black root at
// the end.
class Wallpaper {
 public:
  static constexpr int kTile = 48;
  static constexpr unsigned long kLight = 0x3070A0, kDark = 0x203040;
  static unsigned long at(int x, int y) {
    return ((x % kTile < kTile / 2) != (y % kTile < kTile / 2)) ? kLight : kDark;
  }

  Wallpaper() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    Pixmap tile = XCreatePixmap(display_, root, kTile, kTile, static_cast<unsigned>(DefaultDepth(display_, 0)));
    GC gc = XCreateGC(display_, tile, 0, nullptr);
    for (int y = 0; y < kTile; y += kTile / 2) {
      for (int x = 0; x < kTile; x += kTile / 2) {
        XSetForeground(display_, gc, at(x, y));
        XFillRectangle(display_, tile, gc, x, y, kTile / 2, kTile / 2);
      }
    }
    XFreeGC(display_, gc);
    XChangeProperty(display_, root, XInternAtom(display_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&tile), 1);
    XSetWindowBackgroundPixmap(display_, root, tile);
    XClearWindow(display_, root);
    XFlush(display_);
  }
  ~Wallpaper() {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    XDeleteProperty(display_, root, XInternAtom(display_, "_XROOTPMAP_ID", False));
    XSetWindowBackground(display_, root, BlackPixel(display_, 0));
    XClearWindow(display_, root);
    XCloseDisplay(display_);
  }
  Wallpaper(const Wallpaper&) = delete;
  Wallpaper& operator=(const Wallpaper&) = delete;

 private:
  Display* display_;
};

std::string colour(const unsigned char* p) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x/%02x", p[0], p[1], p[2], p[3]);
  return text;
}

class CaptureDesktop : public Desktop {
 protected:
  // The window manager announces itself a moment before it takes windows
  // in: one mapped meanwhile stays unmanaged for good. Until a window is
  // taken in, a fresh one is tried.
  static void SetUpTestSuite() {
    Desktop::SetUpTestSuite();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
    auto managed = [&] {
      Atom type;
      int format;
      unsigned long n = 0, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, DefaultRootWindow(d), clients, 0, 16, False, XA_WINDOW, &type, &format, &n, &after, &data);
      if (data) XFree(data);
      return n > 0;
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
      Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(d, probe);
      XFlush(d);
      bool taken = eventually(managed, 1);
      XDestroyWindow(d, probe);
      XSync(d, False);
      if (taken) break;
    }
    XCloseDisplay(d);
  }

  // Runs `paint` in a child process, whose windows are then another
  // process's (its own pid, its own connections); the child waits, its
  // windows up, until the test stops it. `paint` answers the ids of the
  // windows it made.
  pid_t inOtherProcess(const std::function<std::vector<Window>()>& paint, std::vector<Window>& windows) {
    int report[2];
    if (pipe(report) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      // Nothing of the test's may stay open here: a helper's pipe held by
      // the child would keep that helper from seeing its input end.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1]) close(fd);
      std::string ids;
      for (Window w : paint()) ids += std::to_string(w) + "\n";
      if (write(report[1], ids.data(), ids.size()) < 0) _exit(1);
      close(report[1]);
      for (;;) pause();
    }
    close(report[1]);
    if (pid < 0) {
      close(report[0]);
      return -1;
    }
    children_.push_back(pid);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    std::istringstream lines(text);
    unsigned long id;
    while (lines >> id) windows.push_back(static_cast<Window>(id));
    return pid;
  }

  static Picture capture(HelperProcess& h, const Json& params) {
    return decodeCapture(request(h, {{"id", 1}, {"method", "capture"}, {"params", params}}));
  }
};

TEST_F(CaptureDesktop, LeavingWindowsOutShowsWhatLiesBeneathThemAndChangesNothingElse) {
  const unsigned long orange = 0xFF8800, red = 0xCC0000, magenta = 0xFF00FF, green = 0x00AA00;
  std::optional<Wallpaper> wallpaper(std::in_place);
  PaintedWindow below({100, 100, 900, 750, orange});
  // Half transparent, partly over the orange window: what the screen makes
  // of its alpha is what the picture must show.
  PaintedWindow translucent({800, 600, 400, 300, 0x80206040, /*argb=*/true});
  HelperProcess h({"", {}});
  ASSERT_TRUE(eventually([&] { return listed(h, getpid()); }));
  // The windows to leave out belong to another process: one over both of
  // ours, and a menu it opened over the orange one.
  std::vector<Window> theirs;
  pid_t other = inOtherProcess(
      [&] {
        static PaintedWindow host({500, 250, 600, 450, red});
        static PaintedWindow hostMenu({150, 500, 150, 150, magenta, false, /*menu=*/true});
        return std::vector<Window>{host.id(), hostMenu.id()};
      },
      theirs);
  ASSERT_GT(other, 0);
  ASSERT_EQ(theirs.size(), 2u);
  ASSERT_TRUE(eventually([&] { return listed(h, other); }));
  // A menu of ours, open over their window.
  PaintedWindow menu({520, 150, 200, 150, green, false, /*menu=*/true});

  auto is = [](const Picture& p, int x, int y, unsigned long rgb) {
    const unsigned char* px = p.at(x, y);
    return px[0] == (rgb >> 16 & 0xFF) && px[1] == (rgb >> 8 & 0xFF) && px[2] == (rgb & 0xFF);
  };
  const Json whole = {{"maxLongEdge", 1920}};
  const Json leftOut = {{"maxLongEdge", 1920}, {"excludePids", {other}}};
  Picture plain, filtered;
  // Until every window is drawn and the picture holds still across the
  // filtered capture.
  ASSERT_TRUE(eventually([&] {
    plain = capture(h, whole);
    filtered = capture(h, leftOut);
    Picture again = capture(h, whole);
    return plain.width == 1920 && filtered.width == 1920 && again.rgba == plain.rgba && is(plain, 800, 400, red) &&
           is(plain, 225, 575, magenta) && is(plain, 600, 200, green) && is(plain, 300, 300, orange);
  })) << "the windows never all showed";
  EXPECT_EQ(request(h, {{"id", 2}, {"method", "capture"}, {"params", leftOut}})["result"]["excludedPids"],
            Json::array({other}));

  const Area host = onScreen(theirs[0]), hostMenu = onScreen(theirs[1]);
  ASSERT_GT(host.width, 0);
  ASSERT_GT(hostMenu.width, 0);
  std::size_t differ = 0, hostPixels = 0;
  std::string first;
  for (int y = 0; y < plain.height; ++y) {
    for (int x = 0; x < plain.width; ++x) {
      const unsigned char* f = filtered.at(x, y);
      if (host.contains(x, y) || hostMenu.contains(x, y)) {
        hostPixels += is(filtered, x, y, red) || is(filtered, x, y, magenta);
        continue;
      }
      if (std::equal(f, f + 4, plain.at(x, y))) continue;
      if (!differ++)
        first =
            "(" + std::to_string(x) + "," + std::to_string(y) + ") " + colour(plain.at(x, y)) + " became " + colour(f);
    }
  }
  EXPECT_EQ(differ, 0u) << "outside the left-out windows the pictures are the same; first difference " << first;
  EXPECT_EQ(hostPixels, 0u) << "nothing of the left-out windows shows";

  // Where they were, what lies beneath them, bottom to top: the desktop,
  // our windows (the translucent one as the screen shows it elsewhere), and
  // our menu above.
  const unsigned char* translucentShown = plain.at(1150, 850);
  EXPECT_NE(colour(translucentShown), "#000000/ff") << "the 32-bit window shows in colour";
  ASSERT_FALSE(host.contains(900, 800));
  auto opaque = [](unsigned long rgb) {
    const unsigned char p[4] = {static_cast<unsigned char>(rgb >> 16), static_cast<unsigned char>(rgb >> 8),
                                static_cast<unsigned char>(rgb), 255};
    return colour(p);
  };
  ASSERT_EQ(colour(plain.at(1800, 1000)), opaque(Wallpaper::at(1800, 1000))) << "the wallpaper is up";
  const struct {
    int x, y;
    std::string expected;
    const char* what;
  } beneath[] = {
      {550, 400, opaque(orange), "the orange window"},
      {225, 575, opaque(orange), "the orange window, under their menu"},
      {1050, 650, colour(translucentShown), "the 32-bit window"},
      {900, 680, colour(plain.at(900, 800)), "the 32-bit window, over the orange one"},
      {1050, 350, opaque(Wallpaper::at(1050, 350)), "the wallpaper"},
      {1030, 350, opaque(Wallpaper::at(1030, 350)), "the wallpaper, the other tile colour"},
      {600, 275, opaque(green), "our menu, over their window"},
  };
  for (const auto& b : beneath) {
    ASSERT_TRUE(host.contains(b.x, b.y) || hostMenu.contains(b.x, b.y)) << b.what;
    EXPECT_EQ(colour(filtered.at(b.x, b.y)), b.expected) << b.what << " at " << b.x << "," << b.y;
  }

  // A desktop with no wallpaper pixmap, only a colour of its own (as
  // xsetroot leaves it): that colour is what lies beneath.
  wallpaper.reset();
  run("xsetroot -solid '#336699'");
  filtered = capture(h, leftOut);
  run("xsetroot -solid black");
  for (auto [x, y] : {std::pair{1050, 350}, std::pair{1030, 350}})
    EXPECT_EQ(colour(filtered.at(x, y)), "#336699/ff") << "the desktop's own colour at " << x << "," << y;

  // The route a capture takes is logged in this desktop's own terms.
  auto logs = h.logLines();
  auto logged = [&](const std::string& text) {
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("info no screenshot service on X11")) << "the capture route is logged";
  EXPECT_FALSE(logged("ScreenCaptureKit") || logged("CGWindowList")) << "no services this desktop lacks are named";
}

// Without a primary monitor the main display is the one at the origin,
// wherever the server lists it; a primary one is the main display.
TEST_F(CaptureDesktop, ACaptureWithoutADisplayTakesTheMainOne) {
  HelperProcess h({"", {}});
  const struct {
    const char* right;  // the right half's monitor name; a leading * makes it primary
    double x;           // the main display's left edge
  } cases[] = {{"right", 0}, {"*right", 960}};
  for (const auto& c : cases) {
    // Listed first: the right half, then the left one at the origin.
    run(std::string("xrandr --setmonitor '") + c.right + "' 960/254x1080/286+960+0 none 2>&1");
    run("xrandr --setmonitor left 960/254x1080/286+0+0 none 2>&1");
    auto answer = request(h, {{"id", 1}, {"method", "capture"}, {"params", {{"maxLongEdge", 4000}}}});
    run("xrandr --delmonitor right 2>&1; xrandr --delmonitor left 2>&1");
    EXPECT_EQ(answer["result"]["display"]["bounds"],
              (Json{{"x", c.x}, {"y", 0.0}, {"width", 960.0}, {"height", 1080.0}}))
        << c.right << ": " << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["result"]["width"], 960) << c.right;
  }
}

}  // namespace
}  // namespace tessel::testing
