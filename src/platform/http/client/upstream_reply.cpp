#include "platform/http/client/upstream_reply.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <stdexcept>

#include "platform/http/h1/reply_parser.h"
#include "platform/http/piece_pool.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// The reply head is read with a small buffer: most replies (header and a short body) fit, and a
// worker relaying many at once does not hold a piece block for each while it waits.
constexpr size_t kHeadRoom = kSmallPieceSize;
// A chunked body that does not fit in what is left gets a piece block, else every read of it
// would take 512 bytes.
constexpr size_t kReadRoom = kPieceSize;
// A backend that sends interim replies without end never gets to hold the exchange for ever.
constexpr int kMaxInterimReplies = 5;

using Step = ReplyParser::Step;
using Framing = ReplyParser::Framing;

}  // namespace

struct UpstreamReply::Impl {
  using Head = UpstreamReply::Head;

  Impl(UpstreamConn& c, bool head) : conn(c), head_request(head), in(kMaxHeaderBytes + 65536), parser(kMaxHeaderBytes) {
    in.reserve(kHeadRoom);
  }

  std::string errorText(const boost::system::error_code& ec) const {
    if (ec == asio::error::eof) return received_any ? "unexpected EOF" : "EOF";
    return conn.ErrorText("read", ec);
  }

  Error malformed() const {
    if (parser.HeadTooLarge()) return Error("backend reply header too large");
    return Error("malformed HTTP response: " + parser.Error());
  }

  std::string_view buffered() const {
    const auto b = in.data();
    return std::string_view(static_cast<const char*>(b.data()), b.size());
  }

  // Room for the next read at the end of the buffer; a failure when the buffer is at its bound.
  Result<asio::mutable_buffer> room() {
    const size_t size = beast::read_size(in, 65536);
    if (size > 0) {
      try {
        return *asio::buffer_sequence_begin(in.prepare(size));
      } catch (const std::length_error&) {
      }
    }
    failed = Error("backend reply header too large");
    return *failed;
  }

  // Takes what a read into room() gave; the failure when it failed.
  std::optional<Error> commit(const boost::system::error_code& ec, size_t n) {
    if (ec) {
      received_any = received_any || in.size() > 0;
      failed = Error(errorText(ec));
      return failed;
    }
    in.commit(n);
    received_any = true;
    return std::nullopt;
  }

  // Moves buffered body bytes (of a body of known length or one that runs to the close) into buf.
  size_t takeBuffered(std::span<char> buf) {
    size_t n = std::min(in.size(), buf.size());
    if (framing == Framing::kLength) n = static_cast<size_t>(std::min<uint64_t>(n, left));
    asio::buffer_copy(asio::buffer(buf.data(), n), in.data());
    in.consume(n);
    if (framing == Framing::kLength) {
      left -= n;
      complete = left == 0;
    }
    return n;
  }

  // The next piece of a chunked body from the buffer: a size, nullopt when more must be read,
  // or the failure.
  std::optional<Result<size_t>> parseChunked(std::span<char> buf) {
    size_t used = 0;
    size_t produced = 0;
    const Step st = parser.ParseChunked(buffered(), used, buf, produced);
    in.consume(used);
    if (st == Step::kFailed) failed = malformed();
    if (produced > 0) return produced;
    if (failed) return *failed;
    if (st == Step::kDone) {
      complete = true;
      return size_t{0};
    }
    return std::nullopt;
  }

  // The final head when what was received holds it, or the failure; nullopt when more must be read.
  std::optional<Result<Head>> takeHead() {
    if (failed) return *failed;
    for (;;) {
      if (!head_started) {
        if (interim > kMaxInterimReplies) {
          failed = Error("too many 1xx informational replies");
          return *failed;
        }
        parser.Start(head_request);
        head_started = true;
      }
      if (in.size() == 0) return std::nullopt;
      size_t used = 0;
      const Step st = parser.ParseHead(buffered(), used);
      if (st == Step::kMore) return std::nullopt;
      if (st == Step::kFailed) {
        failed = malformed();
        return *failed;
      }
      in.consume(used);
      head_started = false;
      const int status = parser.Status();
      // An interim reply ("100 Continue", "103 Early Hints") ends at its header; the final one follows.
      if (status >= 100 && status < 200 && status != 101) {
        ++interim;
        continue;
      }

      Head head;
      head.status = status;
      head.header = std::move(parser.Header());
      head.chunked = parser.Chunked();
      if (!head.chunked) head.content_length = parser.ContentLength();
      head_read = true;
      framing = parser.BodyFraming();
      left = framing == Framing::kLength ? *parser.ContentLength() : 0;
      complete = framing == Framing::kNone || (framing == Framing::kLength && left == 0);
      return head;
    }
  }

  // The next body piece or the end when what was already received gives one, the error when the
  // body broke off; nullopt when the socket must be read.
  std::optional<Result<size_t>> readBuffered(std::span<char> buf) {
    switch (framing) {
      case Framing::kNone:
        complete = true;
        return size_t{0};
      case Framing::kChunked:
        return parseChunked(buf);
      case Framing::kLength:
        if (left == 0) {
          complete = true;
          return size_t{0};
        }
        [[fallthrough]];
      case Framing::kClose:
        if (in.size() == 0) return std::nullopt;
        return takeBuffered(buf);
    }
    return std::nullopt;
  }

  UpstreamConn& conn;
  const bool head_request;
  beast::basic_flat_buffer<PieceAllocator<char>> in;
  ReplyParser parser;
  bool head_read = false;
  bool head_started = false;  // the parser is on a head (interim or final) not complete yet
  int interim = 0;            // interim replies read so far
  Framing framing = Framing::kNone;
  uint64_t left = 0;  // of a body of known length, bytes still to come
  bool received_any = false;
  bool complete = false;
  std::optional<Error> failed;
  bool overrun = false;  // bytes came after a body of known length
};

UpstreamReply::UpstreamReply(UpstreamConn& conn, bool head_request)
    : impl_(std::make_unique<Impl>(conn, head_request)) {}
UpstreamReply::~UpstreamReply() = default;

asio::awaitable<Result<UpstreamReply::Head>> UpstreamReply::ReadHead() {
  Impl& s = *impl_;
  for (;;) {
    if (std::optional<Result<Head>> head = s.takeHead()) co_return std::move(*head);
    const Result<asio::mutable_buffer> room = s.room();
    if (!room) co_return room.error();
    auto [ec, n] = co_await s.conn.Socket().async_read_some(room.value(), kTuple);
    if (std::optional<Error> failure = s.commit(ec, n)) co_return *failure;
  }
}

asio::awaitable<Result<size_t>> UpstreamReply::ReadBody(std::span<char> buf) {
  Impl& s = *impl_;
  if (s.failed) co_return *s.failed;
  if (!s.head_read) co_return Error("http: reply header not read");
  if (buf.empty()) co_return Error("http: empty read buffer");
  if (std::optional<Result<size_t>> now = s.readBuffered(buf)) co_return std::move(*now);
  // Nothing buffered is left of a body of known length or one that runs to the close: the rest
  // is read from the socket straight into the caller's buffer.
  if (s.framing != Framing::kChunked) co_return co_await readDirect(buf);
  for (;;) {
    if (s.in.capacity() < kReadRoom) s.in.reserve(kReadRoom);
    const Result<asio::mutable_buffer> room = s.room();
    if (!room) co_return room.error();
    auto [ec, n] = co_await s.conn.Socket().async_read_some(room.value(), kTuple);
    if (std::optional<Error> failure = s.commit(ec, n)) co_return *failure;
    if (std::optional<Result<size_t>> piece = s.parseChunked(buf)) co_return std::move(*piece);
  }
}

asio::awaitable<Result<size_t>> UpstreamReply::readDirect(std::span<char> buf) {
  Impl& s = *impl_;
  const bool by_length = s.framing == Framing::kLength;
  // One byte more than the body when there is room for it: a backend that sends more than it
  // declared must not have the rest taken for the next reply on this connection.
  const size_t want = by_length && s.left < buf.size() ? static_cast<size_t>(s.left) + 1 : buf.size();
  auto [ec, n] =
      co_await s.conn.Socket().async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof && !by_length) {
    s.complete = true;  // the body ran to the close
    co_return size_t{0};
  }
  if (ec) {
    s.failed = Error(s.errorText(ec));
    co_return *s.failed;
  }
  if (by_length) {
    if (n > s.left) {
      s.overrun = true;
      n = static_cast<size_t>(s.left);
    }
    s.left -= n;
    s.complete = s.left == 0;
  }
  co_return n;
}

const Headers& UpstreamReply::Trailers() const { return impl_->parser.Trailers(); }

bool UpstreamReply::BodyComplete() const { return impl_->head_read && impl_->complete; }

bool UpstreamReply::ReceivedAny() const { return impl_->received_any; }

bool UpstreamReply::Reusable() const {
  const Impl& s = *impl_;
  return s.complete && !s.failed && !s.overrun && s.head_read && s.parser.KeepAlive() && s.in.size() == 0;
}

std::string UpstreamReply::TakeBuffered() {
  Impl& s = *impl_;
  std::string out(s.in.size(), '\0');
  asio::buffer_copy(asio::buffer(out), s.in.data());
  s.in.consume(out.size());
  return out;
}

}  // namespace velanx::platform::http
