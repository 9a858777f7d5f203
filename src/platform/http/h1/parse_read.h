// Feeding a Beast parser from a stream, as beast::http::async_read_some and async_read_header do,
// but reading the socket directly while it has bytes and waiting only when it has none (see
// net/io_now.h for why). Results and errors are Beast's: end_of_stream for a close before any
// byte, partial_message for a close inside a message, buffer_overflow when the buffer is full.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "platform/net/io_now.h"

namespace velanx::platform::http {

enum class ReadUntil {
  kProgress,    // one step: the parser took some bytes (async_read_some)
  kHeaderDone,  // the whole header (async_read_header)
};

// Waits without limit.
struct NoWaitGuard {
  static bool BeforeWait() { return true; }
  static void AfterWait() {}
};

// A parser that looks at the bytes it waits on (FieldsParser::CheckUnparsed).
template <class Parser>
concept ChecksUnparsed = requires(Parser& p, std::string_view unparsed) {
  { p.CheckUnparsed(unparsed) } -> std::same_as<boost::system::error_code>;
};

// Completes with (error, bytes the parser took). Parser: a Beast basic_parser.
template <class Stream, class DynamicBuffer, class Parser, class Guard = NoWaitGuard>
boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadParsed(Stream& s, DynamicBuffer& b, Parser& p,
                                                                                 ReadUntil until,
                                                                                 Guard* guard = nullptr) {
  namespace asio = boost::asio;
  namespace bh = boost::beast::http;
  using boost::system::error_code;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  size_t taken = 0;
  if (until == ReadUntil::kHeaderDone && p.is_header_done()) co_return std::make_tuple(error_code{}, taken);
  for (;;) {
    if (b.size() > 0) {
      error_code ec;
      const size_t n = p.put(b.data(), ec);
      b.consume(n);
      taken += n;
      if (ec != bh::error::need_more) {
        if (ec || until == ReadUntil::kProgress || p.is_header_done()) co_return std::make_tuple(ec, taken);
        continue;  // part of what is needed: parse the rest of the buffer
      }
      if constexpr (ChecksUnparsed<Parser>) {
        const asio::const_buffer rest = *asio::buffer_sequence_begin(b.data());
        const std::string_view unparsed(static_cast<const char*>(rest.data()), rest.size());
        if (const error_code bad = p.CheckUnparsed(unparsed)) co_return std::make_tuple(bad, taken);
      }
    }
    const size_t size = boost::beast::read_size(b, 65536);
    if (size == 0) co_return std::make_tuple(error_code(bh::error::buffer_overflow), taken);
    asio::mutable_buffer room;
    try {
      room = asio::mutable_buffer(*asio::buffer_sequence_begin(b.prepare(size)));
    } catch (const std::length_error&) {
      co_return std::make_tuple(error_code(bh::error::buffer_overflow), taken);
    }
    net::ReadNowResult r = net::ReadNow(s, room);
    if constexpr (net::kReadsNow<Stream>) {
      if (r.want == net::ReadWant::kReadable) {
        if (guard != nullptr && !guard->BeforeWait())
          co_return std::make_tuple(error_code(asio::error::operation_aborted), taken);
        auto [ec, got] = co_await s.next_layer().async_receive(s.ReadRoom(), 0, kTuple);
        if (guard != nullptr) guard->AfterWait();
        if (ec == asio::error::operation_aborted) co_return std::make_tuple(ec, taken);
        s.Received(ec, got);  // the next attempt takes the bytes or reports the end or error
        continue;
      }
    }
    if (r.want == net::ReadWant::kAsync) {
      if (guard != nullptr && !guard->BeforeWait())
        co_return std::make_tuple(error_code(asio::error::operation_aborted), taken);
      auto [ec, n] = co_await s.async_read_some(room, kTuple);
      if (guard != nullptr) guard->AfterWait();
      r.ec = ec;
      r.bytes = n;
    }
    if (r.ec == asio::error::eof) {
      if (!p.got_some()) co_return std::make_tuple(error_code(bh::error::end_of_stream), taken);
      error_code ec;
      p.put_eof(ec);
      co_return std::make_tuple(ec, taken);
    }
    if (r.ec) co_return std::make_tuple(r.ec, taken);
    b.commit(r.bytes);
  }
}

}  // namespace velanx::platform::http
