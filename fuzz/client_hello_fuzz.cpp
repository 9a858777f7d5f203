// The ClientHello parser reads the first bytes of every connection on the HTTPS port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/net/client_hello.h"

using velanx::platform::net::HelloStatus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)velanx::platform::net::IsPlainHTTPRequest(bytes);
  const auto p = velanx::platform::net::ParseClientHello(bytes);
  switch (p.status) {
    case HelloStatus::kComplete:
      if (p.consumed > size) std::abort();
      (void)velanx::platform::net::SupportsECDSA(p.hello);
      break;
    case HelloStatus::kNeedMore:
      // The acceptor waits for `wanted` bytes: asking for what is already there would spin, and it
      // reads no more than the bound.
      if (p.wanted <= size || p.wanted > velanx::platform::net::kMaxClientHelloBytes) std::abort();
      break;
    case HelloStatus::kInvalid:
      if (p.error.empty()) std::abort();
      break;
  }
  return 0;
}
