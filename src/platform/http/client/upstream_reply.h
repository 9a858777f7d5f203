// Reads one HTTP/1.1 reply from a backend connection: the header, then the body piece by piece
// into the caller's buffer (the body is never gathered here), then the trailers. Interim 1xx
// replies other than 101 are read and skipped. A reply to HEAD has no body, whatever it declares.
//
// The connection must outlive the reader; one reader per exchange. Not thread-safe: calls come one
// at a time from the connection's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/client/upstream_pool.h"
#include "platform/http/headers.h"

namespace velanx::platform::http {

class UpstreamReply {
 public:
  struct Head {
    int status = 0;
    Headers header;                          // as received, "Connection" and the like included
    std::optional<uint64_t> content_length;  // nullopt when chunked or delimited by the close
    bool chunked = false;
  };

  UpstreamReply(UpstreamConn& conn, bool head_request);
  ~UpstreamReply();
  UpstreamReply(const UpstreamReply&) = delete;
  UpstreamReply& operator=(const UpstreamReply&) = delete;

  // The final reply's header (or a 101's). Failures: "EOF" when the connection closed before any
  // byte, "unexpected EOF" inside the header, "malformed HTTP response: ...", "backend reply
  // header too large", "too many 1xx informational replies", or the I/O error.
  boost::asio::awaitable<Result<Head>> ReadHead();

  // The next body piece into buf (not empty); 0 once the body is complete. An error means the
  // body broke off; later calls give it again. A piece that arrived with what was read before
  // (most short replies arrive with their header) is given without waiting.
  boost::asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf);

  // Whether the body has been read to its end (at once for a reply that has none); ReadBody then
  // gives 0.
  bool BodyComplete() const;

  // Trailer fields of a chunked body; complete once ReadBody has given 0.
  const Headers& Trailers() const;

  // Whether any byte of a reply arrived (a connection that dies before that may have been closed
  // by the backend while idle).
  bool ReceivedAny() const;

  // Whether the connection may carry another exchange: the reply was read to its end, it allows
  // keep-alive, and nothing follows it.
  bool Reusable() const;

  // Bytes read past the header and not yet parsed: after a 101, the first bytes of the new
  // protocol.
  std::string TakeBuffered();

 private:
  boost::asio::awaitable<Result<size_t>> readDirect(std::span<char> buf);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velanx::platform::http
