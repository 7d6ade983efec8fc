// Notifications: the watcher thread's loop and the observers it delivers to.
#include "platform/atspi/atspi_events.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/guarded.h"
#include "platform/atspi/atspi_bus.h"
#include "platform/atspi/atspi_focus.h"
#include "platform/atspi/atspi_names.h"

namespace tessel::atspi {

namespace {

// ---- notifications -------------------------------------------------------------

class Observer final : public platform::AxObserver {
 public:
  Observer(std::string bus, platform::Accessibility::ObserverCallback callback)
      : bus_(std::move(bus)), callback_(std::move(callback)) {}

  // Rejects an element with no bus or from another application's bus, and any notification outside
  // names(); the same element and notification twice answer notificationAlreadyRegistered.
  // Registration is kept per element, but only the notification itself lands in wanted.
  AxError addNotification(const AxElement& element, platform::AxNotification notification) override {
    const Element* e = asElement(element);
    if (!e || e->bus.empty() || e->bus != bus_) return E::invalidUIElement;
    const auto& known = names();
    if (std::find(known.begin(), known.end(), notification) == known.end()) return E::notificationUnsupported;
    return interest_.with([&](Interest& in) {
      if (!in.registered.insert({e->path, notification}).second) return E::notificationAlreadyRegistered;
      in.wanted.insert(notification);
      return E::success;
    });
  }

  const std::string& bus() const { return bus_; }
  // Events are told apart by the application that sent them, not by element.
  bool hearsWholeApplication() const override { return true; }

  // On the watcher thread.
  void deliver(const std::string& path, platform::AxNotification notification) {
    // Only the notification is checked, not the path: once any element registered for it, events
    // of every element of this application are delivered, as hearsWholeApplication says.
    if (!interest_.with([&](Interest& in) { return in.wanted.count(notification) > 0; })) return;
    callback_(makeElement(bus_, path), notification);
  }

 private:
  // The notifications AT-SPI events can stand for (atspi::notificationFor):
  // AT-SPI has no sheets, drawers or menu events of their own, and no
  // separate event for selected rows.
  static const std::vector<platform::AxNotification>& names() {
    using N = platform::AxNotification;
    // A function-local static, so the list is built once, on first use, whichever thread gets
    // there first.
    static const std::vector<N> list = {N::created,
                                        N::elementDestroyed,
                                        N::valueChanged,
                                        N::titleChanged,
                                        N::layoutChanged,
                                        N::windowCreated,
                                        N::windowMoved,
                                        N::windowResized,
                                        N::windowMiniaturized,
                                        N::windowDeminiaturized,
                                        N::mainWindowChanged,
                                        N::focusedWindowChanged,
                                        N::focusedElementChanged,
                                        N::selectedChildrenChanged,
                                        N::rowCountChanged,
                                        N::selectedTextChanged};
    return list;
  }

  std::string bus_;
  platform::Accessibility::ObserverCallback callback_;
  // registered only catches duplicate registrations; wanted is the set deliver consults.
  struct Interest {
    std::set<std::pair<std::string, platform::AxNotification>> registered;  // (path, notification)
    std::set<platform::AxNotification> wanted;
  };
  // Reached from addNotification on the caller's thread and from deliver on the watcher thread, so
  // every access goes through with.
  Guarded<Interest> interest_;
};

}  // namespace

// The watcher thread's loop: a GLib main loop on its own context, where the
// event signals of the accessibility bus arrive.
class AtspiEventLoop final : public platform::AxEventLoop {
 public:
  // The context is private to this loop; nothing arrives on it until run makes it the thread
  // default and the loop runs.
  AtspiEventLoop(AtspiBus& bus, FocusRecords& focus)
      : bus_(bus), focus_(focus), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
  ~AtspiEventLoop() override {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Unsubscribes after the loop returns but before the context is popped, so the subscriptions are
  // dropped while their context is still current.
  void run() override {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    unsubscribe();
    g_main_context_pop_thread_default(context_);
  }
  // Both may be called from any thread; wake only interrupts the context's poll.
  void quit() override { g_main_loop_quit(loop_); }
  void wake() override { g_main_context_wakeup(context_); }

  // An observer not made by newAtspiObserver is ignored. Every add requests a subscription;
  // subscribe returns early when the connection is unchanged, so repeated adds do not subscribe
  // twice.
  void addObserver(const std::shared_ptr<platform::AxObserver>& observer) override {
    auto o = std::dynamic_pointer_cast<Observer>(observer);
    if (!o) return;
    observers_.with([&](Observers& all) { all.push_back(o); });
    // Subscriptions deliver on the context that is current where they are
    // made: they are made on the loop's own thread.
    g_main_context_invoke(context_, &AtspiEventLoop::subscribeOnLoop, this);
  }
  // Subscriptions stay in place even when the last observer goes.
  void removeObserver(const std::shared_ptr<platform::AxObserver>& observer) override {
    observers_.with([&](Observers& all) {
      all.erase(
          std::remove_if(all.begin(), all.end(), [&](const std::shared_ptr<Observer>& o) { return o == observer; }),
          all.end());
    });
  }

 private:
  // G_SOURCE_REMOVE makes the invoked source run once.
  static gboolean subscribeOnLoop(gpointer data) {
    static_cast<AtspiEventLoop*>(data)->subscribe();
    return G_SOURCE_REMOVE;
  }

  // With no connection yet nothing happens; a later add tries again. A different connection
  // replaces the old subscriptions.
  void subscribe() {
    Connection c = bus_.connection();
    if (!c) return;
    if (connection_ == c) return;
    unsubscribe();
    connection_ = c;
    // Null sender, member, path and argument match every signal of the interface on the bus.
    for (const char* iface :
         {"org.a11y.atspi.Event.Object", "org.a11y.atspi.Event.Window", "org.a11y.atspi.Event.Focus"})
      ids_.push_back(g_dbus_connection_signal_subscribe(c.get(), nullptr, iface, nullptr, nullptr, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &AtspiEventLoop::onSignal, this,
                                                        nullptr));
    focus_.listening(true);
  }

  // With no connection this only clears ids_, so it can run again at loop exit after a failed or
  // repeated subscribe.
  void unsubscribe() {
    if (connection_) focus_.listening(false);
    if (connection_)
      for (guint id : ids_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    ids_.clear();
    connection_.reset();
  }

  // AT-SPI event signals start with a detail string and two integers. A reply with fewer than
  // three children, or of another shape, is dispatched with an empty detail and 0.
  static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                       const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<AtspiEventLoop*>(data);
    const gchar* detail = "";
    gint32 detail1 = 0, detail2 = 0;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(parameters) >= 3) {
      GVariant* d = g_variant_get_child_value(parameters, 0);
      GVariant* d1 = g_variant_get_child_value(parameters, 1);
      GVariant* d2 = g_variant_get_child_value(parameters, 2);
      if (g_variant_is_of_type(d, G_VARIANT_TYPE_STRING)) detail = g_variant_get_string(d, nullptr);
      if (g_variant_is_of_type(d1, G_VARIANT_TYPE_INT32)) detail1 = g_variant_get_int32(d1);
      if (g_variant_is_of_type(d2, G_VARIANT_TYPE_INT32)) detail2 = g_variant_get_int32(d2);
      // The string points into d, so it is copied before d is released; each
      // g_variant_get_child_value reference is released here.
      std::string kept = detail;
      g_variant_unref(d);
      g_variant_unref(d1);
      g_variant_unref(d2);
      self->dispatch(sender, path, iface, member, kept, detail1);
      return;
    }
    (void)detail2;
    self->dispatch(sender, path, iface, member, "", 0);
  }

  // A signal without a sender cannot be tied to an application and is dropped. A "focused" state
  // change counts as focus gained when detail1 is nonzero, lost when it is 0. Every
  // Focus-interface event counts as gained, and every other event is reported to the focus records
  // as activity of that sender.
  void dispatch(const char* sender, const char* path, const char* iface, const char* member, const std::string& detail,
                int detail1) {
    if (!sender) return;
    if (std::string_view(member) == "StateChanged" && detail == "focused")
      focus_.focusEvent(sender, path ? path : "", detail1 != 0);
    else if (std::string_view(iface) == "org.a11y.atspi.Event.Focus")
      focus_.focusEvent(sender, path ? path : "", true);
    else
      focus_.otherEvent(sender);
    auto name = atspi::notificationFor(iface, member, detail, detail1);
    if (!name) return;
    // Matching observers are copied out inside with and delivered after it returns. A callback
    // that adds or removes observers therefore does not run inside the guard.
    std::vector<std::shared_ptr<Observer>> targets;
    observers_.with([&](Observers& all) {
      for (const auto& o : all)
        if (o->bus() == sender) targets.push_back(o);
    });
    for (const auto& o : targets) o->deliver(path, *name);
  }

  AtspiBus& bus_;
  FocusRecords& focus_;
  GMainContext* context_;
  GMainLoop* loop_;
  using Observers = std::vector<std::shared_ptr<Observer>>;
  Guarded<Observers> observers_;
  // connection_ and ids_ are changed only by subscribe and unsubscribe: the first runs through
  // g_main_context_invoke on the loop's context, the second from subscribe and after the loop in
  // run.
  Connection connection_;
  std::vector<guint> ids_;
};

// The observer hears nothing until it is passed to an event loop's addObserver and given
// notifications.
std::shared_ptr<platform::AxObserver> newAtspiObserver(std::string bus,
                                                       platform::Accessibility::ObserverCallback callback) {
  return std::make_shared<Observer>(std::move(bus), std::move(callback));
}

std::unique_ptr<platform::AxEventLoop> newAtspiEventLoop(AtspiBus& bus, FocusRecords& focus) {
  return std::make_unique<AtspiEventLoop>(bus, focus);
}

}  // namespace tessel::atspi
