#pragma once
// Identity of this helper as the host sees it on the wire and in the logs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/version_number.h"  // kHelperVersion, from the project's version

namespace tessel {

inline constexpr std::int64_t kProtocolVersion = 3;

// Build settings (CMake cache variables of the same names).
inline constexpr std::string_view kReverseDnsPrefix = TESSEL_REVERSE_DNS_PREFIX;
inline constexpr std::string_view kHostBundleId = TESSEL_HOST_BUNDLE_ID;

// A thread or queue label: the product's reverse-DNS prefix followed by the
// component's own suffix, for example ".computerUse.work".
inline std::string label(std::string_view suffix) { return std::string(kReverseDnsPrefix) + std::string(suffix); }

}  // namespace tessel
