// The HTTP/2 server side of one TLS connection whose handshake chose "h2".
//
// A thin read/write loop around H2Codec on the connection's executor: one coroutine reads and
// feeds the codec, one writes what it produces, and each request stream runs the handler on a
// coroutine of its own on the same executor, so nothing inside a session needs a lock. Streams
// see the same Handler contract as HTTP/1.1 exchanges:
//   - Request: version 20, target = ":path", host = ":authority" (or the Host field), fields as
//     received with lower-case names, the body read through Body::Read, which gives the client's
//     window back only as the handler reads;
//   - ResponseWriter: a reply buffer of at most 64 KiB per stream (or one larger piece), and of
//     1 MiB per connection across its streams (H2Settings::max_buffered and
//     max_connection_buffered); Write waits while the client's windows keep them
//     full, so a slow reader slows the handler down; Flush returns once everything written is in
//     frames on their way; Finish once the end of the reply was handed to the socket; Abort
//     sends what the handler wrote (the header too, if it was still held back, with no
//     Content-Length but one the handler set) and then resets only that stream (RST_STREAM
//     INTERNAL_ERROR), and a reply shorter than its declared length ends the same way; the
//     reset waits behind those bytes for the client's windows, within the write time-out;
//     SwitchProtocols fails;
//   - a client that resets a stream makes its pending and later Read and Write calls fail at once,
//     and Request::gone is emitted for it, as for every stream still handled when the connection
//     ends; a stream that the client resets before its handler started never starts it;
//   - Request::backend_share: the connection's share of backend connections for requests whose
//     body has not ended (H2Settings::backend_connections_for_open_bodies).
// The server answers "OPTIONS *" itself (200, "content-length: 0") and refuses an Expect other
// than 100-continue with 417; CONNECT never reaches the handler (the codec resets it). A client that asks too much of
// the server for little (a header list above max_header_bytes, header blocks or stream resets beyond the connection's
// budgets, see H2Settings) loses the connection (GOAWAY ENHANCE_YOUR_CALM). ServerOptions::on_request_done is called
// once per handled stream after its reply was completed or abandoned.
//
// Time-outs (ServerOptions::timeouts), all watched by one timer per connection:
//   - keep_alive_idle: no stream open for that long (PING and SETTINGS do not count) → GOAWAY
//     NO_ERROR, and the connection closes;
//   - body_idle: a handler waits in Body::Read and no DATA comes → the read fails and the stream
//     is reset (CANCEL);
//   - write_idle: a Write, Flush or Finish waits while the client's flow-control windows keep the
//     reply from moving → the stream is reset (CANCEL) and those calls fail; the socket takes no
//     byte while output waits → the connection is dropped.
// Waiting for the handler (a long poll, an event stream between its events) has no limit. A
// time-out writes no log line. When the connection ends, every stream's pending calls fail, and
// the session returns only after every handler coroutine has returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/handler.h"
#include "platform/http/server_options.h"

namespace velanx::platform::http {

// Serves the connection until it ends, then closes it. The handler must outlive the call. Runs
// on the stream's executor.
boost::asio::awaitable<void> ServeHttp2(TlsStream stream, ConnectionInfo info, Handler& handler,
                                        std::shared_ptr<const ServerOptions> options);

// Starts ServeHttp2 on the stream's executor and returns at once.
void StartHttp2(TlsStream stream, ConnectionInfo info, Handler& handler, std::shared_ptr<const ServerOptions> options);

}  // namespace velanx::platform::http
