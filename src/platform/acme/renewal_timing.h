// When a certificate is renewed, and when a failed renewal is tried again. Pure functions; the
// randomness comes in as a number in [0, 1) so that callers (and tests) choose its source.
#pragma once

#include <chrono>

namespace velanx::platform::acme {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::hours kMaxRenewalMargin{24 * 30};
inline constexpr std::chrono::hours kMaxRenewalJitter{1};
inline constexpr std::chrono::minutes kRenewalAttemptLimit{10};
inline constexpr std::chrono::minutes kMinRenewalRetry{30};
inline constexpr std::chrono::minutes kMaxRenewalRetry{60};

// A third of the lifetime, at most 30 days; zero for a lifetime that is not positive.
std::chrono::seconds RenewalMargin(SystemTime notBefore, SystemTime notAfter);

// Expiry minus the margin, plus a delay of random * min(margin / 10, 1 hour), which stays below
// both bounds since random < 1.
SystemTime RenewalTime(SystemTime notBefore, SystemTime notAfter, double random);

// The pause before trying a failed renewal again: 30 minutes plus random * 30 minutes.
std::chrono::seconds RenewalRetryDelay(double random);

}  // namespace velanx::platform::acme
