#include "platform/x11/x11_platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.h"

namespace tessel::x11 {
namespace {

// D-Bus calls made by probes must never hold up the reader thread for long.
constexpr int kProbeTimeoutMs = 1000;

template <class T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unrefObject(GDBusConnection* c) { g_object_unref(c); }
void unrefVariant(GVariant* v) { g_variant_unref(v); }
using ConnectionPtr = std::unique_ptr<GDBusConnection, Deleter<GDBusConnection, unrefObject>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, unrefVariant>>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

void debugFailure(const char* call, const ErrorHolder& e) {
  if (Log::debugEnabled()) Log::debug(std::string("x11: ") + call + " failed: " + e.text());
}

// The session bus address without D-Bus autolaunch: a helper started outside
// a desktop session must not spawn a bus daemon of its own.
std::string sessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return {};
}

ConnectionPtr connectTo(const std::string& address) {
  ErrorHolder e;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &e.error);
  if (!c) debugFailure("g_dbus_connection_new_for_address_sync", e);
  return ConnectionPtr(c);
}

VariantPtr call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                const char* method, GVariant* args, const char* replyType) {
  ErrorHolder e;
  GVariant* r = g_dbus_connection_call_sync(
      c, dest, path, iface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &e.error);
  if (!r) debugFailure(method, e);
  return VariantPtr(r);
}

// The accessibility bus: its address from org.a11y.Bus on the session bus,
// and a connection to it, kept while it stays open.
class A11yBus final : public platform::Accessibility {
 public:
  bool isProcessTrusted() override {
    std::lock_guard<std::mutex> g(mutex_);
    GDBusConnection* bus = connection();
    if (!bus) return false;
    // Trusted means the registry answers with the desktop's applications.
    auto reply = call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                      "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    return reply != nullptr;
  }

 private:
  GDBusConnection* connection() {
    if (a11y_ && !g_dbus_connection_is_closed(a11y_.get())) return a11y_.get();
    a11y_.reset();
    std::string session = sessionBusAddress();
    if (session.empty()) return nullptr;
    ConnectionPtr sessionBus = connectTo(session);
    if (!sessionBus) return nullptr;
    auto reply = call(sessionBus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                      "GetAddress", nullptr, "(s)");
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return nullptr;
    a11y_ = connectTo(address);
    return a11y_.get();
  }

  std::mutex mutex_;
  ConnectionPtr a11y_;
};

int ignoreXError(Display*, XErrorEvent*) { return 0; }

class XWindowServer final : public platform::WindowServer {
 public:
  XWindowServer() { XSetErrorHandler(ignoreXError); }

  // Granted when the display opens and its root can be read.
  bool preflightScreenCaptureAccess() override {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XSetIOErrorExitHandler(d, [](Display*, void*) {}, nullptr);
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
    bool ok = image != nullptr;
    if (image) XDestroyImage(image);
    XCloseDisplay(d);
    return ok;
  }
};

// Application listing comes with the window and desktop-entry support of
// this backend; until then it answers absent and says so once.
class XWorkspace final : public platform::Workspace {
 public:
  std::vector<platform::RunningApplication> runningApplications() override {
    noteMissing();
    return {};
  }
  std::optional<platform::RunningApplication> frontmostApplication() override {
    noteMissing();
    return std::nullopt;
  }
  std::optional<platform::RunningApplication> runningApplication(Pid) override {
    noteMissing();
    return std::nullopt;
  }

 private:
  void noteMissing() {
    if (!warned_.exchange(true))
      Log::warn("x11: listing applications is not supported by this backend yet");
  }
  std::atomic<bool> warned_{false};
};

}  // namespace

struct X11Platform::Impl {
  A11yBus accessibility;
  XWindowServer windowServer;
  XWorkspace workspace;
};

X11Platform::X11Platform() : impl_(std::make_unique<Impl>()) {}
X11Platform::~X11Platform() = default;
platform::Accessibility& X11Platform::accessibility() { return impl_->accessibility; }
platform::WindowServer& X11Platform::windowServer() { return impl_->windowServer; }
platform::Workspace& X11Platform::workspace() { return impl_->workspace; }

}  // namespace tessel::x11
