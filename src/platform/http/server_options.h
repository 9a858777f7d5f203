// What a server connection of either protocol version is told: its limits, its time-outs and
// who the client is.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/http/handler.h"
#include "platform/net/tls_stream.h"

namespace velanx::platform::http {

// How long the server waits for a client, phase by phase; a time-out ends the connection. Waiting
// for the handler (a backend's reply) has no limit here. A limit of zero is none.
struct ServerTimeouts {
  // HTTP/1.1: the whole request head, from the moment the connection is ready for it (its first
  // request) or from the first byte of a later one; dribbling does not extend it.
  std::chrono::milliseconds request_head{std::chrono::seconds(30)};
  // Nothing to do: HTTP/1.1 between requests, HTTP/2 with no open stream. Closed cleanly after it
  // (HTTP/2: GOAWAY first).
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(75)};
  // No byte of the request body while the handler waits for one.
  std::chrono::milliseconds body_idle{std::chrono::seconds(60)};
  // No progress writing the reply to the client (a reader that stopped reading).
  std::chrono::milliseconds write_idle{std::chrono::seconds(60)};
};

struct ServerOptions {
  uint32_t max_header_bytes = 1 << 20;
  // HTTP/1.1: CONNECT goes to the handler like any other method, for a server whose handler
  // answers every request itself (a redirector); by default it is refused with 405.
  bool pass_connect = false;
  ServerTimeouts timeouts;
  // Called on the connection's thread after each handled request's reply was completed or
  // abandoned, with the status sent (0 when none went out). Optional.
  std::function<void(const Request&, int status)> on_request_done;
};

// Not an aggregate on purpose: g++ 12 miscompiles a brace-initialised aggregate temporary inside
// a co_await expression, and "co_await ServeHttp1(..., ConnectionInfo{...}, ...)" is the natural
// call.
struct ConnectionInfo {
  ConnectionInfo() = default;
  ConnectionInfo(std::string remote, bool is_tls, std::string read = {})
      : remote_addr(std::move(remote)), tls(is_tls), already_read(std::move(read)) {}

  std::string remote_addr;  // "ip:port" of the client, for Request::remote_addr
  bool tls = false;
  // Bytes that the caller already read from the stream (e.g. while sniffing the protocol);
  // they are parsed before anything else.
  std::string already_read;
};

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = net::TlsStream;

}  // namespace velanx::platform::http
