// A single-host reverse proxy: relays one request to a plain-HTTP backend, "http://host:port",
// over the shared pooled client, and streams the reply back.
//
// What the backend gets: HTTP/1.1 whatever the client spoke; the client's method, path and query
// (origin form, as received) and Host (Request::host, which for an absolute-form target is its
// authority); the client's fields less the hop-by-hop ones, plus "Te: trailers" when the client
// accepts trailers, "Connection: Upgrade" and "Upgrade" when it asks to switch protocols,
// "X-Forwarded-For" ending with the client's IP, "X-Forwarded-Host" (the Host sent) and
// "X-Forwarded-Proto" ("https" for a TLS client) in place of any the client sent (its
// "Forwarded" is dropped), and "Accept-Encoding: gzip" when the client states no encoding, no
// range and is not a HEAD (a gzip reply is then decoded here). No "User-Agent" is added. The body
// streams through, framed by length or chunked; an empty body is not sent.
//
// What the client gets: the backend's status, fields less hop-by-hop ones, body and trailers.
// Event streams and replies of unknown length are flushed piece by piece. A 101 turns the
// exchange into a two-way byte relay that ends when either side closes. When no reply comes
// (nothing listening, an invalid port, a name that does not resolve, a connection lost before the
// header), or the switch request names an invalid protocol, the client gets 502 with an empty
// body and the log gets "http: proxy error: <reason>". A body that breaks off after the header
// went out aborts the client's connection, and nothing is logged. A request body that the server
// finds malformed (Body::Failure kMalformed: bad chunk framing) gets 400 with "Connection: close"
// when no reply has started, and no log line; the backend connection that carried its start is
// closed, never kept.
//
// Bodies pass through fixed buffers with back-pressure both ways: a slow client slows the reads
// from the backend, a slow backend slows the reads from the client.
//
// A request with a body takes a backend connection only once the first piece of the body (or its
// end) has arrived; while the rest is still to come it also holds one of the request's
// BackendShare, when the server gives it one. A client that goes away (Request::gone) releases
// everything at once: before the proxy starts nothing is taken; a wait for a connection or a
// share ends; an exchange in progress has its backend connection closed, not kept. Its
// connection (or stream) is then cut, and nothing is logged unless its body broke off.
//
// A ReverseProxy is cheap to make (one per request is fine) and may serve many requests at once;
// the pool and the logger must outlive every request it serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "platform/http/client/upstream_pool.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"

namespace velanx::platform::http {

// The backend: "http://" + host + ":" + port. The port is taken as given and checked per request,
// so that a port that is no TCP port fails that request with 502 like any other dial failure.
struct ProxyTarget {
  std::string host;
  int64_t port = 0;
};

// Relays one request to target, as a ReverseProxy for it would. The target is the call's own, so
// only the pool and the logger must outlive the call.
boost::asio::awaitable<void> ProxyRequest(ResponseWriter& w, Request& r, ProxyTarget target,
                                          UpstreamPool& pool = SharedUpstreamPool(), log::Logger& logger = log::Std());

class ReverseProxy final : public Handler {
 public:
  explicit ReverseProxy(ProxyTarget target, UpstreamPool& pool = SharedUpstreamPool(),
                        log::Logger& logger = log::Std());

  // Relays the request; the reply has been written (or the connection aborted or switched) when
  // it returns.
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  ProxyTarget target_;
  UpstreamPool& pool_;
  log::Logger& logger_;
};

}  // namespace velanx::platform::http
