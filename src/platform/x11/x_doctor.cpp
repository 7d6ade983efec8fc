#include "platform/x11/x_doctor.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_doctor.h"
#include "platform/x11/x_window_tree.h"

namespace tessel::x11 {
namespace {

using platform::Check;
using V = Check::Verdict;

constexpr int kCallTimeoutMs = 2000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

bool onPath(const char* program) {
  gchar* found = g_find_program_in_path(program);
  bool there = found != nullptr;
  g_free(found);
  return there;
}

// What to do without a display: the package's own private desktop first,
// with the Debian packages it still needs, then the user's own X session.
std::string desktopAdvice() {
  // The programs tessel-desktop-session runs, and the packages that hold them.
  struct Program {
    const char* name;
    const char* package;
  };
  const Program programs[] = {{"Xvfb", "xvfb"},      {"openbox", "openbox"},    {"dbus-daemon", "dbus"},
                              {"dbus-send", "dbus"}, {"xdpyinfo", "x11-utils"}, {"xprop", "x11-utils"}};
  std::vector<std::string> missing, packages;
  for (const auto& p : programs) {
    if (onPath(p.name)) continue;
    missing.push_back(p.name);
    if (std::find(packages.begin(), packages.end(), p.package) == packages.end()) packages.push_back(p.package);
  }
  auto list = [](const std::vector<std::string>& words, const char* separator) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
  };

  std::string advice = "start a private desktop with tessel-desktop-session start /tmp/desk";
  if (!onPath("tessel-desktop-session")) advice += " (deploy/tessel-desktop-session in a source tree)";
  if (!missing.empty()) {
    advice += ", which needs " + list(missing, ", ") + (missing.size() == 1 ? ": it is" : ": they are") +
              " not installed, install the Debian package" + (packages.size() == 1 ? " " : "s ") + list(packages, " ") +
              " first (apt-get install " + list(packages, " ") + ")";
  }
  return advice + "; then set -a; . /tmp/desk/env; set +a to set DISPLAY and the buses; or run inside an X session";
}

void displayChecks(std::vector<Check>& checks, Display* d) {
  std::string name = env("DISPLAY");
  if (!d) {
    checks.push_back({"X display", V::failure, name.empty() ? "DISPLAY is not set" : "cannot open the display " + name,
                      desktopAdvice()});
    return;
  }
  Screen* s = DefaultScreenOfDisplay(d);
  checks.push_back({"X display", V::ok,
                    name + ": " + std::to_string(WidthOfScreen(s)) + "x" + std::to_string(HeightOfScreen(s)) +
                        " at depth " + std::to_string(DefaultDepthOfScreen(s)) + ", " + ServerVendor(d),
                    ""});

  struct Extension {
    const char* name;
    bool blocks;
    const char* without;
  };
  const Extension extensions[] = {
      {"XTEST", true, "no synthesized input: clicks, typing and keys by point cannot be sent"},
      {"RANDR", false, "displays fall back to the one screen; a second monitor is not seen"},
      {"Composite", false, "captures that leave windows out lose what lies beneath them"},
      {"MIT-SHM", false, "captures are copied through the X connection, several times slower"},
      {"X-Resource", false, "windows without _NET_WM_PID cannot be matched to their process"},
  };
  std::string missing, consequences;
  bool blocking = false;
  for (const auto& x : extensions) {
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(d, x.name, &opcode, &event, &error)) continue;
    missing += std::string(missing.empty() ? "" : ", ") + x.name;
    consequences += std::string(consequences.empty() ? "" : "; ") + x.without;
    blocking = blocking || x.blocks;
  }
  if (missing.empty()) {
    checks.push_back({"X extensions", V::ok, "XTEST, RANDR, Composite, MIT-SHM and X-Resource present", ""});
  } else {
    checks.push_back({"X extensions", blocking ? V::failure : V::warning, "missing " + missing + ": " + consequences,
                      "use an X server that offers them (Xorg and Xvfb do by default)"});
  }

  // Scaling: the server's resource for fonts, and what toolkits are told.
  std::string dpi = "96 (default)";
  if (const char* resources = XResourceManagerString(d)) {
    XrmInitialize();
    if (XrmDatabase db = XrmGetStringDatabase(resources)) {
      char* type = nullptr;
      XrmValue value;
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) dpi = value.addr;
      XrmDestroyDatabase(db);
    }
  }
  std::string scaling = "Xft.dpi " + dpi;
  for (const char* var : {"GDK_SCALE", "GDK_DPI_SCALE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS"}) {
    std::string v = env(var);
    if (!v.empty()) scaling += std::string(", ") + var + "=" + v;
  }
  checks.push_back({"scaling", V::ok, scaling + "; each application's own scale is learned from its windows", ""});

  // The clipboard: a private selection taken and seen owned (the user's
  // clipboard is left alone).
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom probe = XInternAtom(d, "_TESSEL_DOCTOR_SELECTION", False);
  XSetSelectionOwner(d, probe, w, CurrentTime);
  bool owned = XGetSelectionOwner(d, probe) == w;
  XDestroyWindow(d, w);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Window holder = XGetSelectionOwner(d, clipboard);
  if (owned) {
    checks.push_back({"clipboard", V::ok,
                      std::string("selections work; the clipboard ") + (holder ? "holds something" : "is empty"), ""});
  } else {
    checks.push_back({"clipboard", V::warning, "the X server did not give a selection to a new window",
                      "check that no clipboard manager or policy blocks selection ownership"});
  }
}

}  // namespace

std::vector<Check> diagnoseDesktop() {
  std::vector<Check> checks;
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  std::string wayland = env("WAYLAND_DISPLAY");
  std::string name = env("DISPLAY");
  if (!wayland.empty() || env("XDG_SESSION_TYPE") == "wayland") {
    checks.push_back({"session type", V::warning, "a Wayland session: only XWayland applications are reachable",
                      "log in to an X11 session, or run applications with GDK_BACKEND=x11 / QT_QPA_PLATFORM=xcb"});
  } else if (display) {
    checks.push_back({"session type", V::ok, "X11", ""});
  } else {
    // A terminal, a service or a container without a desktop: there is no
    // session to drive until an X server runs.
    checks.push_back({"session type", V::failure,
                      name.empty() ? "no display: DISPLAY is not set, so there is no X11 session"
                                   : "no display: the X server of DISPLAY=" + name + " does not answer",
                      desktopAdvice()});
  }
  displayChecks(checks, display.get());
  std::optional<std::set<Pid>> owners;
  if (display) {
    owners.emplace();
    for (const auto& w : managedWindows(display.get()))
      if (w.pid) owners->insert(*w.pid);
  }
  linuxdesk::accessibilityChecks(checks, owners);
  return checks;
}

}  // namespace tessel::x11
