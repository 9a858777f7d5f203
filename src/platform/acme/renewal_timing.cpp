#include "platform/acme/renewal_timing.h"

#include <algorithm>

namespace velanx::platform::acme {
namespace {

double clampUnit(double random) { return random < 0 || !(random < 1) ? 0 : random; }

}  // namespace

std::chrono::seconds RenewalMargin(SystemTime notBefore, SystemTime notAfter) {
  if (notAfter <= notBefore) return std::chrono::seconds(0);
  const auto third = std::chrono::duration_cast<std::chrono::seconds>(notAfter - notBefore) / 3;
  return std::min<std::chrono::seconds>(third, kMaxRenewalMargin);
}

SystemTime RenewalTime(SystemTime notBefore, SystemTime notAfter, double random) {
  using std::chrono::milliseconds;
  const std::chrono::seconds margin = RenewalMargin(notBefore, notAfter);
  const milliseconds bound = std::min<milliseconds>(margin / 10, kMaxRenewalJitter);
  milliseconds jitter(static_cast<milliseconds::rep>(static_cast<double>(bound.count()) * clampUnit(random)));
  // A product that rounds up to the bound must still stay below it.
  if (jitter >= bound && bound > milliseconds::zero()) jitter = bound - milliseconds(1);
  return notAfter - margin + jitter;
}

std::chrono::seconds RenewalRetryDelay(double random) {
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(kMaxRenewalRetry - kMinRenewalRetry);
  return kMinRenewalRetry +
         std::chrono::seconds(static_cast<long long>(static_cast<double>(span.count()) * clampUnit(random)));
}

}  // namespace velanx::platform::acme
