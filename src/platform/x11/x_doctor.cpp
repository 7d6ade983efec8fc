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
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Var = std::unique_ptr<GVariant, VariantUnref>;

// A property of a D-Bus object, unboxed; null with the error text set.
Var property(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* member,
             std::string& error) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, member), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
  if (!reply) {
    error = e ? e->message : "no answer";
    if (e) g_error_free(e);
    return nullptr;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return Var(inner);
}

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

// The processes with an object on the accessibility bus.
std::set<Pid> pidsOnTheBus(GDBusConnection* bus) {
  std::set<Pid> out;
  GError* e = nullptr;
  GVariant* kids = g_dbus_connection_call_sync(
      bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible", "GetChildren",
      nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
  if (!kids) {
    if (e) g_error_free(e);
    return out;
  }
  GVariantIter* it = nullptr;
  g_variant_get(kids, "(a(so))", &it);
  const gchar *name, *path;
  while (g_variant_iter_loop(it, "(&s&o)", &name, &path)) {
    GVariant* pid = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!pid) continue;
    guint32 value = 0;
    g_variant_get(pid, "(u)", &value);
    out.insert(static_cast<Pid>(value));
    g_variant_unref(pid);
  }
  g_variant_iter_free(it);
  g_variant_unref(kids);
  return out;
}

std::string commandOf(Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "pid " + std::to_string(pid) : name + " (pid " + std::to_string(pid) + ")";
}

// Applications with windows that are not on the accessibility bus read as
// an application with nothing in it: say which, and what makes them answer.
void unreadableApplications(std::vector<Check>& checks, Display* d, GDBusConnection* bus) {
  if (!d) return;
  auto onBus = pidsOnTheBus(bus);
  std::set<Pid> missing;
  for (const auto& w : managedWindows(d))
    if (w.pid && *w.pid != getpid() && !onBus.count(*w.pid)) missing.insert(*w.pid);
  if (missing.empty()) {
    checks.push_back(
        {"applications on the bus", V::ok, "every application with a window is on the accessibility bus", ""});
    return;
  }
  std::string names;
  for (Pid pid : missing) names += (names.empty() ? "" : ", ") + commandOf(pid);
  checks.push_back({"applications on the bus", V::warning,
                    names + (missing.size() == 1 ? " has" : " have") +
                        " windows but no accessibility tree: reads show the application and nothing in it",
                    "start GTK 2 applications with GTK_MODULES=gail:atk-bridge, Qt applications with "
                    "QT_ACCESSIBILITY=1, Chromium and Electron with the session's accessibility switched on; an "
                    "application started before the accessibility bus must be started again; some (xterm) have no "
                    "accessibility at all: use points and captures"});
}

void accessibilityChecks(std::vector<Check>& checks, Display* d) {
  GError* e = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e));
  if (!session) {
    checks.push_back({"session bus", V::failure, std::string("cannot connect: ") + (e ? e->message : "unknown"),
                      "run inside a desktop session, or start one: tessel-desktop-session start (a private desktop "
                      "with its bus) or dbus-run-session"});
    if (e) g_error_free(e);
    return;
  }
  checks.push_back({"session bus", V::ok, "connected", ""});

  GVariant* reply =
      g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
  if (!reply) {
    checks.push_back({"accessibility bus", V::failure,
                      std::string("no accessibility bus: ") + (e ? e->message : "no answer"),
                      "install at-spi2-core (its at-spi-bus-launcher starts the bus on the session bus)"});
    if (e) g_error_free(e);
    return;
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string busAddress = address ? address : "";
  g_variant_unref(reply);
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e));
  if (!bus) {
    checks.push_back({"accessibility bus", V::failure,
                      std::string("cannot connect to it: ") + (e ? e->message : "unknown"),
                      "restart the session's accessibility bus (at-spi-bus-launcher)"});
    if (e) g_error_free(e);
    return;
  }
  checks.push_back({"accessibility bus", V::ok, "connected", ""});

  std::string error;
  Var count = property(bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                       "org.a11y.atspi.Accessible", "ChildCount", error);
  if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
    checks.push_back({"accessibility registry", V::failure, "the registry does not answer: " + error,
                      "install at-spi2-core; its at-spi2-registryd is started by the accessibility bus"});
  } else {
    int n = g_variant_get_int32(count.get());
    checks.push_back({"accessibility registry", V::ok,
                      std::to_string(n) + (n == 1 ? " application" : " applications") + " on the bus", ""});
    unreadableApplications(checks, d, bus.get());
  }

  Var enabled = property(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", error);
  bool on =
      enabled && g_variant_is_of_type(enabled.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(enabled.get());
  if (on) {
    checks.push_back({"accessibility switched on", V::ok, "org.a11y.Status IsEnabled is true", ""});
  } else {
    checks.push_back({"accessibility switched on", V::warning,
                      "IsEnabled is false: GTK and Qt applications still answer, Chromium and Electron build no tree",
                      "switch it on for one application with enableAccessibility, for a private desktop with "
                      "tessel-desktop-session start --accessibility, or for every session of your own desktop with "
                      "gsettings set org.gnome.desktop.interface toolkit-accessibility true"});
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
  accessibilityChecks(checks, display.get());
  return checks;
}

}  // namespace tessel::x11
