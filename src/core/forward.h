// Forwarding of one request to a plain-HTTP service on localhost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "platform/http/handler.h"

namespace velanx::core {

// Relays the request to http://localhost:<port> with a reverse proxy made for this request; all
// such proxies share one pool of connections. The reply has been written (or the client's
// connection aborted) when it returns.
boost::asio::awaitable<void> ForwardRequestLocally(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                   int64_t port);

}  // namespace velanx::core
