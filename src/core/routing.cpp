// Routing of one request by its Host, and the certificate host policy: the two readers of the
// target table on the request path.
#include <boost/asio/this_coro.hpp>

#include "core/access_log.h"
#include "core/core_server.h"
#include "core/forward.h"
#include "platform/http/reply_forms.h"
#include "platform/text/format.h"

namespace velanx::core {

Status CoreServer::AutoCertHostPolicy(std::stop_token, std::string_view host) const {
  const auto table = Targets();
  for (const ForwardTarget& t : *table) {
    if (t.Domain == host) return Ok();
  }
  return Error(platform::text::Format("Unknown Domain: %s", host));
}

boost::asio::awaitable<void> CoreServer::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // Copied now: the access line names the request as it came, whatever forwarding does to it.
  const std::string remote = r.remote_addr;
  const std::string host = r.host;
  const std::string method = r.method;
  const std::string uri = r.target;

  // The port is copied out of the snapshot; nothing of the table is held while forwarding.
  if (const std::optional<int64_t> port = PortFor(host)) {
    co_await ForwardRequestLocally(w, r, *port);
  } else {
    (void)co_await platform::http::WriteError(w, "Domain Not Recognized", 404);
  }
  (void)co_await w.Finish();
  const auto ex = co_await boost::asio::this_coro::executor;
  LogAccess(ex, remote, host, method, uri);
}

}  // namespace velanx::core
