#pragma once
// Baselines left behind by completed tree reads, so that "axTreeDiff" can
// prove nothing changed without reading the tree again: the watcher's
// notification count and a fingerprint of the application's windows and
// focus. At most four per process; a mark per process makes every baseline
// up to a generation incomparable.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "core/protocol.h"
#include "platform/platform.h"

namespace tessel {

namespace Hash {
// x, y, width, height rounded halves away from zero (width and height
// never negative).
std::uint64_t combine(std::uint64_t hash, const Rect& rect);
}  // namespace Hash

class AxSnapshots {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kRecordsPerProcess = 4;
  // The fingerprint's count of elements: levels and elements at most.
  static constexpr int kFingerprintDepth = 4;
  static constexpr std::int64_t kFingerprintNodes = 256;

  struct Record {
    std::int64_t generation = 0;
    Clock::time_point takenAt;
    std::uint64_t activity = 0;
    bool notificationsAvailable = false;
    std::uint64_t fingerprint = 0;
    std::optional<double> processStartedAt;
  };

  explicit AxSnapshots(platform::Platform& platform) : platform_(platform) {}

  void store(Pid pid, const Record& record);
  // The baseline a completed read leaves: stored now, with the process's
  // present start time.
  void storeAfterRead(Pid pid, std::int64_t generation, std::uint64_t activity, bool notificationsAvailable,
                      std::uint64_t fingerprint);
  // The baseline of that generation when it may still be compared.
  std::optional<Record> vouch(Pid pid, std::int64_t generation);
  void refresh(Pid pid, std::int64_t generation, std::uint64_t activity, std::uint64_t fingerprint);
  void invalidate(Pid pid, std::int64_t currentGeneration, std::string_view reason);
  // Drops everything known of a process that is gone.
  void forget(Pid pid);

  // A hash of the application's window summary and focus (no trust check,
  // no cancellation; failed reads only change what is hashed).
  std::uint64_t fingerprint(Pid pid);
  std::optional<double> processStartedAt(Pid pid);

  // For tests: the number of records kept for a process.
  std::size_t recordCount(Pid pid);

 private:
  platform::Platform& platform_;
  std::mutex lock_;
  std::map<Pid, std::vector<Record>> records_;
  std::map<Pid, std::int64_t> incomparableThrough_;
};

}  // namespace tessel
