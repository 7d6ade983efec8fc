#include "core/observation.h"

#include "core/log.h"

namespace tessel {

ObserveStatusResult Observation::stop(std::optional<Pid> pid) {
  std::lock_guard<std::mutex> g(lock_);
  if (!pid) {
    if (!sessions_.empty()) {
      Log::info("stopped observing every application (" + std::to_string(sessions_.size()) +
                " sessions)");
      sessions_.clear();
    }
  } else if (sessions_.erase(*pid) > 0) {
    Log::info("stopped observing pid " + std::to_string(*pid));
  }
  return describeLocked();
}

ObserveStatusResult Observation::status() {
  std::lock_guard<std::mutex> g(lock_);
  return describeLocked();
}

ObserveStatusResult Observation::describeLocked() const {
  ObserveStatusResult r;
  for (const auto& [pid, s] : sessions_) {  // std::map keeps pids ascending
    r.sessions.push_back(ObserveSession{s.pid, s.appId, s.startedAt, s.stopAtMs, s.intervalMs,
                                       s.content, s.samples});
  }
  r.observing = !r.sessions.empty();
  return r;
}

}  // namespace tessel
