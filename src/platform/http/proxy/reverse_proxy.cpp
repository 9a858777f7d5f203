#include "platform/http/proxy/reverse_proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/backend_share.h"
#include "platform/http/proxy/gzip_decoder.h"
#include "platform/http/h1/http1_wire.h"
#include "platform/http/piece_pool.h"
#include "platform/http/proxy/proxy_request.h"
#include "platform/http/reply_forms.h"
#include "platform/http/client/upstream_reply.h"
#include "platform/net/asio_state.h"
#include "platform/net/io_now.h"
#include "platform/text/format.h"

// g++ 12 pairs the awaitable frame's sized operator delete with the wrong allocation function
// when it inlines one coroutine into another, and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Set once by a task started with co_spawn on this thread; awaited by the one that started it.
class Completion {
 public:
  explicit Completion(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Set() {
    done_ = true;
    timer_.cancel();
  }
  bool Done() const { return done_; }
  asio::awaitable<void> Wait() {
    while (!done_) co_await timer_.async_wait(kTuple);
  }

 private:
  bool done_ = false;
  asio::steady_timer timer_;
};

// The request body on its way to the backend, sent by a task of its own so that the reply can
// come back while the body still goes out.
struct BodyPump {
  UpstreamConn* conn = nullptr;  // where the body goes
  bool started = false;
  bool complete = false;  // the whole body went out
  bool stopping = false;
  std::optional<Error> failure;
  bool client_failed = false;          // the client's body broke off
  std::optional<Completion> finished;  // made when the pump starts: most requests have no body
  asio::cancellation_signal cancel;
  // The body's first piece, read before a backend connection was taken (a small block: a request
  // holds it while it waits for a connection).
  std::optional<PieceBuffer> first;
  size_t first_size = 0;
  uint64_t received = 0;    // body bytes read from the client so far
  bool body_ended = false;  // all of it has arrived from the client
  // The client connection's share of backend connections, while this request holds one of them.
  BackendShare* share = nullptr;
};

void giveShare(BodyPump& pump) {
  if (!pump.share) return;
  pump.share->Give();
  pump.share = nullptr;
}

// The body has arrived whole: the request no longer waits for its client, so a share it holds
// goes back at once.
void noteReceived(BodyPump& pump, BodyFraming framing, uint64_t length, size_t n) {
  pump.received += n;
  if (n == 0 || (framing == BodyFraming::kLength && pump.received >= length)) pump.body_ended = true;
  if (pump.body_ended) giveShare(pump);
}

void closeConn(UpstreamConn& conn) {
  error_code ec;
  conn.Socket().close(ec);
}

Status writeResult(const UpstreamConn& conn, const error_code& ec) {
  if (ec) return Error(conn.ErrorText("write", ec));
  return Ok();
}

asio::awaitable<Status> writeUpstream(UpstreamConn& conn, std::span<const asio::const_buffer> bufs) {
  error_code ec;
  if (const auto rest = net::WriteNowRest(conn.Socket(), bufs, ec)) {
    auto [async_ec, n] = co_await asio::async_write(conn.Socket(), *rest, kTuple);
    ec = async_ec;
  }
  co_return writeResult(conn, ec);
}

// Sends the first piece (already read) and then the rest of the body as it comes.
asio::awaitable<void> pumpBody(Body* body, BodyFraming framing, uint64_t length, BodyPump* pump) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<PieceBuffer> more;  // for the rest, once the first piece is out
  std::string frame;
  bool have_first = true;
  for (;;) {
    char* data = pump->first->data();
    Result<size_t> n = pump->first_size;
    if (!have_first) {
      // Once all of it has come (a short body in its first piece), only the end is left to read,
      // and the first block does for that.
      if (!more && !pump->body_ended) more.emplace();
      const std::span<char> room = more ? more->span() : pump->first->span();
      data = room.data();
      n = co_await body->Read(room);
      if (pump->stopping) co_return;
      if (!n) {
        pump->failure = n.error();
        pump->client_failed = true;
        // The backend would wait for the rest for ever; closing wakes the reply reader too.
        closeConn(*pump->conn);
        co_return;
      }
      noteReceived(*pump, framing, length, n.value());
    }
    have_first = false;
    std::array<asio::const_buffer, 3> bufs{};
    size_t count = 0;
    if (n.value() == 0) {
      if (framing != BodyFraming::kChunked) {
        pump->complete = true;
        co_return;
      }
      frame = "0\r\n";
      AppendHeaderFields(frame, body->Trailers());
      frame += "\r\n";
      bufs[count++] = asio::buffer(frame);
    } else if (framing == BodyFraming::kChunked) {
      frame.clear();
      AppendChunkSize(frame, n.value());
      bufs[count++] = asio::buffer(frame);
      bufs[count++] = asio::buffer(data, n.value());
      bufs[count++] = asio::buffer("\r\n", 2);
    } else {
      bufs[count++] = asio::buffer(data, n.value());
    }
    const Status sent = co_await writeUpstream(*pump->conn, std::span(bufs.data(), count));
    if (pump->stopping) co_return;
    if (!sent) {
      pump->failure = sent.error();
      co_return;  // the backend stopped taking the body; its reply may still come
    }
    if (n.value() == 0) {
      pump->complete = true;
      co_return;
    }
  }
}

void startPump(Request& r, const OutboundRequest& out, BodyPump& pump) {
  pump.started = true;
  Completion* done = &pump.finished.emplace(pump.conn->Socket().get_executor());
  asio::co_spawn(pump.conn->Socket().get_executor(), pumpBody(r.body, out.framing, out.length, &pump),
                 asio::bind_cancellation_slot(pump.cancel.slot(), [done](std::exception_ptr) { done->Set(); }));
}

// Ends the pump early; the connection it writes to is closed first unless keep_conn says the
// caller still needs it (after a 101).
asio::awaitable<void> stopPump(BodyPump& pump, bool keep_conn) {
  if (!pump.started || pump.finished->Done()) co_return;
  pump.stopping = true;
  if (!keep_conn) closeConn(*pump.conn);
  pump.cancel.emit(asio::cancellation_type::terminal);
  co_await pump.finished->Wait();
}

void proxyError(ResponseWriter& w, log::Logger& logger, const Error& err) {
  logger.Printf("http: proxy error: %v", err);
  if (!w.HeaderSent()) w.WriteHeader(502);
}

// ---- after a 101: raw bytes both ways ----------------------------------------------------------

void closeTunnel(ByteStream* client, UpstreamConn* backend) {
  client->Close();
  closeConn(*backend);
}

asio::awaitable<void> clientToBackend(ByteStream* client, UpstreamConn* backend) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const PieceBuffer buf;
  const std::span<char> room = buf.span();
  for (;;) {
    Result<size_t> n = co_await client->ReadSome(room);
    if (!n || n.value() == 0) break;
    auto [ec, written] = co_await asio::async_write(backend->Socket(), asio::buffer(buf.data(), n.value()), kTuple);
    if (ec) break;
  }
  closeTunnel(client, backend);
}

asio::awaitable<void> backendToClient(UpstreamConn* backend, ByteStream* client, std::string early) {
  const PieceBuffer buf;
  bool open = true;
  if (!early.empty()) {
    const Status st = co_await client->Write(early);
    open = st.ok();
  }
  while (open) {
    auto [ec, n] = co_await backend->Socket().async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) break;
    const Status st = co_await client->Write(std::string_view(buf.data(), n));
    open = st.ok();
  }
  closeTunnel(client, backend);
}

asio::awaitable<void> relaySwitched(ResponseWriter& w, const OutboundRequest& out, UpstreamReply& reply,
                                    const UpstreamReply::Head& head, UpstreamConn& conn, log::Logger& logger) {
  const std::string_view offered = UpgradeType(head.header);
  if (!IsPrintableAscii(offered)) {
    proxyError(w, logger, Error(text::Format("backend tried to switch to invalid protocol %q", offered)));
    co_return;
  }
  if (out.upgrade.empty() || !EqualFold(offered, out.upgrade)) {
    proxyError(w, logger,
               Error(text::Format("backend tried to switch protocol %q when %q was requested", offered, out.upgrade)));
    co_return;
  }
  // The switch needs its own fields ("Connection", "Upgrade", handshake proofs) to reach the client.
  for (const HeaderField& f : head.header) w.Header().Add(f.name, f.value);
  Result<ByteStream*> switched = co_await w.SwitchProtocols();
  if (!switched) {
    if (!w.HeaderSent()) w.Header().Clear();
    proxyError(w, logger, switched.error());
    co_return;
  }
  ByteStream* client = switched.value();
  std::string early = reply.TakeBuffered();
  const auto ex = co_await asio::this_coro::executor;
  Completion upstream_done(ex);
  Completion* done = &upstream_done;
  asio::co_spawn(ex, clientToBackend(client, &conn), [done](std::exception_ptr) { done->Set(); });
  co_await backendToClient(&conn, client, std::move(early));
  co_await upstream_done.Wait();
}

// ---- one exchange -------------------------------------------------------------------------------

// Streams the reply body to the client. Returns whether it went through completely. A short body
// of known length is read through a small block.
asio::awaitable<bool> relayBody(ResponseWriter& w, UpstreamReply& reply, std::optional<uint64_t> length, bool decode,
                                bool flush_each) {
  const PieceBuffer in(length ? static_cast<size_t>(std::min<uint64_t>(*length, kPieceSize)) : kPieceSize);
  const std::span<char> room = in.span();
  std::optional<PieceBuffer> decoded;
  std::span<char> decodeRoom;
  std::optional<GzipDecoder> gzip;
  if (decode) {
    decoded.emplace();
    decodeRoom = decoded->span();
    gzip.emplace();
  }
  for (;;) {
    std::optional<Result<size_t>> piece = reply.ReadBuffered(room);
    if (!piece) piece = co_await reply.ReadBody(room);
    const Result<size_t>& n = *piece;
    if (!n) co_return false;
    if (n.value() == 0) break;
    const std::string_view got(room.data(), n.value());
    if (gzip) {
      gzip->Feed(got);
      for (;;) {
        Result<size_t> d = gzip->Decode(decodeRoom);
        if (!d) co_return false;
        if (d.value() == 0) break;
        const Status st = co_await w.Write(std::string_view(decodeRoom.data(), d.value()));
        if (!st) co_return false;
      }
    } else {
      std::optional<Status> st = w.WriteBuffered(got);
      if (!st) st = co_await w.Write(got);
      if (!*st) co_return false;
    }
    if (flush_each) {
      const Status st = co_await w.Flush();
      if (!st) co_return false;
    }
  }
  if (gzip) {
    const Status st = gzip->Finish();
    if (!st) co_return false;
  }
  co_return true;
}

// The most memory a thread keeps for the backend's field list between requests.
constexpr size_t kKeptFieldBytes = 4096;

// The request as it goes to the backend, worked out before anything is awaited.
struct Prepared {
  OutboundRequest out;  // less its fields, which are in head
  std::string head;     // request line and header block
  uint16_t port = 0;
};

// Fills p, which the caller holds: built in place, the request's strings are not moved at every
// hand-over.
Status prepare(const Request& r, const ProxyTarget& target, Prepared& p) {
  // The backend's field list lives only until the head is written out, within this call, so
  // each thread keeps one list and its memory for every request rather than allocating anew
  // (unless a huge head grew it). A stream may then wait long for its reply without holding the
  // fields.
  thread_local Headers kept_fields;
  struct GiveBack {
    Headers& fields;
    ~GiveBack() {
      kept_fields = fields.ByteCapacity() <= kKeptFieldBytes ? std::move(fields) : Headers();
      fields = Headers();
      kept_fields.Clear();
    }
  } give_back{p.out.header};
  p.out.header = std::move(kept_fields);

  // The target's own name stands in for a Host only when the client sent none.
  std::string default_host;
  if (r.host.empty()) default_host = target.host + ":" + std::to_string(target.port);
  if (Status st = RewriteRequest(r, default_host, p.out); !st) return st;
  const Result<uint16_t> port = CheckPort(target.port);
  if (!port) return port.error();
  p.port = port.value();
  p.head = SerializeRequestHead(p.out);
  return {};
}

// While the exchange runs, the client's going away closes the backend connection: every wait on
// it (the reply's head or body, the request body's writes, a switched relay) then ends at once,
// and the connection is not kept. Stop must be called before the request ends, and not from a
// destructor: when an io_context is destroyed with the request still suspended, the server's
// objects may go first.
class CloseOnGone {
 public:
  CloseOnGone(ClientGone& gone, std::optional<UpstreamConn>& conn) : slot_(gone.Slot()), conn_(&conn) {}
  void Watch() {
    slot_.emplace<Closer>(conn_);
    watching_ = true;
  }
  void Stop() {
    if (watching_) slot_.clear();
    watching_ = false;
  }

 private:
  struct Closer {
    explicit Closer(std::optional<UpstreamConn>* c) : conn(c) {}
    std::optional<UpstreamConn>* conn;
    void operator()(asio::cancellation_type_t) const {
      if (*conn) closeConn(**conn);
    }
  };
  asio::cancellation_slot slot_;
  std::optional<UpstreamConn>* conn_;
  bool watching_ = false;
};

// The end of a request that got no reply: a client that has gone gets its connection (or stream)
// cut and no log line; any other gets 502 and the line.
void noReply(ResponseWriter& w, const Request& r, log::Logger& logger, const Error& err) {
  if (r.gone->Gone()) {
    w.Abort();
    return;
  }
  proxyError(w, logger, err);
}

// A client's body whose framing broke (Body::Failure kMalformed): the request was bad, which the
// client is told when no reply has started. The service did nothing wrong: nothing is logged.
asio::awaitable<void> badBody(ResponseWriter& w) {
  if (w.HeaderSent()) {
    w.Abort();
    co_return;
  }
  // The rest of the request cannot be found on the connection any more.
  w.Header().Set("Connection", "close");
  (void)co_await WriteError(w, "Bad Request", 400);
}

}  // namespace

// One coroutine from the rewrite to the reply's end: every nested coroutine costs a frame and a
// resumption per request.
asio::awaitable<void> ProxyRequest(ResponseWriter& w, Request& r, ProxyTarget target, UpstreamPool& pool,
                                   log::Logger& logger) {
  // A client that has gone already costs nothing more: no dial, no idle connection taken.
  if (r.gone->Gone()) {
    w.Abort();
    co_return;
  }
  Prepared prepared;
  if (const Status st = prepare(r, target, prepared); !st) {
    proxyError(w, logger, st.error());
    co_return;
  }
  const OutboundRequest& out = prepared.out;
  const std::string& head_bytes = prepared.head;
  const uint16_t port = prepared.port;
  const std::string& host = target.host;
  const bool has_body = out.framing != BodyFraming::kNone;
  const bool head_request = out.method == "HEAD";
  const asio::cancellation_slot gone_slot = r.gone->Slot();
  BodyPump pump;

  // A request with a body takes a backend connection only once the first piece of its body (or
  // its end) is there to follow the head: a client that holds its body back holds no backend
  // connection. One that is still sending it holds one of its connection's shares as well, if
  // the server gives it some, until the whole body has arrived.
  if (has_body) {
    pump.first.emplace(kSmallPieceSize);
    const Result<size_t> n = co_await r.body->Read(pump.first->span());
    if (!n) {
      // Nothing has been taken yet: a framing error in the body's first chunk line never reaches
      // the service.
      if (r.body->Failure() == BodyFailure::kMalformed) {
        co_await badBody(w);
      } else {
        noReply(w, r, logger, n.error());
      }
      co_return;
    }
    pump.first_size = n.value();
    noteReceived(pump, out.framing, out.length, n.value());
    if (!pump.body_ended && r.backend_share != nullptr) {
      if (r.gone->Gone()) {
        w.Abort();
        co_return;
      }
      const bool taken = co_await r.backend_share->Take(gone_slot);
      if (!taken) {
        w.Abort();  // the client went while it waited
        co_return;
      }
      pump.share = r.backend_share;
    }
  }

  // A request without a body goes again on a new connection if a kept one turns out closed
  // (below), so it may have one released moments ago without the check.
  const UpstreamPool::Reuse reuse = has_body ? UpstreamPool::Reuse::kChecked : UpstreamPool::Reuse::kTrustRecent;
  if (r.gone->Gone()) {
    giveShare(pump);
    w.Abort();
    co_return;
  }
  Result<UpstreamConn> acquired = co_await pool.Acquire(host, port, reuse, gone_slot);
  if (!acquired) {
    giveShare(pump);
    noReply(w, r, logger, acquired.error());
    co_return;
  }
  std::optional<UpstreamConn> conn(std::move(acquired).value());
  if (r.gone->Gone()) {
    pool.Release(std::move(*conn));  // unused: another request may have it
    giveShare(pump);
    w.Abort();
    co_return;
  }
  CloseOnGone closer(*r.gone, conn);
  closer.Watch();
  std::optional<UpstreamReply> reply;
  std::optional<UpstreamReply::Head> head;
  for (int attempt = 0;; ++attempt) {
    const std::array<asio::const_buffer, 1> head_buf{asio::buffer(head_bytes)};
    // Written here rather than through writeUpstream: a head nearly always goes out at once, and
    // a nested coroutine would cost a frame per request.
    error_code write_ec;
    if (const auto rest = net::WriteNowRest(conn->Socket(), head_buf, write_ec)) {
      auto [async_ec, n] = co_await asio::async_write(conn->Socket(), *rest, kTuple);
      write_ec = async_ec;
    } else if (!write_ec) {
      // The whole head went out just now, with no turn of the loop since: the reply's first read
      // waits for the poller rather than trying a socket that cannot have it yet.
      net::MarkNothingToRead(conn->Socket());
    }
    const Status sent = writeResult(*conn, write_ec);
    std::optional<Error> failure;
    if (sent) {
      pump.conn = &*conn;
      if (has_body && !pump.started) startPump(r, out, pump);
      reply.emplace(*conn, head_request);
      std::optional<Result<UpstreamReply::Head>> got = reply->TakeHead();
      while (!got) {
        const Result<asio::mutable_buffer> room = reply->HeadRoom();
        if (!room) {
          got = room.error();
          break;
        }
        auto [read_ec, n] = co_await conn->Socket().async_read_some(room.value(), kTuple);
        if (std::optional<Error> read_failure = reply->HeadReceived(read_ec, n)) {
          got = *read_failure;
        } else {
          got = reply->TakeHead();
        }
      }
      if (*got) {
        head = std::move(*got).value();
        break;
      }
      failure = got->error();
    } else {
      failure = sent.error();
    }
    // A kept connection that the backend closed while it was idle: the request went nowhere, so
    // it may go again on a fresh connection, as long as none of its body has been taken.
    const bool nothing_back = !sent || !reply->ReceivedAny();
    const bool retry = attempt == 0 && conn->Reused() && nothing_back && !pump.started && !r.gone->Gone();
    if (!retry) {
      // A body that broke off is the failure to tell, even when its client has gone since.
      const bool client_failed = pump.client_failed;
      if (client_failed) failure = pump.failure;
      co_await stopPump(pump, false);
      closer.Stop();
      giveShare(pump);
      if (client_failed && r.body->Failure() == BodyFailure::kMalformed) {
        // The backend connection is closed already (the pump closed it): it carried a request
        // that can never be completed.
        co_await badBody(w);
      } else if (client_failed) {
        proxyError(w, logger, *failure);
      } else {
        noReply(w, r, logger, *failure);
      }
      co_return;
    }
    reply.reset();
    closer.Stop();  // the slot is the queue's while it waits
    const UpstreamPool::Reuse fresh = UpstreamPool::Reuse::kNone;
    Result<UpstreamConn> again = co_await pool.Acquire(host, port, fresh, gone_slot);
    if (!again) {
      giveShare(pump);
      noReply(w, r, logger, again.error());
      co_return;
    }
    conn.emplace(std::move(again).value());
    if (r.gone->Gone()) {
      pool.Release(std::move(*conn));
      giveShare(pump);
      w.Abort();
      co_return;
    }
    closer.Watch();
  }

  if (head->status == 101) {
    co_await stopPump(pump, true);
    co_await relaySwitched(w, out, *reply, *head, *conn, logger);
    closer.Stop();
    giveShare(pump);
    co_return;
  }

  const std::string trailer_names = DeclaredTrailerNames(head->header);
  const bool decode = out.added_gzip && EqualFold(head->header.Get("Content-Encoding"), "gzip");
  const bool event_stream = IsEventStream(head->header.Get("Content-Type"));
  const bool flush_each = event_stream || decode || !head->content_length;
  RemoveHopByHopHeaders(head->header);
  if (decode) {
    head->header.Del("Content-Encoding");
    head->header.Del("Content-Length");
  }
  Headers& h = w.Header();
  if (h.Empty()) {
    h = std::move(head->header);
  } else {
    for (const HeaderField& f : head->header) h.Add(f.name, f.value);
  }
  if (!trailer_names.empty()) h.Set("Trailer", trailer_names);
  w.WriteHeader(head->status);

  bool whole = true;
  if (event_stream) {
    // An event stream's client wants to know at once that the stream is open.
    const Status st = co_await w.Flush();
    whole = st.ok();
  }
  // A short body that came with the head goes out from the reply's buffer, without a coroutine
  // and a buffer of its own, when the client's side takes it at once.
  bool relayed = false;
  if (whole && !decode && !flush_each) {
    if (const std::optional<std::string_view> body = reply->BufferedBody()) {
      if (std::optional<Status> st = body->empty() ? std::optional<Status>(Ok()) : w.WriteBuffered(*body)) {
        whole = st->ok();
        relayed = true;
        reply->TakeBufferedBody();
      }
    }
  }
  if (whole && !relayed) whole = co_await relayBody(w, reply.value(), head->content_length, decode, flush_each);
  if (!whole) {
    w.Abort();
    co_await stopPump(pump, false);
    closer.Stop();
    giveShare(pump);
    co_return;
  }
  for (const HeaderField& f : reply->Trailers()) w.Trailer().Add(f.name, f.value);

  // The backend may answer before it has taken the whole body; then the connection is spent.
  if (pump.started && !pump.complete) co_await stopPump(pump, false);
  if (pump.started) co_await pump.finished->Wait();
  closer.Stop();
  giveShare(pump);
  if (reply->Reusable() && (!has_body || pump.complete) && conn->Socket().is_open()) {
    reply.reset();
    pool.Release(std::move(*conn));
  }
}

ReverseProxy::ReverseProxy(ProxyTarget target, UpstreamPool& pool, log::Logger& logger)
    : target_(std::move(target)), pool_(pool), logger_(logger) {}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  return ProxyRequest(w, r, target_, pool_, logger_);
}

}  // namespace velanx::platform::http
