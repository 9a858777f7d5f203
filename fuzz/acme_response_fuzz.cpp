// What an ACME server sends back: resources (directory, order, authorization, challenge, account),
// problem documents, Retry-After values, Location URLs and certificate chains. The first byte
// picks the reader, the rest is the reply.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/acme/acme_messages.h"
#include "platform/acme/cert_request.h"
#include "platform/acme/https_client.h"

namespace acme = velanx::platform::acme;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      if (auto d = acme::ParseDirectory(body); d.ok() && d.value().new_order.empty()) std::abort();
      break;
    case 1:
      if (auto o = acme::ParseOrder(body); o.ok() && o.value().status.empty()) std::abort();
      break;
    case 2:
      if (auto a = acme::ParseAuthorization(body); a.ok()) {
        for (const auto& c : a.value().challenges) {
          if (c.error) (void)c.error->Text();
        }
      }
      break;
    case 3:
      (void)acme::ParseChallenge(body);
      break;
    case 4:
      if (auto p = acme::ParseProblem(body); p.ok()) {
        if (p.value().Text().empty()) std::abort();
        (void)p.value().Is("badNonce");
      }
      break;
    case 5:
      (void)acme::ParseAccountStatus(body);
      break;
    case 6:
      if (auto r = acme::ParseRetryAfter(body, std::chrono::system_clock::from_time_t(1700000000));
          r && (r->count() < 0 || *r > std::chrono::hours(24 * 7))) {
        std::abort();
      }
      break;
    case 7:
      if (auto u = acme::ParseHttpsUrl(body); u.ok() && (u.value().host.empty() || u.value().target.empty())) {
        std::abort();
      }
      break;
    case 8:
      if (auto c = acme::ParseCertificateChain(body); c.ok() && c.value().empty()) std::abort();
      break;
  }
  return 0;
}
