// Reads and writes that try the socket before waiting.
//
// A reply head or a request to a local backend nearly always fits in the socket's send buffer,
// and a reply is often already there when it is read, so the socket is tried in the calling
// code; only when it would block does the caller wait (for a read) or hand the rest to an
// asynchronous write. That skips the composed operations, their posted completions and the
// executor copies in the usual case, which were a good part of a small request's CPU.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "platform/net/tls_stream.h"

namespace velanx::platform::net {

// Bytes the stream took at once (possibly none). `ec` is set only for a real error, not for a
// socket that would block.
template <class ConstBufferSequence>
size_t WriteNow(boost::asio::ip::tcp::socket& s, const ConstBufferSequence& buffers, boost::system::error_code& ec) {
  ec = {};
  if (!s.non_blocking()) {
    s.non_blocking(true, ec);
    if (ec) return 0;
  }
  const size_t n = s.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return ec ? 0 : n;
}

template <class ConstBufferSequence>
size_t WriteNow(TlsStream& s, const ConstBufferSequence& buffers, boost::system::error_code& ec) {
  return s.WriteNow(buffers, ec);
}

// Any other stream (a test stream): no shortcut, everything goes through its asynchronous writes.
template <class Stream, class ConstBufferSequence>
size_t WriteNow(Stream&, const ConstBufferSequence&, boost::system::error_code& ec) {
  ec = {};
  return 0;
}

// What a read that does not wait found.
enum class ReadWant {
  kDone,      // bytes or an error (asio::error::eof at the end)
  kReadable,  // nothing yet: wait until the socket is readable, then try again
  kAsync,     // the stream must write first (TLS): leave this read to async_read_some
};
struct ReadNowResult {
  ReadWant want = ReadWant::kDone;
  boost::system::error_code ec;
  size_t bytes = 0;
};

// A plain socket (and a test stream) is left to its own asynchronous read: Asio knows from the
// poller's edges whether the socket has bytes, so it never makes a read that would block, where
// trying here first would.
template <class Stream>
ReadNowResult ReadNow(Stream&, boost::asio::mutable_buffer) {
  ReadNowResult r;
  r.want = ReadWant::kAsync;
  return r;
}

// Only a TLS stream is tried before waiting; its waits are on the socket underneath.
template <class Stream>
inline constexpr bool kReadsNow = std::is_same_v<Stream, TlsStream>;

inline ReadNowResult ReadNow(TlsStream& s, boost::asio::mutable_buffer buf) {
  const TlsStream::Step st = s.TryRead(buf.data(), buf.size());
  ReadNowResult r;
  r.ec = st.ec;
  r.bytes = st.bytes;
  if (st.want == TlsStream::Want::kRead) r.want = ReadWant::kReadable;
  if (st.want == TlsStream::Want::kWrite) r.want = ReadWant::kAsync;
  return r;
}

// Writes what the stream takes at once; what is left of `buffers` for the caller's asynchronous
// write, or nothing when all went out or `ec` reports a failure. (Not a coroutine of its own: it
// runs for every request, and the frame and resumption would cost more than the write itself.)
template <class Stream, class ConstBufferSequence>
std::optional<boost::beast::buffers_suffix<ConstBufferSequence>> WriteNowRest(Stream& s,
                                                                              const ConstBufferSequence& buffers,
                                                                              boost::system::error_code& ec) {
  const size_t now = WriteNow(s, buffers, ec);
  if (ec || now == boost::asio::buffer_size(buffers)) return std::nullopt;
  std::optional<boost::beast::buffers_suffix<ConstBufferSequence>> rest(std::in_place, buffers);
  rest->consume(now);
  return rest;
}

}  // namespace velanx::platform::net
