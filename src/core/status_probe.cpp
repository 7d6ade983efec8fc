#include "core/status_probe.h"

#include <vector>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "core/context.h"
#include "core/methods.h"

namespace tessel {
namespace {
constexpr std::size_t kProbeStack = 256u << 10;
}  // namespace

StatusProbe::StatusProbe(platform::Platform& platform, std::chrono::milliseconds deadline)
    : platform_(platform), deadline_(deadline) {}

void StatusProbe::request(Answer answer) {
  auto state = state_;
  {
    std::lock_guard<std::mutex> g(state->mutex);
    if (!state->threadsStarted) {
      state->threadsStarted = true;
      startThreads();
    }
    ++state->requested;
    state->pending.push_back(
        Pending{std::move(answer), std::chrono::steady_clock::now() + deadline_, state->requested});
  }
  state->changed.notify_all();
}

void StatusProbe::waitAnswered(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> g(state_->mutex);
  state_->changed.wait_until(g, until, [&] { return state_->pending.empty() && state_->answering == 0; });
}

void StatusProbe::startThreads() {
  auto state = state_;
  platform::Platform* platform = &platform_;
  // The prober asks the desktop; it may wait on it for as long as the
  // desktop is stuck.
  startDetachedThread(label(".computerUse.status"), kProbeStack, [state, platform] {
    std::unique_lock<std::mutex> g(state->mutex);
    for (;;) {
      state->changed.wait(g, [&] { return state->requested > state->started; });
      state->started = state->requested;
      g.unlock();
      Probed probed;
      probed.lostDisplay = platform->windowServer().lostDisplayConnection();
      if (!probed.lostDisplay) {
        probed.accessibilityTrusted = platform->accessibility().isProcessTrusted();
        probed.screenRecordingGranted = platform->windowServer().preflightScreenCaptureAccess();
      }
      g.lock();
      state->completed = state->started;
      std::vector<Answer> ready;
      while (!state->pending.empty() && state->pending.front().ticket <= state->completed) {
        ready.push_back(std::move(state->pending.front().answer));
        state->pending.pop_front();
      }
      state->answering += ready.size();
      g.unlock();
      for (auto& a : ready) a(probed);
      g.lock();
      state->answering -= ready.size();
      state->changed.notify_all();
    }
  });
  // The watchdog answers what the prober could not in time.
  startDetachedThread(label(".computerUse.statusWatch"), kProbeStack, [state] {
    std::unique_lock<std::mutex> g(state->mutex);
    for (;;) {
      state->changed.wait(g, [&] { return !state->pending.empty(); });
      auto due = state->pending.front().deadline;
      if (state->changed.wait_until(g, due) == std::cv_status::no_timeout) continue;
      std::vector<Answer> late;
      auto now = std::chrono::steady_clock::now();
      while (!state->pending.empty() && state->pending.front().deadline <= now) {
        late.push_back(std::move(state->pending.front().answer));
        state->pending.pop_front();
      }
      state->answering += late.size();
      g.unlock();
      if (!late.empty()) Log::warn("status: the desktop did not answer the permission probes in time; answering false");
      for (auto& a : late) a(Probed{});
      g.lock();
      state->answering -= late.size();
      state->changed.notify_all();
    }
  });
}

namespace methods {

void status(Context& ctx, const NoParams&, const Cancellation::Token&,
            std::function<void(const StatusResult&)> answer) {
  ctx.statusProbe.request([answer = std::move(answer)](const StatusProbe::Probed& probed) {
    StatusResult r;
    r.installed = true;
    r.protocolVersion = kProtocolVersion;
    r.accessibilityTrusted = probed.accessibilityTrusted;
    r.screenRecordingGranted = probed.screenRecordingGranted;
    if (probed.lostDisplay) r.message = displayConnectionLost(*probed.lostDisplay).message;
    answer(r);
  });
}

}  // namespace methods

}  // namespace tessel
