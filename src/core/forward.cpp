#include "core/forward.h"

#include "platform/http/reverse_proxy.h"

namespace velanx::core {

boost::asio::awaitable<void> ForwardRequestLocally(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                   int64_t port) {
  // "http://localhost:<port>": the name is resolved by the system for every new connection.
  platform::http::ReverseProxy proxy(platform::http::ProxyTarget{.host = "localhost", .port = port});
  co_await proxy.ServeHTTP(w, r);
}

}  // namespace velanx::core
