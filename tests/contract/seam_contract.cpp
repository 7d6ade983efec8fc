/*
 * Checks, for each backend the test parameter supplies, that the accessibility seam behaves as
 * promised against a live application whose main window is titled "Fixture App". SetUp builds a
 * fresh world per test. The reading helpers from seam_reads walk the tree and look up controls by
 * role and name, and eventually() polls for effects that reach the application or the tree only
 * after a delay. The tests cover tree shape, element identity, actions, writes, focus, stale
 * elements, hit testing, batched and subtree reads, and error codes. A final test checks observer
 * notifications delivered on an event loop that LoopThread runs on a thread of its own.
 */
#include "seam_contract.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "seam_reads.h"

namespace tessel::contract {

using platform::AxElement;
using platform::AxValue;
namespace E = platform::AxErrors;
namespace R = platform::AxRoles;
namespace Act = platform::AxActions;
using A = platform::AxAttribute;

// Each test gets its own world from the parameter's factory. A null world is a fatal failure in
// SetUp, so gtest does not run the test body.
void SeamContract::SetUp() {
  world_ = GetParam().make();
  ASSERT_NE(world_, nullptr) << "the world could not be set up";
}

// The condition may be called many times, so it must be safe to repeat; the notification test
// relies on this by writing a new value on each call.
bool eventually(const std::function<bool()>& condition, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that became true during the final 50 ms
  // sleep still counts; with zero seconds this is the only check.
  return condition();
}

namespace {

// The accessibility watcher's event loop on a thread of its own, as the
// helper runs it: made and run on that thread, ended from another.
class LoopThread {
 public:
  // The loop is made on the new thread itself, and the constructor blocks until started_ is set,
  // so loop() and id() already hold their final values when it returns. A backend with no loop
  // leaves loop_ null, and the thread then goes straight to done_.
  explicit LoopThread(platform::Accessibility& ax) {
    thread_ = std::thread([this, &ax] {
      std::unique_ptr<platform::AxEventLoop> loop = ax.makeEventLoop();
      {
        std::lock_guard<std::mutex> g(mutex_);
        loop_ = loop.get();
        id_ = std::this_thread::get_id();
        started_ = true;
      }
      changed_.notify_all();
      if (loop) loop->run();
      // loop_ is cleared under the mutex before the unique_ptr destroys the loop at the end of the
      // lambda, so the destructor's quit() never reaches a loop that is gone.
      std::lock_guard<std::mutex> g(mutex_);
      loop_ = nullptr;
      done_ = true;
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [this] { return started_; });
  }
  ~LoopThread() {
    // A quit asked before run() has started may be lost on some loops: it
    // is asked again until the loop has ended.
    std::unique_lock<std::mutex> g(mutex_);
    while (!done_) {
      if (loop_) loop_->quit();
      // wait_for releases the mutex, which lets the thread set done_; the 20 ms timeout is what
      // repeats quit() when no notification comes.
      changed_.wait_for(g, std::chrono::milliseconds(20));
    }
    g.unlock();
    // Joining waits until the loop object is destroyed at the end of the thread's function.
    thread_.join();
  }

  // Null when the backend gives no loop; valid until the object goes.
  platform::AxEventLoop* loop() {
    std::lock_guard<std::mutex> g(mutex_);
    return loop_;
  }
  std::thread::id id() {
    std::lock_guard<std::mutex> g(mutex_);
    return id_;
  }

 private:
  // Guards loop_, id_, started_ and done_; changed_ is signalled when started_ or done_ becomes
  // true.
  std::mutex mutex_;
  std::condition_variable changed_;
  platform::AxEventLoop* loop_ = nullptr;
  std::thread::id id_;
  bool started_ = false, done_ = false;
  std::thread thread_;
};

}  // namespace

TEST_P(SeamContract, TreeShapeRolesAndParents) {
  auto app = ax().applicationElement(world().app());
  EXPECT_EQ(roleOf(ax(), app), platform::AxRole(R::application));
  auto main = mainWindowOf(world());
  ASSERT_FALSE(main.isNull()) << "no window titled Fixture App";
  EXPECT_EQ(roleOf(ax(), main), platform::AxRole(R::window));

  struct Expected {
    platform::AxRoleKind role;
    const char* name;
  };
  const Expected controls[] = {{R::button, "Press me"},
                               {R::button, "Reset"},
                               {R::button, "Open dialog"},
                               {R::textField, "Message"},
                               {R::checkBox, "Remember me"}};
  for (const auto& c : controls) {
    auto e = find(ax(), main, c.role, c.name);
    ASSERT_FALSE(e.isNull()) << c.name;
    // The parents lead back to the window, and the element names its window.
    AxElement up = e;
    bool reached = false;
    // At most 12 steps up, so a parent chain that cycles or runs very deep cannot hang the test. A
    // missing or non-element parent ends the walk, leaving reached false.
    for (int i = 0; i < 12 && !up.isNull(); ++i) {
      auto parent = attribute(ax(), up, A::parent);
      auto* p = parent ? std::get_if<AxElement>(&*parent) : nullptr;
      if (!p) break;
      up = *p;
      if (up == main) {
        reached = true;
        break;
      }
    }
    EXPECT_TRUE(reached) << c.name << ": its parents do not reach the window";
    auto w = attribute(ax(), e, A::window);
    ASSERT_TRUE(w && std::holds_alternative<AxElement>(*w)) << c.name;
    EXPECT_EQ(std::get<AxElement>(*w), main) << c.name;
  }

  // The window's own children come in the application's order: the status
  // text before the buttons, the buttons before the field.
  std::vector<std::string> order;
  // Depth-first, parent before children, down to depth 6. Only buttons, text fields, check boxes
  // and static text are named into order, which should match the packing order of the fixture's
  // window.
  std::function<void(const AxElement&, int)> walk = [&](const AxElement& e, int depth) {
    auto role = roleOf(ax(), e).value_or(platform::AxRole());
    if (role == R::button || role == R::textField || role == R::checkBox || role == R::staticText)
      order.push_back(nameOf(ax(), e));
    if (depth < 6)
      for (const auto& k : elements(ax(), e, A::children)) walk(k, depth + 1);
  };
  walk(main, 0);
  // A name that is missing gets order.size(). For example, if "Reset" is absent, at("Reset") <
  // at("Message") fails because Reset's index exceeds every real index.
  auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("Press me"), at("Reset"));
  EXPECT_LT(at("Reset"), at("Message"));
  EXPECT_LT(at("Message"), at("Remember me"));
}

// The backend's subtree read answers what the per-element calls answer, one
// element at a time, in the same walk order (the seam's default read is
// built on them).
TEST_P(SeamContract, ASubtreeReadAnswersWhatTheElementsSayOneByOne) {
  auto main = mainWindowOf(world());
  ASSERT_FALSE(main.isNull());
  platform::AxSubtreeQuery query;
  query.roots = {main};
  auto whole = ax().readSubtree(query);
  // Qualifying the call skips virtual dispatch and runs the base class's default read, built on
  // the per-element calls, so the backend's own read can be compared with it node by node.
  auto oneByOne = ax().platform::Accessibility::readSubtree(query);
  ASSERT_EQ(whole.failure, platform::AxErrors::success);
  ASSERT_EQ(oneByOne.failure, platform::AxErrors::success);
  ASSERT_EQ(whole.nodes.size(), oneByOne.nodes.size());
  // More than five nodes, so the comparison covers the window's controls and not just the root.
  ASSERT_GT(whole.nodes.size(), 5u);
  for (std::size_t i = 0; i < whole.nodes.size(); ++i) {
    const auto& a = whole.nodes[i];
    const auto& b = oneByOne.nodes[i];
    std::string at = std::to_string(i) + " role " + std::to_string(static_cast<int>(b.role.kind)) + b.role.other + " " +
                     std::to_string(b.depth);
    EXPECT_EQ(a.element, b.element) << at;
    EXPECT_EQ(a.parent, b.parent) << at;
    EXPECT_EQ(a.depth, b.depth) << at;
    EXPECT_EQ(a.role, b.role) << at;
    EXPECT_EQ(a.title, b.title) << at;
    EXPECT_EQ(a.description, b.description) << at;
    EXPECT_EQ(a.value, b.value) << at;
    EXPECT_EQ(a.enabled, b.enabled) << at;
    EXPECT_EQ(a.focused, b.focused) << at;
    EXPECT_EQ(a.position, b.position) << at;
    EXPECT_EQ(a.size, b.size) << at;
    EXPECT_EQ(a.actions, b.actions) << at;
  }
  // Within the bounds asked for.
  query.maxDepth = 2;
  query.nodeLimit = 3;
  auto bounded = ax().readSubtree(query);
  EXPECT_LE(bounded.nodes.size(), 3u);
  // With maxDepth 2, only depths 0 and 1 may come back, and nodeLimit 3 caps the count.
  for (const auto& n : bounded.nodes) EXPECT_LE(n.depth, 1);
  // Cut by the depth, or by the node limit midway: both reads say alike
  // which elements kept children unread, and how many.
  for (auto [depth, limit] : {std::pair{2, 3000}, std::pair{12, 4}}) {
    query.maxDepth = depth;
    query.nodeLimit = limit;
    auto cut = ax().readSubtree(query);
    auto cutOneByOne = ax().platform::Accessibility::readSubtree(query);
    ASSERT_EQ(cut.nodes.size(), cutOneByOne.nodes.size()) << depth;
    bool anyCut = false;
    for (std::size_t i = 0; i < cut.nodes.size(); ++i) {
      EXPECT_EQ(cut.nodes[i].childrenNotRead, cutOneByOne.nodes[i].childrenNotRead) << depth << " " << i;
      anyCut = anyCut || cut.nodes[i].childrenNotRead > 0;
    }
    EXPECT_TRUE(anyCut) << "depth " << depth << ", limit " << limit;
  }
}

// Two separate lookups of the same control must give equal elements with equal hashes, which lets
// elements serve as keys across reads.
TEST_P(SeamContract, ElementsFromTwoReadsAreEqualAndHashAlike) {
  auto first = control(world(), R::button, "Press me");
  auto again = control(world(), R::button, "Press me");
  auto other = control(world(), R::button, "Reset");
  ASSERT_FALSE(first.isNull());
  ASSERT_FALSE(other.isNull());
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.hash(), again.hash());
  EXPECT_FALSE(first == other);
  // Reached through a parent as well.
  auto parent = attribute(ax(), first, A::parent);
  ASSERT_TRUE(parent && std::holds_alternative<AxElement>(*parent));
  auto siblings = elements(ax(), std::get<AxElement>(*parent), A::children);
  // The same element reached through its parent's children must also compare equal.
  EXPECT_NE(std::find(siblings.begin(), siblings.end(), first), siblings.end());
}

TEST_P(SeamContract, PressReachesTheApplication) {
  auto button = control(world(), R::button, "Press me");
  ASSERT_FALSE(button.isNull());
  auto actions = ax().copyActionNames(button);
  ASSERT_TRUE(actions.ok());
  EXPECT_NE(std::find(actions.value().begin(), actions.value().end(), platform::AxAction(Act::press)),
            actions.value().end());
  auto before = world().status();
  ASSERT_EQ(ax().performAction(button, Act::press), E::success);
  // rfind(..., 0) == 0 is a prefix test. The status must both change and read "pressed N", so a
  // stale "pressed" text from before cannot pass.
  EXPECT_TRUE(eventually([&] { return world().status() != before && world().status().rfind("pressed", 0) == 0; }))
      << "status stayed " << world().status();
  // The status text as the tree shows it follows.
  auto main = mainWindowOf(world());
  // The label that shows the status is found in the tree by its new text, proving the tree follows
  // the application's change.
  EXPECT_TRUE(eventually([&] { return !find(ax(), main, R::staticText, world().status()).isNull(); }));
}

TEST_P(SeamContract, SetValueReachesTheApplication) {
  auto field = control(world(), R::textField, "Message");
  ASSERT_FALSE(field.isNull());
  auto settable = ax().isAttributeSettable(field, A::value);
  ASSERT_TRUE(settable.ok());
  EXPECT_TRUE(settable.value());
  // The second text holds non-ASCII characters, so the write and the read back must carry them
  // through unchanged.
  for (std::string text : {"hello from the contract", "grüße ✓ 日本"}) {
    ASSERT_EQ(ax().setAttributeValue(field, A::value, text), E::success) << text;
    EXPECT_TRUE(eventually([&] { return world().messageText() == text; })) << world().messageText();
    EXPECT_EQ(textOf(ax(), field, A::value), text);
  }
}

TEST_P(SeamContract, FocusMovesAndIsReportedByTheApplicationAndTheSystem) {
  auto field = control(world(), R::textField, "Message");
  auto check = control(world(), R::checkBox, "Remember me");
  ASSERT_FALSE(field.isNull());
  ASSERT_FALSE(check.isNull());
  auto app = ax().applicationElement(world().app());
  auto focusedOf = [&](const AxElement& holder) {
    auto v = attribute(ax(), holder, A::focusedUIElement);
    auto* e = v ? std::get_if<AxElement>(&*v) : nullptr;
    return e ? *e : AxElement();
  };
  // The check box comes first. The fixture gives the entry focus at start, so each of the two
  // moves is a real change of focus.
  for (const auto& target : {check, field}) {
    ASSERT_EQ(ax().setAttributeValue(target, A::focused, true), E::success);
    EXPECT_TRUE(eventually([&] { return focusedOf(app) == target; })) << nameOf(ax(), target);
    // The system-wide element must agree with the application element on which control has focus.
    EXPECT_TRUE(eventually([&] { return focusedOf(ax().systemWideElement()) == target; })) << nameOf(ax(), target);
    auto focused = attribute(ax(), target, A::focused);
    ASSERT_TRUE(focused && std::holds_alternative<bool>(*focused));
    EXPECT_TRUE(std::get<bool>(*focused));
  }
}

TEST_P(SeamContract, AnElementWhoseWindowClosedAnswersInvalid) {
  world().openDialog();
  AxElement dialog, close;
  // The assignments inside the conditions keep the element found by the last successful poll.
  ASSERT_TRUE(eventually([&] { return !(dialog = window(ax(), world().app(), "Details")).isNull(); }))
      << "the dialog did not appear";
  ASSERT_TRUE(eventually([&] { return !(close = find(ax(), dialog, R::button, "Close")).isNull(); }));
  world().closeDialog();
  ASSERT_TRUE(eventually([&] { return window(ax(), world().app(), "Details").isNull(); }))
      << "the dialog is still listed";
  // close was read while the dialog lived; after the window is gone it must fail with
  // invalidUIElement rather than return stale data.
  auto role = ax().copyAttributeValue(close, A::role);
  ASSERT_FALSE(role.ok()) << "a destroyed element still reads";
  EXPECT_EQ(role.error(), E::invalidUIElement);
  EXPECT_NE(ax().performAction(close, Act::press), E::success);
  // The application itself is unharmed.
  EXPECT_FALSE(mainWindowOf(world()).isNull());
}

TEST_P(SeamContract, HitTestFindsTheControlUnderThePoint) {
  auto button = control(world(), R::button, "Open dialog");
  ASSERT_FALSE(button.isNull());
  auto frame = frameOf(ax(), button);
  ASSERT_TRUE(frame);
  // The centre of the button's frame must hit the button itself, not a child or the container
  // around it.
  auto hit = ax().elementAtPosition(ax().systemWideElement(), static_cast<float>(frame->x + frame->width / 2),
                                    static_cast<float>(frame->y + frame->height / 2));
  ASSERT_TRUE(hit.ok()) << static_cast<int>(hit.error());
  EXPECT_EQ(hit.value(), button) << "hit " << nameOf(ax(), hit.value());
  auto pid = ax().pidOf(hit.value());
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(pid.value(), world().app());
}

// A batched read is the single reads in one call: each slot holds what
// the single read answers, a failed one its error.
TEST_P(SeamContract, ABatchReadAnswersWhatSingleReadsDo) {
  // The last is the system-wide element's alone.
  const std::vector<platform::AxAttribute> names = {A::role,    A::title,    A::description, A::value,
                                                    A::enabled, A::position, A::size,        A::focusedApplication};
  const std::pair<platform::AxRoleKind, const char*> controls[] = {
      {R::button, "Press me"}, {R::textField, "Message"}, {R::checkBox, "Remember me"}};
  for (const auto& [role, name] : controls) {
    auto e = control(world(), role, name);
    ASSERT_FALSE(e.isNull()) << name;
    // The batch must have one slot per name, and each slot must equal the single read: a value on
    // success, or an AxErrorValue that wraps the error on failure.
    auto batch = ax().copyMultipleAttributeValues(e, names);
    ASSERT_TRUE(batch) << name;
    ASSERT_EQ(batch->size(), names.size()) << name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto single = ax().copyAttributeValue(e, names[i]);
      AxValue expected = single.ok() ? single.value() : AxValue(platform::AxErrorValue{single.error()});
      EXPECT_EQ((*batch)[i], expected) << name << " " << static_cast<int>(names[i]);
    }
    // focusedApplication belongs only to the system-wide element, so every control's last slot
    // must hold attributeUnsupported.
    EXPECT_EQ(batch->back(), AxValue(platform::AxErrorValue{E::attributeUnsupported})) << name;
  }
}

TEST_P(SeamContract, CallsThatCannotBeMadeSayWhy) {
  auto button = control(world(), R::button, "Press me");
  auto field = control(world(), R::textField, "Message");
  auto check = control(world(), R::checkBox, "Remember me");
  ASSERT_FALSE(button.isNull());
  ASSERT_FALSE(field.isNull());
  ASSERT_FALSE(check.isNull());
  const AxElement none;
  struct Case {
    const char* what;
    std::function<platform::AxError()> call;
    platform::AxError expected;
  };
  // A default-constructed element stands for no element, and every call on it must answer
  // illegalArgument. The system-wide element has no process, so pidOf on it must answer
  // illegalArgument as well.
  const Case cases[] = {
      {"an attribute the element lacks", [&] { return ax().copyAttributeValue(button, A::focusedApplication).error(); },
       E::attributeUnsupported},
      {"an action the element lacks",
       [&] { return ax().performAction(button, platform::AxAction::named("no such action")); }, E::actionUnsupported},
      {"a read of no element", [&] { return ax().copyAttributeValue(none, A::role).error(); }, E::illegalArgument},
      {"the actions of no element", [&] { return ax().copyActionNames(none).error(); }, E::illegalArgument},
      {"an action on no element", [&] { return ax().performAction(none, Act::press); }, E::illegalArgument},
      {"a write to no element", [&] { return ax().setAttributeValue(none, A::value, std::string("x")); },
       E::illegalArgument},
      {"the process of no element", [&] { return ax().pidOf(none).error(); }, E::illegalArgument},
      {"the process of the system-wide element", [&] { return ax().pidOf(ax().systemWideElement()).error(); },
       E::illegalArgument},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  // What may be written is known before a write is tried.
  const std::tuple<const AxElement&, platform::AxAttribute, bool> settable[] = {
      {field, A::value, true}, {field, A::focused, true}, {check, A::focused, true}, {check, A::value, false}};
  for (const auto& [e, name, expected] : settable) {
    auto answer = ax().isAttributeSettable(e, name);
    ASSERT_TRUE(answer.ok()) << nameOf(ax(), e) << " " << static_cast<int>(name);
    EXPECT_EQ(answer.value(), expected) << nameOf(ax(), e) << " " << static_cast<int>(name);
  }
}

// Notifications arrive on the watcher's loop, from the element that
// changed, and only those registered for.
TEST_P(SeamContract, NotificationsReachTheWatchersLoopFromTheElementThatChanged) {
  auto field = control(world(), R::textField, "Message");
  auto check = control(world(), R::checkBox, "Remember me");
  ASSERT_FALSE(field.isNull());
  ASSERT_FALSE(check.isNull());
  struct Heard {
    AxElement element;
    platform::AxNotification name;
    std::thread::id on;
  };
  std::mutex mutex;
  std::vector<Heard> heard;
  auto created = ax().createObserver(world().app(), [&](const AxElement& e, platform::AxNotification name) {
    std::lock_guard<std::mutex> g(mutex);
    heard.push_back({e, name, std::this_thread::get_id()});
  });
  ASSERT_TRUE(created.ok()) << static_cast<int>(created.error());
  auto observer = created.value();
  auto app = ax().applicationElement(world().app());
  ASSERT_EQ(observer->addNotification(app, platform::AxNotification::valueChanged), E::success);
  // Registering the same notification twice on the same element is refused with a distinct error
  // rather than registered again.
  EXPECT_EQ(observer->addNotification(app, platform::AxNotification::valueChanged), E::notificationAlreadyRegistered);

  // The watcher starts after registration. Its loop is made and run on its own thread, and the
  // observer is attached to that loop.
  LoopThread watcher(ax());
  ASSERT_NE(watcher.loop(), nullptr);
  watcher.loop()->addObserver(observer);
  watcher.loop()->wake();
  // The focus moves first: nobody registered for that, so it must not be
  // heard before the value change that follows.
  ASSERT_EQ(ax().setAttributeValue(check, A::focused, true), E::success);
  // A backend may start listening a moment after the observer is added:
  // the value changes until a change is heard.
  int changes = 0;
  // Each poll writes a new value ("heard 1", "heard 2", ...), so a backend that starts listening
  // late still sees a real change; changes counts the writes for the failure message.
  bool fromField = eventually([&] {
    ax().setAttributeValue(field, A::value, "heard " + std::to_string(++changes));
    std::lock_guard<std::mutex> g(mutex);
    return std::any_of(heard.begin(), heard.end(), [&](const Heard& h) {
      return h.name == platform::AxNotification::valueChanged && h.element == field;
    });
  });
  // The observer is detached before the assertions, while the watcher still runs; the watcher is
  // ended when it leaves scope.
  watcher.loop()->removeObserver(observer);
  EXPECT_TRUE(fromField) << "no AXValueChanged from the field after " << changes << " changes";
  std::lock_guard<std::mutex> g(mutex);
  // Every heard entry must be valueChanged, because the earlier focus move was not registered for.
  // Each entry must also have arrived on the watcher's thread.
  for (const auto& h : heard) {
    EXPECT_EQ(h.name, platform::AxNotification::valueChanged)
        << "heard notification " << static_cast<int>(h.name) << ", which nobody registered for";
    EXPECT_EQ(h.on, watcher.id()) << "notification " << static_cast<int>(h.name) << " arrived off the watcher's loop";
  }
}

}  // namespace tessel::contract
