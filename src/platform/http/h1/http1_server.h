// The HTTP/1.1 server side of one connection, plain or TLS, and a plain HTTP server on a
// listener.
//
// One coroutine per connection owns the stream and its read buffer and serves requests one after
// the other (keep-alive; pipelined requests are answered in order), calling the handler once per
// request. What the server answers itself, without calling the handler (nor on_request_done):
//   - "OPTIONS *": 200 with "Content-Length: 0";
//   - CONNECT (nothing is tunnelled), unless ServerOptions::pass_connect: 405 with "Allow" naming
//     the other methods, connection closed;
//   - a header block larger than max_header_bytes: 431, connection closed;
//   - an HTTP/1.1 request without Host, with several Host fields, a Transfer-Encoding that does
//     not end in chunked (or names chunked twice), an absolute-form target that is no http or
//     https URI with a host, a version other than HTTP/1.0 or 1.1, or any other malformed
//     request: 400, connection closed;
//   - a Transfer-Encoding with a coding other than chunked before the final chunked (gzip,
//     identity, ...), which the server does not decode: 501, connection closed;
//   - an Expect other than 100-continue: 417.
// A target in absolute form ("http://a.example/x") names the request's host: Request::host is
// its authority, whatever the Host field says; Request::target stays as received.
// "HTTP/1.1 100 Continue" goes out when a handler starts reading the body of a request that
// expects it. A chunked body whose framing is invalid (a bad chunk size, a chunk line longer than
// 4 KiB, no CRLF after a chunk's data, a lone LF where CRLF belongs) fails the handler's
// Body::Read with BodyFailure::kMalformed, and the connection closes after the reply.
//
// ResponseWriter::Abort first hands the socket what it takes at once of the reply so far: the
// header if a status was chosen (with the handler's Content-Length, else chunked, else for
// HTTP/1.0 a body until the close) and the buffered body; then it closes the connection, with a
// reset when the body runs until the close, so that the client can tell the reply is cut short.
//
// A connection lasts until the client closes it, a reply demands closing, the handler aborts it,
// or the client runs out of time (ServerOptions::timeouts), which ends the connection without a
// reply and without a log line:
//   - request_head: the whole head of the first request within this of the connection's start,
//     of a later one within this of its first byte, however the bytes trickle in;
//   - keep_alive_idle: nothing received for this long after a reply (closed cleanly);
//   - body_idle: no byte of the request body for this long while the handler waits in
//     Body::Read (the read fails);
//   - write_idle: the client takes no byte of the reply for this long (the pending Write,
//     Flush or Finish fails).
// There is no limit on the handler itself (a backend that takes long to answer), on a reply
// flushed piece by piece while the client keeps taking it (an event stream), nor on a
// connection after SwitchProtocols.
//
// While a handler runs and the request has been read to its end, the server reads the client's
// side: when the client closes it (a half-close included: it can no longer be answered reliably)
// or the connection breaks, the request's ClientGone is emitted at once. So is it when a write
// to the client fails or a time-out ends the connection. Bytes of pipelined requests read
// meanwhile wait in the read buffer (up to 64 KiB) for their turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/server_options.h"
#include "platform/log/logger.h"
#include "platform/net/listener.h"
#include "platform/net/tls_stream.h"
#include "platform/net/worker_pool.h"

namespace velanx::platform::http {

// Serves the connection until it ends, then closes it. The handler must outlive the call. Runs
// on the stream's executor.
boost::asio::awaitable<void> ServeHttp1(PlainStream stream, ConnectionInfo info, Handler& handler,
                                        std::shared_ptr<const ServerOptions> options);
// For a TLS stream whose handshake has completed.
boost::asio::awaitable<void> ServeHttp1(TlsStream stream, ConnectionInfo info, Handler& handler,
                                        std::shared_ptr<const ServerOptions> options);

// Starts ServeHttp1 on the stream's executor and returns at once.
void StartHttp1(PlainStream stream, ConnectionInfo info, Handler& handler,
                std::shared_ptr<const ServerOptions> options);
void StartHttp1(TlsStream stream, ConnectionInfo info, Handler& handler, std::shared_ptr<const ServerOptions> options);

// Plain HTTP/1.x on every connection of the listener, each on the next worker of the pool.
// Blocks until the listener stops (Close or a lasting accept failure) and returns why. Accept
// failures are logged to logger. The handler must outlive the pool's threads.
Status ServePlainHTTP(net::Listener& listener, net::WorkerPool& pool, Handler& handler, ServerOptions options = {},
                      log::Logger& logger = log::Std());

}  // namespace velanx::platform::http
