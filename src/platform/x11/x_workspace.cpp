#include "platform/x11/x_workspace.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace tessel::x11 {
namespace {

struct AppWindow {
  Window window;
  platform::RunningApplication app;
};

std::vector<AppWindow> managed(Display* d) {
  std::vector<AppWindow> out;
  Window root = DefaultRootWindow(d);
  auto list = cardinalProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW);
  if (!list) return out;
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom gtkId = XInternAtom(d, "_GTK_APPLICATION_ID", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Pid self = static_cast<Pid>(getpid());
  for (unsigned long w : *list) {
    auto pid = cardinalProperty(d, static_cast<Window>(w), pidAtom, XA_CARDINAL);
    if (!pid || pid->empty()) continue;
    platform::RunningApplication app;
    app.pid = static_cast<Pid>((*pid)[0]);
    if (app.pid == self) continue;
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d, static_cast<Window>(w), &hint)) {
      if (hint.res_class && *hint.res_class) {
        app.localizedName = hint.res_class;
        app.bundleIdentifier = hint.res_class;
      }
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (auto id = stringProperty(d, static_cast<Window>(w), gtkId, utf8); id && !id->empty())
      app.bundleIdentifier = *id;
    app.activationPolicy = platform::ActivationPolicy::regular;
    out.push_back(AppWindow{static_cast<Window>(w), app});
  }
  return out;
}

}  // namespace

std::vector<platform::RunningApplication> XWorkspace::runningApplications() {
  XDisplay::Lock d(x_);
  std::vector<platform::RunningApplication> out;
  if (!d) return out;
  for (const auto& w : managed(d.get())) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& a) { return a.pid == w.app.pid; })) out.push_back(w.app);
  }
  return out;
}

std::optional<platform::RunningApplication> XWorkspace::frontmostApplication() {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  Display* dpy = d.get();
  auto active = cardinalProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  for (const auto& w : managed(dpy))
    if (w.window == static_cast<Window>((*active)[0])) return w.app;
  return std::nullopt;
}

std::optional<platform::RunningApplication> XWorkspace::runningApplication(Pid pid) {
  for (const auto& a : runningApplications())
    if (a.pid == pid) return a;
  return std::nullopt;
}

void XWorkspace::activate(Pid pid) {
  XDisplay::Lock d(x_);
  if (!d) return;
  Display* dpy = d.get();
  for (const auto& w : managed(dpy)) {
    if (w.app.pid != pid) continue;
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w.window;
    e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a pager asks: window managers honour it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
    return;
  }
}

// Desktop entries and launching through GIO come with the rest of this
// backend; until then no application is found installed.
std::optional<std::string> XWorkspace::applicationPath(const std::string&) { return std::nullopt; }

bool XWorkspace::fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string XWorkspace::homeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

void XWorkspace::openApplication(const std::string&, LaunchCompletion completion) {
  completion(std::nullopt, "launching applications is not supported by this backend yet");
}

}  // namespace tessel::x11
