#pragma once
// Cooperative cancellation. "cancel" only advances a process-wide epoch; a
// long operation holds a Token taken when its request started running and
// compares it with the epoch at its own check points. Nothing is interrupted
// from outside.

#include <cstdint>
#include <mutex>

namespace tessel {

class Cancellation {
 public:
  class Token {
   public:
    // A token without a source never cancels (observation samples use it).
    Token() = default;
    Token(std::int64_t epoch, const Cancellation* source) : epoch_(epoch), source_(source) {}

    // Throws HelperError{cancelled, "the action was cancelled"} once the
    // source's epoch has moved past the token's.
    void check() const;
    bool isCancelled() const;

    std::int64_t epoch() const { return epoch_; }

   private:
    std::int64_t epoch_ = 0;
    const Cancellation* source_ = nullptr;
  };

  // Advances the epoch by one (and logs it at debug level).
  void cancel();
  // A token at the current epoch with this object as its source.
  Token token() const;
  std::int64_t epoch() const;

 private:
  mutable std::mutex lock_;
  std::int64_t epoch_ = 0;
};

}  // namespace tessel
