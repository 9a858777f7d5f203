#include "platform/http/upstream_reply.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>

#include "platform/http/fields_parser.h"
#include "platform/http/parse_read.h"
#include "platform/http/piece_pool.h"

// g++ 12 pairs the awaitable frame's sized operator delete with the wrong allocation function
// when it inlines one coroutine into another, and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// The reply head is read with a small buffer: most replies (header and a short body) fit, and a
// worker relaying many at once does not hold a piece block for each while it waits.
constexpr size_t kHeadRoom = kSmallPieceSize;
// Beast reads no more than the buffer's free room at a time: a body that does not fit in what is
// left gets a piece block, else every read of it would take 512 bytes.
constexpr size_t kReadRoom = kPieceSize;
// A backend that sends interim replies without end never gets to hold the exchange for ever.
constexpr int kMaxInterimReplies = 5;

using Parser = FieldsParser<false>;

bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == bh::make_error_code(bh::error::bad_method).category();
}

}  // namespace

struct UpstreamReply::Impl {
  Impl(UpstreamConn& c, bool head) : conn(c), head_request(head), in(kMaxHeaderBytes + 65536) { in.reserve(kHeadRoom); }

  std::string errorText(const boost::system::error_code& ec) const {
    if (ec == bh::error::end_of_stream || ec == asio::error::eof) return received_any ? "unexpected EOF" : "EOF";
    if (ec == bh::error::partial_message) return "unexpected EOF";
    if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) return "backend reply header too large";
    if (isHttpError(ec)) return "malformed HTTP response: " + ec.message();
    return conn.ErrorText("read", ec);
  }

  UpstreamConn& conn;
  const bool head_request;
  beast::basic_flat_buffer<PieceAllocator<char>> in;
  std::optional<Parser> parser;
  bool received_any = false;
  bool complete = false;
  std::optional<Error> failed;
  // The rest of a body of known length is read past the parser (see ReadBody): how much is left,
  // and whether bytes came after it (the connection then carries nothing more).
  std::optional<uint64_t> direct_left;
  bool overrun = false;
};

UpstreamReply::UpstreamReply(UpstreamConn& conn, bool head_request)
    : impl_(std::make_unique<Impl>(conn, head_request)) {}
UpstreamReply::~UpstreamReply() = default;

asio::awaitable<Result<UpstreamReply::Head>> UpstreamReply::ReadHead() {
  Impl& s = *impl_;
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimReplies) {
      s.failed = Error("too many 1xx informational replies");
      co_return *s.failed;
    }
    s.parser.emplace();
    s.parser->header_limit(kMaxHeaderBytes);
    s.parser->body_limit(boost::none);
    if (s.head_request) s.parser->skip(true);
    auto [ec, n] = co_await ReadParsed(s.conn.Socket(), s.in, *s.parser, ReadUntil::kHeaderDone);
    if (n > 0 || s.in.size() > 0 || s.parser->got_some()) s.received_any = true;
    if (ec) {
      s.failed = Error(s.errorText(ec));
      co_return *s.failed;
    }
    const int status = s.parser->status;
    // An interim reply ("100 Continue", "103 Early Hints") ends at its header; the final one follows.
    if (status >= 100 && status < 200 && status != 101) continue;

    Head head;
    head.status = status;
    head.header = std::move(s.parser->header);
    head.chunked = s.parser->chunked();
    if (!head.chunked && s.parser->content_length()) head.content_length = *s.parser->content_length();
    s.complete = s.parser->is_done();
    co_return head;
  }
}

asio::awaitable<Result<size_t>> UpstreamReply::ReadBody(std::span<char> buf) {
  Impl& s = *impl_;
  if (s.failed) co_return *s.failed;
  if (!s.parser) co_return Error("http: reply header not read");
  if (buf.empty()) co_return Error("http: empty read buffer");
  Parser& p = *s.parser;
  // Once nothing of a body of known length waits in the read buffer, the rest is read from the
  // socket straight into the caller's buffer: through the parser, every byte would be copied once
  // more, from one buffer to the other, only to be counted.
  if (!s.direct_left && s.in.size() == 0 && p.is_header_done() && !p.is_done() && !p.chunked()) {
    if (const boost::optional<uint64_t> left = p.content_length_remaining()) s.direct_left = *left;
  }
  if (s.direct_left) co_return co_await readDirect(buf);
  for (;;) {
    if (p.is_done()) {
      s.complete = true;
      co_return size_t{0};
    }
    if (s.in.capacity() < kReadRoom) {
      const boost::optional<uint64_t> left = p.content_length_remaining();
      if (p.chunked() || !left || *left > s.in.capacity() - s.in.size()) s.in.reserve(kReadRoom);
    }
    p.body_data = buf.data();
    p.body_room = buf.size();
    auto [ec, n] = co_await ReadParsed(s.conn.Socket(), s.in, p, ReadUntil::kProgress);
    const size_t got = buf.size() - p.body_room;
    p.body_data = nullptr;
    p.body_room = 0;
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) {
      s.failed = Error(ec == bh::error::end_of_stream ? std::string("unexpected EOF") : s.errorText(ec));
      if (got > 0) co_return got;
      co_return *s.failed;
    }
    if (got > 0) co_return got;
  }
}

asio::awaitable<Result<size_t>> UpstreamReply::readDirect(std::span<char> buf) {
  Impl& s = *impl_;
  uint64_t& left = *s.direct_left;
  if (left == 0) {
    s.complete = true;
    co_return size_t{0};
  }
  // One byte more than the body when there is room for it: a backend that sends more than it
  // declared must not have the rest taken for the next reply on this connection.
  const size_t want = left < buf.size() ? static_cast<size_t>(left) + 1 : buf.size();
  auto [ec, n] =
      co_await s.conn.Socket().async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    s.failed = Error(s.errorText(ec));
    co_return *s.failed;
  }
  if (n > left) {
    s.overrun = true;
    n = static_cast<size_t>(left);
  }
  left -= n;
  co_return n;
}

std::optional<Result<size_t>> UpstreamReply::ReadBuffered(std::span<char> buf) {
  Impl& s = *impl_;
  if (s.failed || !s.parser || buf.empty()) return std::nullopt;  // ReadBody gives the error
  if (s.direct_left) {
    if (*s.direct_left > 0) return std::nullopt;
    s.complete = true;
    return size_t{0};
  }
  Parser& p = *s.parser;
  if (!p.is_done()) {
    if (s.in.size() == 0) return std::nullopt;
    p.body_data = buf.data();
    p.body_room = buf.size();
    boost::system::error_code ec;
    const size_t n = p.put(s.in.data(), ec);
    s.in.consume(n);
    const size_t got = buf.size() - p.body_room;
    p.body_data = nullptr;
    p.body_room = 0;
    if (ec == bh::error::need_buffer || ec == bh::error::need_more) ec = {};
    if (ec) s.failed = Error(s.errorText(ec));
    if (got > 0) return got;
    if (s.failed) return *s.failed;
    if (!p.is_done()) return std::nullopt;
  }
  s.complete = true;
  return size_t{0};
}

const Headers& UpstreamReply::Trailers() const {
  static const Headers kNone;
  return impl_->parser ? impl_->parser->trailers : kNone;
}

bool UpstreamReply::ReceivedAny() const { return impl_->received_any; }

bool UpstreamReply::Reusable() const {
  const Impl& s = *impl_;
  return s.complete && !s.failed && !s.overrun && s.parser && s.parser->keep_alive() && s.in.size() == 0;
}

std::string UpstreamReply::TakeBuffered() {
  Impl& s = *impl_;
  std::string out(s.in.size(), '\0');
  asio::buffer_copy(asio::buffer(out), s.in.data());
  s.in.consume(out.size());
  return out;
}

}  // namespace velanx::platform::http
