// Writes that try the socket before waiting.
//
// A reply head or a request to a local backend nearly always fits in the socket's send buffer,
// so the write is done in the calling code; only what the socket does not take at once goes to
// an asynchronous write. That skips the composed operation, its posted completion and the
// executor copies for the usual case, which are a good part of a small request's CPU.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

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

// What is left of `buffers` after the first `written` bytes, for the asynchronous write.
template <class ConstBufferSequence>
boost::beast::buffers_suffix<ConstBufferSequence> Unwritten(const ConstBufferSequence& buffers, size_t written) {
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  rest.consume(written);
  return rest;
}

}  // namespace velanx::platform::net
