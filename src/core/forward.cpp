#include "core/forward.h"

#include "platform/http/proxy/reverse_proxy.h"

namespace velanx::core {

boost::asio::awaitable<void> ForwardRequestLocally(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                   int64_t port) {
  // "http://localhost:<port>": the name is resolved by the system for every new connection.
  // The proxy's coroutine is returned as it is, rather than awaited in one of our own.
  return platform::http::ProxyRequest(w, r, platform::http::ProxyTarget{.host = "localhost", .port = port});
}

}  // namespace velanx::core
