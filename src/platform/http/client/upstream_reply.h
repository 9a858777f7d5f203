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
#include "platform/http/headers.h"
#include "platform/http/client/upstream_pool.h"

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

  // The final reply's header (or a 101's), read in steps by the caller, which reads the socket
  // itself rather than await a coroutine of ours (a frame and a resumption per request). TakeHead
  // gives the header once what was received holds it, or the failure; nullopt when more must be
  // read: then read from the connection into HeadRoom() (or take its failure) and hand the
  // outcome to HeadReceived, which gives the failure the read ended in, if any. Failures: "EOF"
  // when the connection closed before any byte, "unexpected EOF" inside the header, "malformed
  // HTTP response: ...", "too many 1xx informational replies", or the I/O error.
  std::optional<Result<Head>> TakeHead();
  Result<boost::asio::mutable_buffer> HeadRoom();
  std::optional<Error> HeadReceived(const boost::system::error_code& ec, size_t n);

  // The next body piece into buf (not empty); 0 once the body is complete. An error means the
  // body broke off; later calls give it again.
  boost::asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf);

  // ReadBody without waiting: the next piece or the end when what was already received gives
  // one, the error when the body broke off; nullopt when the socket must be read (then call
  // ReadBody). Most short replies arrive with their header and need no reading.
  std::optional<Result<size_t>> ReadBuffered(std::span<char> buf);

  // The whole rest of the body when it is already buffered (a short body of known length that
  // came with the head, or no body at all); nullopt otherwise. The bytes stay valid until the
  // reader is next used; TakeBufferedBody then marks them read and the body complete.
  std::optional<std::string_view> BufferedBody() const;
  void TakeBufferedBody();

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
