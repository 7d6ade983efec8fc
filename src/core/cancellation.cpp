/*
 * Implements the epoch behind cooperative cancellation: cancel raises it under the lock, and a
 * token counts as cancelled once its source's epoch is past the one it was taken at.
 */
#include "core/cancellation.h"

#include <string>

#include "base/log.h"
#include "core/protocol.h"

namespace tessel {

void Cancellation::cancel() {
  std::int64_t now;
  {
    std::lock_guard<std::mutex> g(lock_);
    now = ++epoch_;
  }
  if (Log::debugEnabled()) Log::debug("cancellation requested, epoch now " + std::to_string(now));
}

Cancellation::Token Cancellation::token() const { return Token(epoch(), this); }

std::int64_t Cancellation::epoch() const {
  std::lock_guard<std::mutex> g(lock_);
  return epoch_;
}

bool Cancellation::Token::isCancelled() const {
  if (source_ == nullptr) return false;
  // A token taken at epoch 2 is cancelled after one cancel (epoch 3); tokens taken after that
  // start at 3 and are not.
  return epoch_ < source_->epoch();
}

void Cancellation::Token::check() const {
  if (isCancelled()) throw HelperError(ErrorCode::cancelled, "the action was cancelled");
}

}  // namespace tessel
