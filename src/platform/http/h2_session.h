// The HTTP/2 server side of one TLS connection whose handshake chose "h2".
//
// A thin read/write loop around H2Codec on the connection's executor: one coroutine reads and
// feeds the codec, one writes what it produces, and each request stream runs the handler on a
// coroutine of its own on the same executor, so nothing inside a session needs a lock. Streams
// see the same Handler contract as HTTP/1.1 exchanges:
//   - Request: version 20, target = ":path", host = ":authority" (or the Host field), fields as
//     received with lower-case names, the body read through Body::Read, which gives the client's
//     window back only as the handler reads;
//   - ResponseWriter: a reply buffer of at most a few tens of KiB per stream; Write waits while
//     the client's window keeps it full, so a slow reader slows the handler down; Flush returns
//     once everything written is in frames on their way; Finish once the end of the reply was
//     handed to the socket; Abort resets only that stream (RST_STREAM INTERNAL_ERROR), and a
//     reply shorter than its declared length ends the same way; SwitchProtocols fails;
//   - a client that resets a stream makes its pending and later Read and Write calls fail at once.
// The server answers "OPTIONS *" itself (200, "content-length: 0"), refuses an Expect other than
// 100-continue with 417 and a header list above max_header_bytes with 431; ServerOptions::
// on_request_done is called once per handled stream after its reply was completed or abandoned.
// There are no time-outs. When the connection ends, every stream's pending calls fail, and the
// session returns only after every handler coroutine has returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/handler.h"
#include "platform/http/http1_server.h"

namespace velanx::platform::http {

// Serves the connection until it ends, then closes it. The handler must outlive the call. Runs
// on the stream's executor.
boost::asio::awaitable<void> ServeHttp2(TlsStream stream, ConnectionInfo info, Handler& handler,
                                        std::shared_ptr<const ServerOptions> options);

// Starts ServeHttp2 on the stream's executor and returns at once.
void StartHttp2(TlsStream stream, ConnectionInfo info, Handler& handler, std::shared_ptr<const ServerOptions> options);

}  // namespace velanx::platform::http
