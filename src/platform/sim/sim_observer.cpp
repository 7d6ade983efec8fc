/*
 * Registers an observer's interest in notifications and runs the watcher's event loop that
 * delivers them. An observer keeps its (element, notification) pairs and its loop in a Hearing
 * that the scene's lock guards. addObserver and removeObserver tie that Hearing to a loop through
 * the scene. When the scene posts, it enqueues callbacks on that loop, and run executes them in
 * order on the loop's own thread.
 */
#include "platform/sim/sim_observer.h"

namespace tessel::sim {

namespace E = platform::AxErrors;

SimObserver::SimObserver(SceneState& scene, Pid pid, platform::Accessibility::ObserverCallback callback)
    : scene_(scene), pid_(pid), callback_(std::move(callback)), hearing_(scene.guarded<Hearing>()) {}

platform::AxError SimObserver::addNotification(const platform::AxElement& element,
                                               platform::AxNotification notification) {
  auto scene = scene_.lock();
  Resolved r = scene.resolve(element);
  // Failures from resolve come back unchanged: a null handle, a dead node, or an application that
  // is gone.
  if (r.error != E::success) return r.error;
  // The element must belong to this observer's application. A system-wide handle has no
  // application, so it is refused here.
  if (!r.app || r.app->scene.pid != pid_) return E::illegalArgument;
  if (!r.app->scene.acceptsNotifications) return E::notificationUnsupported;
  auto& registrations = hearing(scene).registrations;
  for (const auto& [e, n] : registrations)
    if (n == notification && e == element) return E::notificationAlreadyRegistered;
  registrations.emplace_back(element, notification);
  return E::success;
}

void SimEventLoop::run() {
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    // The predicate guards against spurious wakeups, and against wake() when there is nothing to
    // do.
    changed_.wait(g, [this] { return queue_.quit || !queue_.work.empty(); });
    // Quit is checked before the queue, so work still pending when quit is set is never run.
    if (queue_.quit) return;
    auto work = std::move(queue_.work.front());
    queue_.work.pop_front();
    // The mutex is released during the callback, so the callback can itself enqueue work without
    // deadlocking on mutex_.
    g.unlock();
    work();
    g.lock();
  }
}

void SimEventLoop::quit() {
  std::lock_guard<std::mutex> g(mutex_);
  queue_.quit = true;
  changed_.notify_all();
}

void SimEventLoop::enqueue(std::function<void()> work) {
  std::lock_guard<std::mutex> g(mutex_);
  queue_.work.push_back(std::move(work));
  changed_.notify_all();
}

void SimEventLoop::addObserver(const std::shared_ptr<platform::AxObserver>& observer) {
  // Attaching takes the scene's lock, because the observer's Hearing is guarded by it.
  scene_.lock().attach(std::static_pointer_cast<SimObserver>(observer), this);
}

void SimEventLoop::removeObserver(const std::shared_ptr<platform::AxObserver>& observer) {
  // Detaching clears the loop, so the observer hears nothing even if the caller keeps it alive.
  scene_.lock().detach(std::static_pointer_cast<SimObserver>(observer));
}

}  // namespace tessel::sim
