/*
 * Maps error codes to wire strings by position, so kErrorWire must follow ErrorCode's declaration
 * order. The last code, internalError, is written as "internal".
 */
#include "core/protocol.h"

#include <array>

namespace tessel {
namespace {

constexpr std::array<std::string_view, 12> kErrorWire = {
    "accessibilityNotTrusted",
    "screenRecordingNotGranted",
    "permissionDenied",
    "helperMissing",
    "helperVersionMismatch",
    "appNotApproved",
    "appTierForbidsAction",
    "refStale",
    "targetNotFound",
    "timeout",
    "cancelled",
    "internal",
};

}  // namespace

std::string_view wireString(ErrorCode code) { return kErrorWire[static_cast<std::size_t>(code)]; }

// Linear exact-match search; unknown text gives nullopt.
std::optional<ErrorCode> errorCodeFromWire(std::string_view text) {
  for (std::size_t i = 0; i < kErrorWire.size(); ++i)
    if (kErrorWire[i] == text) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

}  // namespace tessel
