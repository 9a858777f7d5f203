#include "platform/http/h1/http1_connection.h"

// Per connection: one coroutine (Serve) owns the stream, the read buffer and the output buffer,
// and a Client: the connection's time limits (one timer) and the watch that reads the client's
// side while a handler runs, to notice a client that went away.
// Per request: an Exchange on that coroutine's frame is the ResponseWriter, owns the Body that
// reads the request through Beast's parser into the handler's buffer, and, after a protocol
// switch, the ByteStream. The reply's rules are its ReplyState's; the Exchange frames the body
// (length, chunked, until the close), keeps the connection alive or not, and writes.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/http/h1/fields_parser.h"
#include "platform/http/h1/http1_wire.h"
#include "platform/http/h1/parse_read.h"
#include "platform/http/handler.h"
#include "platform/http/reply_state.h"
#include "platform/net/address_text.h"
#include "platform/net/io_now.h"

namespace velanx::platform::http::http1 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

// Reply bytes are gathered up to this size before they go to the socket (unless flushed).
inline constexpr size_t kOutBufferSize = 16 * 1024;
// What a 405 for CONNECT offers instead: the methods of RFC 9110 and PATCH, each of which is
// passed on to the service, which alone knows what its resources support.
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE, PATCH";
// Unread request body that the server reads and discards to keep a connection alive.
inline constexpr uint64_t kMaxDrain = 256 * 1024;
// How long a closing connection waits for the client's end, so that a reply already sent is
// not destroyed by a reset caused by unread client bytes.
inline constexpr std::chrono::milliseconds kCloseLinger{500};
// The read buffer keeps no more than this between requests.
inline constexpr size_t kKeepBuffer = 64 * 1024;
inline constexpr size_t kBodyReadRoom = 32 * 1024;
// Bytes of the client's next requests that the watch takes into the read buffer while a handler
// runs; past this it stops reading (a departure is then noticed by the connection's own reads
// and writes only).
inline constexpr size_t kWatchLimit = 64 * 1024;

using Parser = FieldsParser<true>;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- stream-type specifics -------------------------------------------------------------------

inline void closeSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}
template <class Lowest>
void closeSocket(Lowest& s) {
  s.close();
}
template <class Stream>
void closeNow(Stream& s) {
  closeSocket(beast::get_lowest_layer(s));
}

// Cancels what waits on the socket; the connection stays usable (for a polite close).
inline void cancelSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.cancel(ec);
}
template <class Lowest>
void cancelSocket(Lowest& s) {
  s.close();
}

// Cuts the connection under whatever waits on it. Unlike a cancellation, this sticks: a read or
// write started after it (one that was about to be started again) fails too. The close that
// follows resets the connection, so that the kernel does not go on holding bytes for a client
// that takes none.
inline void dropSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}
template <class Lowest>
void dropSocket(Lowest& s) {
  s.close();
}

// Makes the coming close a reset: the client's next read fails rather than ending cleanly.
inline void resetOnClose(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
}
template <class Lowest>
void resetOnClose(Lowest&) {}

// After a close nothing may touch the stream again: a TLS stream would reach for a descriptor
// number that may belong to another connection by then.
inline bool isOpen(asio::ip::tcp::socket& s) { return s.is_open(); }
template <class Lowest>
bool isOpen(Lowest&) {
  return true;
}

// Bytes written to the socket that the client has not acknowledged yet; -1 when not known. It
// shrinks only as the client takes bytes, which is how a slow reader is told from one that stopped.
inline int64_t unacknowledged(asio::ip::tcp::socket& s) {
  int n = 0;
  if (!s.is_open() || ::ioctl(s.native_handle(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}
template <class Lowest>
int64_t unacknowledged(Lowest&) {
  return -1;
}

inline void setNoDelay(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  // Replies are gathered by the server itself; Nagle would only delay flushed pieces.
  s.set_option(asio::ip::tcp::no_delay(true), ec);
}
template <class Lowest>
void setNoDelay(Lowest&) {}

// Whether the client may still be sending: after a whole request with nothing behind it, it
// is not, and the close need not wait for it.
enum class ClientSending { kMaybe, kNo };

inline asio::awaitable<void> discardUntilEof(asio::ip::tcp::socket& s) {
  std::array<char, 4096> buf;
  uint64_t total = 0;
  while (total <= kMaxDrain) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    total += n;
  }
}

// Ends our side first and waits briefly for the client's end before closing.
inline asio::awaitable<void> closeGracefully(asio::ip::tcp::socket& s, ClientSending = ClientSending::kMaybe) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(s.get_executor(), kCloseLinger);
    co_await (discardUntilEof(s) || timer.async_wait(kTuple));
  }
  s.close(ec);
}
// Our close_notify goes out first. After a whole request, when nothing more from the client is
// here (or only its own close_notify), the socket closes at once: no unread bytes are left for
// the kernel to answer with a reset. Whether anything is here is known without asking when the
// last read took all the socket had; otherwise the socket is read once more. In every other case (a rejected or
// half-read request, a full socket buffer) it waits briefly for the client's end, so that a client still sending gets
// to read the reply before the connection goes.
inline asio::awaitable<void> closeGracefully(net::TlsStream& s, ClientSending sending = ClientSending::kMaybe) {
  using namespace asio::experimental::awaitable_operators;
  if (sending == ClientSending::kNo) {
    using Want = net::TlsStream::Want;
    const bool drained = s.SocketDrained();
    net::TlsStream::Step st = s.TryShutdown();
    if (st.want == Want::kRead && !drained) st = s.TryShutdown();
    if (st.want != Want::kWrite) {
      closeSocket(s.next_layer());
      co_return;
    }
  }
  asio::steady_timer timer(s.get_executor(), kCloseLinger);
  co_await (s.async_shutdown(kTuple) || timer.async_wait(kTuple));
  closeSocket(s.next_layer());
}
template <class Stream>
asio::awaitable<void> closeGracefully(Stream& s, ClientSending = ClientSending::kMaybe) {
  closeNow(s);
  co_return;
}

inline std::string ioErrorText(const boost::system::error_code& ec) {
  if (ec == bh::error::end_of_stream || ec == bh::error::partial_message || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  if (ec.category() == bh::make_error_code(bh::error::bad_chunk).category())
    return "http: bad request body: " + ec.message();
  return net::OsErrorText(ec);
}

inline bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bh::make_error_code(bh::error::bad_method).category() && ec != bh::error::end_of_stream &&
         ec != bh::error::partial_message;
}

// Lets the write side (reply) and the 100-continue sent from the read side take turns.
class WriteGate {
 public:
  explicit WriteGate(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // Takes the gate when it is free (the usual case, without a coroutine of its own).
  bool TryLock() {
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  asio::awaitable<void> Lock() {
    while (busy_) {
      ++waiting_;
      co_await timer_.async_wait(kTuple);
      --waiting_;
    }
    busy_ = true;
  }
  void Unlock() {
    busy_ = false;
    if (waiting_ > 0) timer_.cancel();
  }

 private:
  bool busy_ = false;
  int waiting_ = 0;
  asio::steady_timer timer_;
};

// The buffers of one connection, reused by every request on it.
struct ConnBuffers {
  // Nothing is reserved ahead: an idle connection should cost little, and a small reply needs
  // only a few hundred bytes. The buffers grow to what the connection's replies need.
  ConnBuffers(const asio::any_io_executor& ex, size_t max_in) : in(max_in), gate(ex) {}
  beast::flat_buffer in;
  std::string out;      // reply bytes not yet handed to the socket
  std::string pending;  // body written before the header went out
  WriteGate gate;
};

// ---- the client's time limits and its departure --------------------------------------------------

// The state a connection shares with its pending callbacks (the time-out timer's and the client
// watch's): one allocation per connection. A callback may run (or be destroyed unrun, when its
// io_context goes) after the connection's frame has ended.
struct ClientShared {
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // What a deadline that passed does to the connection. drop: cut it; otherwise (an idle
  // connection) only what waits is cancelled, so that it can still be closed politely.
  class Target {
   public:
    virtual void OnExpired(bool drop) = 0;
    // What unacknowledged() gives for the connection's socket.
    virtual int64_t Unacknowledged() = 0;

   protected:
    ~Target() = default;
  };

  explicit ClientShared(const asio::any_io_executor& ex, Target* t) : timer(ex), target(t) {}

  asio::steady_timer timer;
  Target* target;  // null once the connection has ended
  TimePoint read = TimePoint::max();
  TimePoint write = TimePoint::max();
  std::chrono::milliseconds write_idle{0};
  int64_t write_unacked = -1;          // when the write's wait began
  TimePoint armed = TimePoint::max();  // when the timer fires
  uint64_t generation = 0;             // of the timer's current wait
  bool read_idle = false;
  bool expired = false;
  // The connection's coroutine while it waits for the watch, resumed in place when the watch
  // ends: cheaper than a timer or a queued wake-up, and this is on every request's path.
  std::optional<asio::any_completion_handler<void()>> waiter;
};

// By when the client must have sent what the connection waits for (read) and by when a write to
// it must have made progress (write). One timer per connection serves both: it is re-armed only
// when a deadline comes earlier than the one it waits for, so a deadline that moves later (every
// request of a busy connection) is only a store, looked at when the timer fires.
class Deadlines {
 public:
  using Clock = ClientShared::Clock;
  using TimePoint = ClientShared::TimePoint;
  static constexpr TimePoint kNever = TimePoint::max();

  Deadlines(const asio::any_io_executor& ex, ClientShared::Target& target)
      : st_(std::make_shared<ClientShared>(ex, &target)) {}
  ~Deadlines() {
    st_->target = nullptr;
    // Cancelling can only fail if the poller itself fails; the timer then fires into a target
    // that is gone, which the null target already covers.
    try {
      st_->timer.cancel();
    } catch (...) {
    }
  }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Now plus the limit; a limit of zero is none.
  static TimePoint After(std::chrono::milliseconds limit) { return limit.count() > 0 ? Clock::now() + limit : kNever; }

  // idle: the connection waits between requests, and may be closed politely when it runs out.
  void ReadBy(TimePoint t, bool idle = false) {
    st_->read = t;
    st_->read_idle = idle;
    if (t < st_->armed) arm(st_, t);
  }
  // A write waits for the client to take bytes: the wait is over its limit when `idle` passes
  // without the client acknowledging any (unacked: unacknowledged() now).
  void WriteWait(std::chrono::milliseconds idle, int64_t unacked) {
    st_->write_idle = idle;
    st_->write_unacked = unacked;
    const TimePoint t = After(idle);
    st_->write = t;
    if (t < st_->armed) arm(st_, t);
  }
  void WriteDone() { st_->write = kNever; }
  // A deadline passed: the connection is over.
  bool Expired() const { return st_->expired; }

  const std::shared_ptr<ClientShared>& Shared() const { return st_; }

 private:
  struct Fire {
    std::shared_ptr<ClientShared> st;
    uint64_t generation;
    void operator()(const boost::system::error_code& ec) const {
      if (ec || generation != st->generation || st->target == nullptr || st->expired) return;
      st->armed = kNever;
      const TimePoint now = Clock::now();
      const bool read_out = st->read <= now;
      bool write_out = st->write <= now;
      if (write_out && st->write_unacked >= 0) {
        // The writable edge comes only once much of the socket's buffer has drained; a client
        // that reads slowly shows its progress in what it has acknowledged.
        const int64_t unacked = st->target->Unacknowledged();
        if (unacked >= 0 && unacked < st->write_unacked) {
          st->write_unacked = unacked;
          st->write = now + st->write_idle;
          write_out = false;
        }
      }
      if (read_out || write_out) {
        st->expired = true;
        st->target->OnExpired(write_out || !st->read_idle);
        return;
      }
      const TimePoint next = std::min(st->read, st->write);
      if (next != kNever) arm(st, next);
    }
  };
  static void arm(const std::shared_ptr<ClientShared>& st, TimePoint t) {
    st->armed = t;
    ++st->generation;
    st->timer.expires_at(t);
    st->timer.async_wait(Fire{st, st->generation});
  }

  std::shared_ptr<ClientShared> st_;
};

// The request head: one deadline for all of it, set at its first wait (for a connection's first
// request, at the connection's start), so that dribbling bytes does not extend it.
struct HeadWait {
  Deadlines& deadlines;
  std::chrono::milliseconds limit;
  bool started;
  bool BeforeWait() {
    if (deadlines.Expired()) return false;
    if (!started) {
      started = true;
      deadlines.ReadBy(Deadlines::After(limit));
    }
    return true;
  }
  static void AfterWait() {}
};

// The request body: each wait for the client's next bytes is limited; the time the handler takes
// between reads is not.
struct BodyWait {
  Deadlines& deadlines;
  std::chrono::milliseconds idle;
  bool BeforeWait() {
    if (deadlines.Expired()) return false;
    deadlines.ReadBy(Deadlines::After(idle));
    return true;
  }
  void AfterWait() { deadlines.ReadBy(Deadlines::kNever); }
};

// What the connection knows of its client: its time limits, and a watch on its side of the
// connection. The watch reads while nobody else does: while a handler runs after the whole request
// was read, so that a client that closes (or half-closes: it can no longer be answered reliably)
// or breaks the connection is noticed at once and the request's ClientGone emitted; and between
// requests, where it is the wait for the next request. What it reads (a pipelined request) stays
// in the read buffer for the next parse. Its completions write to the connection's frame, so Serve
// ends only once no watch is pending.
template <class Stream>
class Client final : public ClientShared::Target {
 public:
  Client(Stream& s, beast::flat_buffer& in) : s_(s), in_(in), deadlines_(s.get_executor(), *this) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() = default;

  Deadlines& Limits() { return deadlines_; }

  // Starts watching for the request whose ClientGone is given, or (nullptr) for the next request.
  // A client seen gone before is gone for this request too.
  void Watch(ClientGone* gone) {
    gone_ = gone;
    if (ended_) {
      if (gone_ != nullptr) gone_->Emit();
      return;
    }
    if (pending_ || deadlines_.Expired() || !isOpen(beast::get_lowest_layer(s_))) return;
    stopping_ = false;
    if (in_.capacity() > kKeepBuffer && in_.size() <= kKeepBuffer) in_.shrink_to_fit();
    if constexpr (net::kReadsNow<Stream>) {
      pull();
    } else {
      receive();
    }
  }
  // The request is over: nothing more is emitted for it.
  void Detach() { gone_ = nullptr; }
  bool Pending() const { return pending_; }
  // The client's end of the stream, or a failure, was seen.
  bool Ended() const { return ended_; }

  // One wait for the watch to end by itself (bytes between requests, the client's end, a
  // failure) or to be cancelled; repeat while Pending().
  auto Wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, ClientShared* sh) { sh->waiter.emplace(std::move(handler)); }, asio::use_awaitable,
        deadlines_.Shared().get());
  }
  // Ends the watch and waits until it has (a coroutine of its own: only off the common path).
  asio::awaitable<void> Stop() {
    stopping_ = true;
    if (pending_) cancel_.emit(asio::cancellation_type::terminal);
    while (pending_) co_await Wait();
  }

  int64_t Unacknowledged() override { return unacknowledged(beast::get_lowest_layer(s_)); }

  void OnExpired(bool drop) override {
    if (gone_ != nullptr) gone_->Emit();
    if (drop) {
      dropSocket(beast::get_lowest_layer(s_));
    } else {
      cancelSocket(beast::get_lowest_layer(s_));
    }
  }

 private:
  // Holds the shared state. Destroyed unrun (its io_context went), it takes the connection's
  // wait, and with it the connection's frame, along.
  template <bool kTls>
  class Done {
   public:
    Done(Client* c, std::shared_ptr<ClientShared> sh) : c_(c), sh_(std::move(sh)) {}
    Done(Done&& o) noexcept = default;
    Done& operator=(Done&&) = delete;
    ~Done() {
      if (sh_ && sh_->waiter) {
        const asio::any_completion_handler<void()> abandoned = std::move(*sh_->waiter);
        sh_->waiter.reset();
      }
    }
    void operator()(const boost::system::error_code& ec, size_t n) {
      const std::shared_ptr<ClientShared> sh = std::move(sh_);
      if (sh->target == nullptr) return;
      if constexpr (kTls) {
        c_->onRoom(ec, n);
      } else {
        c_->onRead(ec, n);
      }
    }

   private:
    Client* c_;
    std::shared_ptr<ClientShared> sh_;
  };

  // Room for the next read, within the watch's bound.
  size_t room() const {
    return in_.size() >= kWatchLimit ? 0 : std::min(beast::read_size(in_, 65536), kWatchLimit - in_.size());
  }
  // Whether a watch that found bytes goes on: while a handler runs; between requests the bytes
  // are the next one.
  bool goOn() const { return gone_ != nullptr && !stopping_ && !deadlines_.Expired(); }

  // A plain stream: the read goes straight to the read buffer.
  void receive() {
    const size_t n = room();
    if (n == 0) return;
    pending_ = true;
    s_.async_read_some(in_.prepare(n),
                       asio::bind_cancellation_slot(cancel_.slot(), Done<false>(this, deadlines_.Shared())));
  }
  void onRead(const boost::system::error_code& ec, size_t n) {
    pending_ = false;
    if (!ec) {
      in_.commit(n);
      if (goOn() && isOpen(beast::get_lowest_layer(s_))) receive();
    } else if (ec != asio::error::operation_aborted) {
      left();
    }
    if (!pending_) wake();
  }

  // TLS: records already read ahead are taken first; the wait is a receive into the stream's
  // own small room, as its reads do.
  void pull() {
    for (;;) {
      const size_t n = room();
      if (n == 0 || deadlines_.Expired()) break;
      const asio::mutable_buffer buf = in_.prepare(n);
      const net::TlsStream::Step st = s_.TryRead(buf.data(), buf.size());
      if (st.want == net::TlsStream::Want::kRead) {
        if (stopping_) break;
        pending_ = true;
        s_.next_layer().async_receive(
            s_.ReadRoom(), 0, asio::bind_cancellation_slot(cancel_.slot(), Done<true>(this, deadlines_.Shared())));
        return;
      }
      // A read that must write first (a key update to a client that takes nothing) is left to
      // the connection's own next read.
      if (st.want == net::TlsStream::Want::kWrite) break;
      if (st.ec) {
        left();
        break;
      }
      in_.commit(st.bytes);
      if (!goOn()) break;
    }
    wake();
  }
  void onRoom(const boost::system::error_code& ec, size_t n) {
    pending_ = false;
    if (ec == asio::error::operation_aborted || !isOpen(beast::get_lowest_layer(s_))) {
      wake();
      return;
    }
    s_.Received(ec, n);
    pull();
  }

  void left() {
    ended_ = true;
    if (gone_ != nullptr) gone_->Emit();
  }
  // Resumes the connection's coroutine here, if it waits; nothing of this object may be
  // touched after it.
  void wake() {
    ClientShared& sh = *deadlines_.Shared();
    if (!sh.waiter) return;
    asio::any_completion_handler<void()> waiter = std::move(*sh.waiter);
    sh.waiter.reset();
    std::move(waiter)();
  }

  Stream& s_;
  beast::flat_buffer& in_;
  Deadlines deadlines_;
  asio::cancellation_signal cancel_;
  ClientGone* gone_ = nullptr;
  bool pending_ = false;
  bool stopping_ = false;
  bool ended_ = false;
};

// Writes what the socket did not take at once. Each wait is limited by the write time-out: a
// client that takes no byte for that long is cut off; one that takes bytes slowly is not.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> writeRest(Stream& s, Deadlines& deadlines, std::chrono::milliseconds idle,
                                                     beast::buffers_suffix<Buffers> rest) {
  boost::system::error_code ec;
  while (asio::buffer_size(rest) > 0) {
    if (deadlines.Expired()) {
      ec = asio::error::timed_out;
      break;
    }
    // Only here, where the socket is full: the common write never waits.
    if (idle.count() > 0) deadlines.WriteWait(idle, unacknowledged(beast::get_lowest_layer(s)));
    auto [wec, n] = co_await s.async_write_some(rest, kTuple);
    rest.consume(n);
    if (wec) {
      ec = wec;
      break;
    }
  }
  deadlines.WriteDone();
  if (ec && deadlines.Expired()) ec = asio::error::timed_out;
  co_return ec;
}

// Writes all of buffers: at once if the socket takes them, else through writeRest.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> writeAll(Stream& s, Deadlines& deadlines, std::chrono::milliseconds idle,
                                                    const Buffers& buffers) {
  boost::system::error_code ec;
  if (deadlines.Expired()) co_return asio::error::timed_out;
  if (auto rest = net::WriteNowRest(s, buffers, ec)) {
    const boost::system::error_code wec = co_await writeRest(s, deadlines, idle, std::move(*rest));
    ec = wec;
  }
  co_return ec;
}

// ---- one request ------------------------------------------------------------------------------

template <class Stream>
class Exchange final : public ResponseWriter {
 public:
  Exchange(Stream& s, ConnBuffers& b, Client<Stream>& client, const ServerTimeouts& limits, Parser& parser,
           Request& req)
      : s_(s),
        b_(b),
        client_(client),
        limits_(limits),
        parser_(parser),
        req_(req),
        body_(*this),
        raw_(*this),
        reply_(
            ReplyState::Options{.head = req.method == "HEAD", .may_switch = true, .trailers_need_unknown_length = true},
            b.pending) {
    keep_alive_ = parser.keep_alive();
    expect_continue_ = req.version >= 11 && EqualFold(req.header.Get("Expect"), "100-continue") && !parser.is_done();
    req.body = &body_;
    req.gone = &gone_;
    b_.out.clear();
  }
  ~Exchange() override { client_.Detach(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Headers& Header() override { return reply_.Header(); }
  Headers& Trailer() override { return reply_.Trailer(); }

  void WriteHeader(int status) override { reply_.WriteHeader(status); }

  asio::awaitable<Status> Write(std::string_view piece) override {
    if (Status st = writable(); !st) co_return st;
    if (Status st = reply_.Admit(piece); !st) co_return st;
    // Most pieces are held back before the header or fit in the output buffer after it: done
    // without waiting, and without a coroutine besides this one.
    if (reply_.Place(piece) != ReplyState::Placed::kSend) co_return Ok();
    if (!b_.gate.TryLock()) co_await b_.gate.Lock();
    Status st = writable();
    if (st) {
      if (!reply_.HeaderSent()) commitHeader(false);
      reply_.Sent(piece.size());
      if (framing_ == Framing::kChunked) {
        AppendChunkSize(b_.out, piece.size());
        if (b_.out.size() + piece.size() + 2 <= kOutBufferSize) {
          b_.out += piece;
          b_.out += "\r\n";
        } else {
          st = co_await send(piece, "\r\n");
        }
      } else if (b_.out.size() + piece.size() <= kOutBufferSize) {
        b_.out += piece;
      } else {
        st = co_await send(piece, {});
      }
    }
    b_.gate.Unlock();
    co_return st;
  }

  asio::awaitable<Status> Flush() override {
    if (auto st = writable(); !st) co_return st;
    if (!b_.gate.TryLock()) co_await b_.gate.Lock();
    Status st = writable();
    if (st) {
      if (!reply_.HeaderSent()) commitHeader(false);
      st = co_await send({}, {});
    }
    b_.gate.Unlock();
    co_return st;
  }

  asio::awaitable<Status> Finish() override {
    if (Settled()) co_return SettledResult();
    if (!b_.gate.TryLock()) co_await b_.gate.Lock();
    Status result = Ok();
    if (phase_ == Phase::kOpen) {
      if (!reply_.HeaderSent()) commitHeader(true);
      if (framing_ == Framing::kChunked) {
        b_.out += "0\r\n";
        AppendHeaderFields(b_.out, reply_.Trailer());
        b_.out += "\r\n";
      } else if (framing_ == Framing::kLength) {
        result = reply_.CheckLength();
        // The client would wait for the missing bytes; only closing tells it the reply ended.
        if (!result) keep_alive_ = false;
      }
      const Status sent = co_await send({}, {});
      if (!sent) result = sent;
      if (phase_ == Phase::kOpen) phase_ = Phase::kFinished;
    } else if (phase_ == Phase::kAborted) {
      result = Error("http: connection aborted");
    }
    finish_result_ = result;
    b_.gate.Unlock();
    co_return result;
  }

  void Abort() override {
    if (phase_ == Phase::kAborted) return;
    const bool open = phase_ == Phase::kOpen;
    phase_ = Phase::kAborted;
    keep_alive_ = false;
    // What was written goes out first, so that the client sees a reply cut short rather than
    // none. Only what the socket takes at once: nothing waits for a client once it is aborted.
    // A write in progress (gate taken) keeps the socket to itself; its bytes are all there is.
    bool reset = false;
    if (open && !broken_ && !client_.Limits().Expired() && !gone_.Gone() && isOpen(beast::get_lowest_layer(s_)) &&
        b_.gate.TryLock()) {
      // Not final: a reply of unknown length is chunked without its last chunk, so that it
      // cannot pass for a whole one.
      if (!reply_.HeaderSent() && reply_.StatusCode() != 0) commitHeader(false);
      if (!b_.out.empty()) {
        boost::system::error_code ec;
        const std::array<asio::const_buffer, 1> bufs{asio::buffer(b_.out)};
        (void)net::WriteNow(s_, bufs, ec);
        b_.out.clear();
      }
      // A body that runs until the close would look whole after an orderly one.
      reset = reply_.HeaderSent() && framing_ == Framing::kUntilClose;
      b_.gate.Unlock();
    }
    if (reset) resetOnClose(beast::get_lowest_layer(s_));
    closeNow(s_);
  }

  asio::awaitable<Result<ByteStream*>> SwitchProtocols() override {
    if (reply_.HeaderSent() || phase_ != Phase::kOpen) co_return Error("http: header already sent");
    if (req_.version < 11) co_return Error("http: protocols can only be switched on HTTP/1.1");
    if (!parser_.is_done()) co_return Error("http: request body not read to its end before switching protocols");
    // From here on the relay reads the client; what the watch read is in the buffer for it.
    switching_ = true;
    client_.Detach();
    if (client_.Pending()) co_await client_.Stop();
    if (client_.Ended()) co_return Error("http: client went away");
    if (!b_.gate.TryLock()) co_await b_.gate.Lock();
    reply_.CommitSwitch();
    phase_ = Phase::kSwitched;
    keep_alive_ = false;
    AppendStatusLine(b_.out, 101);
    AppendHeaderFields(b_.out, reply_.Header());
    b_.out += "\r\n";
    const Status st = co_await send({}, {});
    b_.gate.Unlock();
    if (!st) co_return st.error();
    co_return static_cast<ByteStream*>(&raw_);
  }

  bool HeaderSent() const override { return reply_.HeaderSent(); }
  int StatusCode() const override { return reply_.StatusCode(); }

  // For the connection loop.
  bool KeepAlive() const { return keep_alive_; }
  bool Aborted() const { return phase_ == Phase::kAborted; }
  bool Switched() const { return phase_ == Phase::kSwitched; }
  // Whether the reply is over already, so that Finish would only give its result.
  bool Settled() const { return phase_ != Phase::kOpen; }
  // What Finish gives once the reply is over.
  Status SettledResult() const {
    switch (phase_) {
      case Phase::kFinished:
        return finish_result_;
      case Phase::kAborted:
        return Error("http: connection aborted");
      case Phase::kOpen:
      case Phase::kSwitched:
        break;
    }
    return Ok();
  }
  int SentStatus() const { return reply_.HeaderSent() ? reply_.StatusCode() : 0; }

  // Watches the client once the whole request has been read (at once for one without body).
  void WatchClient() {
    if (watching_ || switching_ || handled_ || phase_ != Phase::kOpen || !parser_.is_done()) return;
    watching_ = true;
    client_.Watch(&gone_);
  }
  // The handler has returned: ClientGone is not emitted after this, when nothing may be bound
  // to it any more.
  void HandlerDone() {
    handled_ = true;
    client_.Detach();
  }

  // Reads and discards what the handler left of the request body, so that the next request
  // can be read; fails when there is too much of it.
  asio::awaitable<Status> DrainBody() {
    std::array<char, 8192> scratch;
    uint64_t total = 0;
    while (total <= kMaxDrain) {
      auto r = co_await body_.Read(scratch);
      if (!r) co_return r.error();
      if (r.value() == 0) co_return Ok();
      total += r.value();
    }
    co_return Error("http: too much unread request body");
  }

 private:
  enum class Phase { kOpen, kFinished, kAborted, kSwitched };
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  class RequestBody final : public Body {
   public:
    explicit RequestBody(Exchange& ex) : ex_(ex) {}

    asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
      if (buf.empty()) co_return Error("http: empty read buffer");
      if (error_) co_return *error_;
      Parser& p = ex_.parser_;
      if (p.is_done()) {
        collectTrailers();
        co_return size_t{0};
      }
      if (const Status st = co_await ex_.sendContinue(); !st) {
        error_ = st.error();
        failure_ = ex_.client_.Limits().Expired() ? BodyFailure::kTimedOut : BodyFailure::kGone;
        co_return *error_;
      }
      // Room for whole pieces while a body is read: otherwise the buffer grows 512 bytes at a time
      // and a large upload costs one read per 512 bytes. Idle connections keep their small buffer.
      if (auto& in = ex_.b_.in; in.capacity() - in.size() < kBodyReadRoom) in.reserve(in.size() + kBodyReadRoom);
      BodyWait wait{ex_.client_.Limits(), ex_.limits_.body_idle};
      for (;;) {
        p.body_data = buf.data();
        p.body_room = buf.size();
        auto [ec, n] = co_await ReadParsed(ex_.s_, ex_.b_.in, p, ReadUntil::kProgress, &wait);
        const size_t got = buf.size() - p.body_room;
        p.body_data = nullptr;
        p.body_room = 0;
        if (ec == bh::error::need_buffer) ec = {};
        if (ec) {
          ex_.keep_alive_ = false;
          if (ex_.client_.Limits().Expired()) {
            error_ = Error("http: request body timed out");
            failure_ = BodyFailure::kTimedOut;
          } else if (isParseError(ec)) {
            error_ = Error(ioErrorText(ec));
            failure_ = BodyFailure::kMalformed;
          } else {
            error_ = Error(ioErrorText(ec));
            failure_ = BodyFailure::kGone;
            ex_.clientGone();
          }
          if (got > 0) co_return got;
          co_return *error_;
        }
        ex_.WatchClient();
        if (got > 0) co_return got;
        if (p.is_done()) {
          collectTrailers();
          co_return size_t{0};
        }
      }
    }

    const Headers& Trailers() const override { return trailers_; }
    BodyFailure Failure() const override { return failure_; }

   private:
    void collectTrailers() {
      if (trailers_collected_) return;
      trailers_collected_ = true;
      trailers_ = std::move(ex_.parser_.trailers);
    }

    Exchange& ex_;
    std::optional<Error> error_;
    BodyFailure failure_ = BodyFailure::kNone;
    Headers trailers_;
    bool trailers_collected_ = false;
  };

  class RawStream final : public ByteStream {
   public:
    explicit RawStream(Exchange& ex) : ex_(ex) {}

    asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) override {
      auto& in = ex_.b_.in;
      if (in.size() > 0) {
        const size_t n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), in.data());
        in.consume(n);
        co_return n;
      }
      if (!isOpen(beast::get_lowest_layer(ex_.s_))) co_return Error("http: connection closed");
      auto [ec, n] = co_await ex_.s_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
      if (ec) co_return Error(net::OsErrorText(ec));
      co_return n;
    }

    asio::awaitable<Status> Write(std::string_view data) override {
      if (!isOpen(beast::get_lowest_layer(ex_.s_))) co_return Error("http: connection closed");
      auto [ec, n] = co_await asio::async_write(ex_.s_, asio::buffer(data.data(), data.size()), kTuple);
      if (ec) co_return Error(net::OsErrorText(ec));
      co_return Ok();
    }

    void Close() override { closeNow(ex_.s_); }

   private:
    Exchange& ex_;
  };

  Status writable() const {
    switch (phase_) {
      case Phase::kOpen:
        if (client_.Limits().Expired()) return Error(kErrTimedOut);
        return broken_ ? Status(Error("http: connection broken")) : Ok();
      case Phase::kFinished:
        return Error("http: reply already finished");
      case Phase::kAborted:
        return Error("http: connection aborted");
      case Phase::kSwitched:
        return Error("http: connection has switched protocols");
    }
    return Ok();
  }

  // Fixes the header (ReplyState::CommitHeader), chooses the framing and the connection's fate
  // from it, and puts the header, plus the body held back, into the output buffer. final: the
  // handler is done, so the held-back body is the whole body.
  void commitHeader(bool final) {
    reply_.CommitHeader(final);
    if (reply_.CloseAsked()) keep_alive_ = false;
    Headers& header = reply_.Header();
    if (!reply_.BodyAllowed()) {
      framing_ = Framing::kNone;
      if (reply_.StatusCode() == 101) keep_alive_ = false;  // a switch that never happened
    } else if (reply_.Length()) {
      framing_ = Framing::kLength;
    } else if (req_.version >= 11) {
      framing_ = Framing::kChunked;
      if (!reply_.Head()) header.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kUntilClose;
      keep_alive_ = false;
    }
    if (reply_.Head()) framing_ = Framing::kNone;
    // The client may still be waiting for our go-ahead to send a body we will never read.
    if (expect_continue_ && !continue_sent_ && !parser_.is_done()) keep_alive_ = false;
    if (!keep_alive_) {
      if (req_.version >= 11) header.Set("Connection", "close");
    } else if (req_.version == 10) {
      header.Set("Connection", "keep-alive");
    }
    AppendStatusLine(b_.out, reply_.StatusCode());
    AppendHeaderFields(b_.out, header);
    b_.out += "\r\n";
    if (std::string& held = reply_.HeldBack(); !held.empty()) {
      if (framing_ == Framing::kChunked) {
        AppendChunkSize(b_.out, held.size());
        b_.out += held;
        b_.out += "\r\n";
      } else if (framing_ != Framing::kNone) {
        b_.out += held;
      }
      held.clear();
    }
  }

  // Hands the output buffer and then the extra pieces to the socket. Gate held by the caller.
  asio::awaitable<Status> send(std::string_view extra1, std::string_view extra2) {
    if (b_.out.empty() && extra1.empty() && extra2.empty()) co_return Ok();
    boost::system::error_code ec;
    if (broken_ || client_.Limits().Expired()) {
      ec = asio::error::broken_pipe;
    } else {
      const std::array<asio::const_buffer, 3> bufs{asio::buffer(b_.out), asio::buffer(extra1.data(), extra1.size()),
                                                   asio::buffer(extra2.data(), extra2.size())};
      if (auto rest = net::WriteNowRest(s_, bufs, ec)) {
        const boost::system::error_code async_ec =
            co_await writeRest(s_, client_.Limits(), limits_.write_idle, std::move(*rest));
        ec = async_ec;
      }
    }
    b_.out.clear();
    if (ec) {
      broken_ = true;
      keep_alive_ = false;
      clientGone();
      co_return Error(failureText(ec));
    }
    co_return Ok();
  }

  std::string failureText(const boost::system::error_code& ec) const {
    if (phase_ == Phase::kAborted) return "http: connection aborted";
    if (client_.Limits().Expired()) return kErrTimedOut;
    return net::OsErrorText(ec);
  }

  // The connection failed under the request.
  void clientGone() {
    if (!handled_) gone_.Emit();
  }

  // "100 Continue" when the handler first reads a body that the client holds back for it.
  asio::awaitable<Status> sendContinue() {
    if (!expect_continue_ || continue_sent_ || reply_.HeaderSent() || phase_ != Phase::kOpen) co_return Ok();
    if (!b_.gate.TryLock()) co_await b_.gate.Lock();
    Status st = Ok();
    if (!continue_sent_ && !reply_.HeaderSent() && phase_ == Phase::kOpen) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const std::array<asio::const_buffer, 1> bufs{asio::buffer(kContinue.data(), kContinue.size())};
      const boost::system::error_code ec = co_await writeAll(s_, client_.Limits(), limits_.write_idle, bufs);
      if (ec) {
        broken_ = true;
        keep_alive_ = false;
        clientGone();
        st = Error(failureText(ec));
      }
    }
    b_.gate.Unlock();
    co_return st;
  }

  static constexpr const char* kErrTimedOut = "http: connection timed out";

  Stream& s_;
  ConnBuffers& b_;
  Client<Stream>& client_;
  const ServerTimeouts& limits_;
  Parser& parser_;
  Request& req_;
  RequestBody body_;
  RawStream raw_;
  ClientGone gone_;
  ReplyState reply_;
  bool keep_alive_ = true;
  bool broken_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool watching_ = false;   // the client is watched for this request
  bool switching_ = false;  // SwitchProtocols took over the client's side
  bool handled_ = false;    // the handler has returned
  Phase phase_ = Phase::kOpen;
  Framing framing_ = Framing::kNone;
  Status finish_result_;
};

// ---- the connection ---------------------------------------------------------------------------

// Sends the whole reply, then closes the connection (politely unless the write failed).
template <class Stream>
asio::awaitable<void> sendAndClose(Stream& s, Deadlines& deadlines, std::chrono::milliseconds write_idle,
                                   std::string_view reply) {
  const std::array<asio::const_buffer, 1> bufs{asio::buffer(reply.data(), reply.size())};
  const boost::system::error_code ec = co_await writeAll(s, deadlines, write_idle, bufs);
  if (ec) {
    closeNow(s);
  } else {
    co_await closeGracefully(s);
  }
}

template <class Stream>
asio::awaitable<void> rejectAndClose(Stream& s, Deadlines& deadlines, std::chrono::milliseconds write_idle, int status,
                                     std::string_view detail) {
  const std::string reply = RejectReply(status, detail);
  co_await sendAndClose(s, deadlines, write_idle, reply);
}

}  // namespace

template <class Stream>
asio::awaitable<void> Serve(Stream stream, ConnectionInfo info, Handler& handler,
                            std::shared_ptr<const ServerOptions> options) {
  setNoDelay(beast::get_lowest_layer(stream));
  const ServerTimeouts& limits = options->timeouts;
  // Room for the largest header block plus one read, so that the parser, not the buffer,
  // reports a header that is too large.
  ConnBuffers b(stream.get_executor(), static_cast<size_t>(options->max_header_bytes) + 65536);
  Client<Stream> client(stream, b.in);
  Deadlines& deadlines = client.Limits();
  // The first request's whole head, with the silence before it.
  deadlines.ReadBy(Deadlines::After(limits.request_head));
  if (!info.already_read.empty()) {
    if (info.already_read.size() > b.in.max_size()) {
      co_await rejectAndClose(stream, deadlines, limits.write_idle, 431, "");
      co_return;
    }
    const size_t n = asio::buffer_copy(b.in.prepare(info.already_read.size()), asio::buffer(info.already_read));
    b.in.commit(n);
    std::string().swap(info.already_read);
  }

  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(options->max_header_bytes);
    parser.body_limit(boost::none);
    if (!first) {
      if (b.in.size() == 0) {
        // Between requests: the watch of the last handler (or a new one) is the wait for the next.
        client.Watch(nullptr);
        deadlines.ReadBy(Deadlines::After(limits.keep_alive_idle), /*idle=*/true);
        while (client.Pending()) co_await client.Wait();
        deadlines.ReadBy(Deadlines::kNever);
        if (deadlines.Expired()) {
          co_await closeGracefully(stream, ClientSending::kNo);
          co_return;
        }
        if (b.in.size() == 0 && client.Ended()) co_return;  // the client closed
      } else if (client.Pending()) {
        co_await client.Stop();  // a pipelined request is here already
      }
    }
    HeadWait head{deadlines, limits.request_head, first};
    auto [ec, n] = co_await ReadParsed(stream, b.in, parser, ReadUntil::kHeaderDone, &head);
    deadlines.ReadBy(Deadlines::kNever);
    if (ec) {
      if (deadlines.Expired()) {
        closeNow(stream);  // no reply: the client did not make its request in time
      } else if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) {
        co_await rejectAndClose(stream, deadlines, limits.write_idle, 431, "");
      } else if (isParseError(ec)) {
        co_await rejectAndClose(stream, deadlines, limits.write_idle, 400, "");
      }
      co_return;  // otherwise the client went away: nothing to answer
    }
    Request req;
    req.method = std::move(parser.method);
    req.target = std::move(parser.target);
    req.version = parser.version;
    req.header = std::move(parser.header);
    req.remote_addr = info.remote_addr;
    req.tls = info.tls;

    const size_t host_fields = req.header.Count("Host");
    if (host_fields > 1) {
      co_await rejectAndClose(stream, deadlines, limits.write_idle, 400, "too many Host headers");
      co_return;
    }
    if (host_fields == 0 && req.version >= 11) {
      co_await rejectAndClose(stream, deadlines, limits.write_idle, 400, "missing required Host header");
      co_return;
    }
    if (host_fields == 1) req.host = std::string(req.header.Get("Host"));
    // Nothing here tunnels: a CONNECT is refused without a handler or a service seeing it.
    if (req.method == "CONNECT" && !options->pass_connect) {
      Headers allow;
      allow.Add("Allow", kAllowedMethods);
      const std::string reply = RejectReply(405, "", allow);
      co_await sendAndClose(stream, deadlines, limits.write_idle, reply);
      co_return;
    }
    switch (CheckRequestCodings(req.header)) {
      case RequestCodings::kNone:
        break;
      case RequestCodings::kChunked:
        if (parser.chunked()) break;
        [[fallthrough]];
      case RequestCodings::kInvalid:
        // A body framed by anything but a final chunked has no end we could trust.
        co_await rejectAndClose(stream, deadlines, limits.write_idle, 400, "unsupported transfer encoding");
        co_return;
      case RequestCodings::kUnsupported:
        // Passing the body on undecoded, or labelled only chunked, would hand the service bytes
        // in a coding it was never told of.
        co_await rejectAndClose(stream, deadlines, limits.write_idle, 501, "unsupported transfer coding");
        co_return;
    }
    // A target in absolute form names the host itself, in place of the Host field. (CONNECT's
    // target, when it gets here, is an authority alone.)
    const TargetAuthority t = req.method == "CONNECT" ? TargetAuthority() : AbsoluteFormAuthority(req.target);
    if (t.form == TargetAuthority::Form::kAbsolute) {
      req.host = std::string(t.authority);
    } else if (t.form == TargetAuthority::Form::kInvalid) {
      co_await rejectAndClose(stream, deadlines, limits.write_idle, 400, "invalid request target");
      co_return;
    }
    if (parser.chunked()) {
      req.content_length = std::nullopt;
    } else {
      req.content_length = parser.content_length() ? *parser.content_length() : 0;
    }

    Exchange<Stream> ex(stream, b, client, limits, parser, req);
    bool routed = false;
    const std::string_view expect = req.header.Get("Expect");
    if (req.method == "OPTIONS" && req.target == "*") {
      ex.Header().Set("Content-Length", "0");
      ex.WriteHeader(200);
    } else if (req.version >= 11 && !expect.empty() && !EqualFold(expect, "100-continue")) {
      ex.Header().Set("Connection", "close");
      ex.WriteHeader(417);
    } else {
      routed = true;
      ex.WatchClient();  // a request without body; otherwise once its body has been read
      co_await handler.ServeHTTP(ex, req);
    }
    ex.HandlerDone();
    // Most handlers have finished the reply themselves.
    if (!ex.Settled()) (void)co_await ex.Finish();
    const Status done = ex.SettledResult();
    if (routed && options->on_request_done) options->on_request_done(req, ex.SentStatus());

    const bool again = !ex.Aborted() && !ex.Switched() && done && ex.KeepAlive() && !deadlines.Expired();
    if (!again && client.Pending()) co_await client.Stop();
    if (ex.Aborted()) co_return;
    if (ex.Switched() || deadlines.Expired()) {
      closeNow(stream);
      co_return;
    }
    if (!again) {
      const ClientSending sending = parser.is_done() && b.in.size() == 0 ? ClientSending::kNo : ClientSending::kMaybe;
      co_await closeGracefully(stream, sending);
      co_return;
    }
    if (!parser.is_done()) {
      if (const Status drained = co_await ex.DrainBody(); !drained) {
        if (deadlines.Expired()) {
          closeNow(stream);
        } else {
          co_await closeGracefully(stream);
        }
        co_return;
      }
    }
    if (!client.Pending() && b.in.capacity() > kKeepBuffer && b.in.size() <= kKeepBuffer) b.in.shrink_to_fit();
  }
}

template asio::awaitable<void> Serve<PlainStream>(PlainStream, ConnectionInfo, Handler&,
                                                  std::shared_ptr<const ServerOptions>);
template asio::awaitable<void> Serve<TlsStream>(TlsStream, ConnectionInfo, Handler&,
                                                std::shared_ptr<const ServerOptions>);
template asio::awaitable<void> Serve<TestStream>(TestStream, ConnectionInfo, Handler&,
                                                 std::shared_ptr<const ServerOptions>);

}  // namespace velanx::platform::http::http1
