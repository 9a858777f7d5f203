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
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/backend_share.h"
#include "platform/http/client/upstream_reply.h"
#include "platform/http/h1/http1_wire.h"
#include "platform/http/piece_pool.h"
#include "platform/http/proxy/gzip_decoder.h"
#include "platform/http/proxy/proxy_request.h"
#include "platform/http/reply_forms.h"
#include "platform/net/asio_state.h"
#include "platform/text/format.h"
#include "platform/worker/worker_context.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;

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
        pump->conn->Close();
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
    const Result<UpstreamConn::Sent> sent = co_await pump->conn->Write(std::span(bufs.data(), count));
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
  Completion* done = &pump.finished.emplace(pump.conn->Executor());
  asio::co_spawn(pump.conn->Executor(), pumpBody(r.body, out.framing, out.length, &pump),
                 asio::bind_cancellation_slot(pump.cancel.slot(), [done](std::exception_ptr) { done->Set(); }));
}

// Ends the pump early; the connection it writes to is closed first unless keep_conn says the
// caller still needs it (after a 101).
asio::awaitable<void> stopPump(BodyPump& pump, bool keep_conn) {
  if (!pump.started || pump.finished->Done()) co_return;
  pump.stopping = true;
  if (!keep_conn) pump.conn->Close();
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
  backend->Close();
}

asio::awaitable<void> clientToBackend(ByteStream* client, UpstreamConn* backend) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const PieceBuffer buf;
  const std::span<char> room = buf.span();
  for (;;) {
    Result<size_t> n = co_await client->ReadSome(room);
    if (!n || n.value() == 0) break;
    const std::array<asio::const_buffer, 1> piece{asio::buffer(buf.data(), n.value())};
    const Result<UpstreamConn::Sent> sent = co_await backend->Write(piece);
    if (!sent) break;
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
    const Result<size_t> n = co_await backend->ReadSome(buf.span());
    if (!n || n.value() == 0) break;
    const Status st = co_await client->Write(std::string_view(buf.data(), n.value()));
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

// Decodes a piece of a gzip body and writes what it gives to the client.
asio::awaitable<Status> writeDecoded(ResponseWriter& w, GzipDecoder& gzip, std::string_view piece) {
  const PieceBuffer decoded;
  const std::span<char> room = decoded.span();
  gzip.Feed(piece);
  for (;;) {
    Result<size_t> d = gzip.Decode(room);
    if (!d) co_return d.error();
    if (d.value() == 0) co_return Ok();
    const Status st = co_await w.Write(std::string_view(room.data(), d.value()));
    if (!st) co_return st;
  }
}

// The most memory a thread keeps for the backend's field list between requests.
constexpr size_t kKeptFieldBytes = 4096;

// A worker's field list for the backend, kept between requests: see prepare.
struct KeptFields {
  Headers fields;
};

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
  // each worker keeps one list and its memory for every request (a part of its context) rather
  // than allocating anew (unless a huge head grew it). A stream may then wait long for its reply
  // without holding the fields.
  Headers& kept_fields = worker::Current().Part<KeptFields>().fields;
  struct GiveBack {
    Headers& kept;
    Headers& fields;
    ~GiveBack() {
      kept = fields.ByteCapacity() <= kKeptFieldBytes ? std::move(fields) : Headers();
      fields = Headers();
      kept.Clear();
    }
  } give_back{kept_fields, p.out.header};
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
      if (*conn) (*conn)->Close();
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

// One request on its way to the backend and back. Each step says whether the exchange goes on;
// one that ends it has cut the client off or chosen what it is told, which End tells once
// everything the request held is given back.
class Exchange {
 public:
  Exchange(ResponseWriter& w, Request& r, UpstreamPool& pool, log::Logger& logger)
      : w_(w), r_(r), pool_(pool), logger_(logger), closer_(*r.gone, conn_) {}

  // The request rewritten for the backend.
  bool Prepare(const ProxyTarget& target);
  // A backend connection: on the first attempt a kept one when there is one, asked for once the
  // body's first piece is there; on the second a new one. Use takes the outcome and says whether
  // the exchange goes on.
  asio::awaitable<Result<UpstreamConn>> Acquire(int attempt);
  bool Use(Result<UpstreamConn> acquired);
  // The request head to the backend.
  asio::awaitable<Result<UpstreamConn::Sent>> SendHead() { return conn_->Write(head_buf_); }
  // Once the head went out, the body follows by a task of its own; meanwhile the reply's head is
  // read. The failure of the head's sending when it did not go out.
  asio::awaitable<Result<UpstreamReply::Head>> ReadHead(Result<UpstreamConn::Sent> sent);
  // Whether a request that got no head goes again on a new connection.
  bool Retry(int attempt, const Error& failure);
  // The reply to the client: its head, then its body and trailers, or a switched relay; then
  // what the request holds goes back, as End gives it.
  asio::awaitable<void> RelayReply(UpstreamReply::Head head);
  // The end of an exchange that got no reply: gives back what the request holds and tells the
  // client the failure a step chose.
  asio::awaitable<void> End();

 private:
  enum class Ending { kNone, kBadBody, kProxyError, kNoReply };

  bool hasBody() const { return prepared_.out.framing != BodyFraming::kNone; }
  asio::awaitable<Result<UpstreamConn>> acquireOnceTheBodyStarts();
  UpstreamPool::Reuse reuse(int attempt) const;
  // Ends the exchange with the client's connection (or stream) cut; nothing is told or logged.
  Error cut() {
    w_.Abort();
    ended_ = true;
    return Error("client gone");
  }
  asio::awaitable<void> switchProtocols(UpstreamReply::Head head);
  asio::awaitable<void> relayBody(std::optional<uint64_t> length, bool decode, bool event_stream);
  asio::awaitable<void> waitForPump();
  // Stops watching the client, gives its share back and keeps the connection when its exchange
  // ended cleanly.
  void giveBack();
  bool fail(Ending ending, const Error& failure) {
    ending_ = ending;
    failure_ = failure;
    ended_ = true;
    return false;
  }

  ResponseWriter& w_;
  Request& r_;
  UpstreamPool& pool_;
  log::Logger& logger_;
  const std::string* host_ = nullptr;  // the target's
  Prepared prepared_;
  std::array<asio::const_buffer, 1> head_buf_;  // prepared_.head
  BodyPump pump_;
  std::optional<UpstreamConn> conn_;
  std::optional<UpstreamReply> reply_;  // reads from conn_, so declared after it
  CloseOnGone closer_;
  bool reusable_ = false;  // the reply went through whole and allows another exchange
  bool unused_ = false;    // the connection carried nothing: another request may have it
  bool ended_ = false;     // a step ended the exchange
  Ending ending_ = Ending::kNone;
  std::optional<Error> failure_;
};

bool Exchange::Prepare(const ProxyTarget& target) {
  // A client that has gone already costs nothing more: no dial, no idle connection taken.
  if (r_.gone->Gone()) {
    w_.Abort();
    return false;
  }
  host_ = &target.host;
  if (const Status st = prepare(r_, target, prepared_); !st) return fail(Ending::kProxyError, st.error());
  head_buf_[0] = asio::buffer(prepared_.head);
  return true;
}

UpstreamPool::Reuse Exchange::reuse(int attempt) const {
  if (attempt > 0) return UpstreamPool::Reuse::kNone;
  // A request without a body goes again on a new connection if a kept one turns out closed (see
  // Retry), so it may have one released moments ago without the check.
  return hasBody() ? UpstreamPool::Reuse::kChecked : UpstreamPool::Reuse::kTrustRecent;
}

// Not a coroutine of its own for a request without a body: the pool's is awaited.
asio::awaitable<Result<UpstreamConn>> Exchange::Acquire(int attempt) {
  if (attempt == 0 && hasBody()) return acquireOnceTheBodyStarts();
  return pool_.Acquire(*host_, prepared_.port, reuse(attempt), r_.gone->Slot());
}

// A request with a body takes a backend connection only once the first piece of its body (or its
// end) is there to follow the head: a client that holds its body back holds no backend
// connection. One that is still sending it holds one of its connection's shares as well, if the
// server gives it some, until the whole body has arrived.
asio::awaitable<Result<UpstreamConn>> Exchange::acquireOnceTheBodyStarts() {
  const OutboundRequest& out = prepared_.out;
  pump_.first.emplace(kSmallPieceSize);
  const Result<size_t> n = co_await r_.body->Read(pump_.first->span());
  if (!n) {
    // Nothing has been taken yet: a framing error in the body's first chunk line never reaches
    // the service.
    const bool malformed = r_.body->Failure() == BodyFailure::kMalformed;
    fail(malformed ? Ending::kBadBody : Ending::kNoReply, n.error());
    co_return n.error();
  }
  pump_.first_size = n.value();
  noteReceived(pump_, out.framing, out.length, n.value());
  const asio::cancellation_slot gone_slot = r_.gone->Slot();
  if (!pump_.body_ended && r_.backend_share != nullptr) {
    if (r_.gone->Gone()) co_return cut();
    const bool taken = co_await r_.backend_share->Take(gone_slot);
    if (!taken) co_return cut();  // the client went while it waited
    pump_.share = r_.backend_share;
  }
  if (r_.gone->Gone()) co_return cut();
  co_return co_await pool_.Acquire(*host_, prepared_.port, reuse(0), gone_slot);
}

bool Exchange::Use(Result<UpstreamConn> acquired) {
  if (ended_) return false;
  if (!acquired) return fail(Ending::kNoReply, acquired.error());
  conn_.emplace(std::move(acquired).value());
  if (r_.gone->Gone()) {
    unused_ = true;
    cut();
    return false;
  }
  closer_.Watch();
  return true;
}

asio::awaitable<Result<UpstreamReply::Head>> failedHead(Error failure) { co_return failure; }

// Not a coroutine of its own: the reply's is awaited.
asio::awaitable<Result<UpstreamReply::Head>> Exchange::ReadHead(Result<UpstreamConn::Sent> sent) {
  if (!sent) return failedHead(sent.error());
  // The whole head went out just now, with no turn of the loop since: the reply's first read
  // waits for the poller rather than trying a socket that cannot have it yet.
  if (sent.value() == UpstreamConn::Sent::kAtOnce) net::MarkNothingToRead(conn_->Socket());
  pump_.conn = &*conn_;
  if (hasBody() && !pump_.started) startPump(r_, prepared_.out, pump_);
  reply_.emplace(*conn_, prepared_.out.method == "HEAD");
  return reply_->ReadHead();
}

bool Exchange::Retry(int attempt, const Error& failure) {
  // A kept connection that the backend closed while it was idle: the request went nowhere, so it
  // may go again on a fresh connection, as long as none of its body has been taken.
  const bool nothing_back = !reply_ || !reply_->ReceivedAny();
  if (attempt == 0 && conn_->Reused() && nothing_back && !pump_.started && !r_.gone->Gone()) {
    reply_.reset();
    closer_.Stop();  // the slot is the queue's while it waits
    return true;
  }
  // A body that broke off is the failure to tell, even when its client has gone since. The
  // backend connection is then closed already (the pump closed it): it carried a request that
  // can never be completed.
  if (!pump_.client_failed) return fail(Ending::kNoReply, failure);
  const bool malformed = r_.body->Failure() == BodyFailure::kMalformed;
  return fail(malformed ? Ending::kBadBody : Ending::kProxyError, *pump_.failure);
}

// Not a coroutine of its own: the header is set up at once, and the body's relay (or the switched
// one) is what the caller awaits.
asio::awaitable<void> Exchange::RelayReply(UpstreamReply::Head head) {
  const OutboundRequest& out = prepared_.out;
  if (head.status == 101) return switchProtocols(std::move(head));

  const std::string trailer_names = DeclaredTrailerNames(head.header);
  const bool decode = out.added_gzip && EqualFold(head.header.Get("Content-Encoding"), "gzip");
  const bool event_stream = IsEventStream(head.header.Get("Content-Type"));
  RemoveHopByHopHeaders(head.header);
  if (decode) {
    head.header.Del("Content-Encoding");
    head.header.Del("Content-Length");
  }
  Headers& h = w_.Header();
  if (h.Empty()) {
    h = std::move(head.header);
  } else {
    for (const HeaderField& f : head.header) h.Add(f.name, f.value);
  }
  if (!trailer_names.empty()) h.Set("Trailer", trailer_names);
  w_.WriteHeader(head.status);
  return relayBody(head.content_length, decode, event_stream);
}

asio::awaitable<void> Exchange::switchProtocols(UpstreamReply::Head head) {
  co_await stopPump(pump_, true);
  co_await relaySwitched(w_, prepared_.out, *reply_, head, *conn_, logger_);
  giveBack();
}

// Streams the reply body to the client, then its trailers; a body that breaks off on either side
// cuts the client's connection. A short body of known length is read through a small block.
asio::awaitable<void> Exchange::relayBody(std::optional<uint64_t> length, bool decode, bool event_stream) {
  // Event streams and replies of unknown length reach the client piece by piece.
  const bool flush_each = event_stream || decode || !length;
  // An event stream's client wants to know at once that the stream is open.
  Status st = Ok();
  if (event_stream) st = co_await w_.Flush();
  const PieceBuffer in(length ? static_cast<size_t>(std::min<uint64_t>(*length, kPieceSize)) : kPieceSize);
  const std::span<char> room = in.span();
  std::optional<GzipDecoder> gzip;
  if (decode) gzip.emplace();
  while (st && !reply_->BodyComplete()) {
    const Result<size_t> n = co_await reply_->ReadBody(room);
    if (!n) st = n.error();
    if (!st || n.value() == 0) break;
    const std::string_view got(room.data(), n.value());
    if (gzip) {
      st = co_await writeDecoded(w_, *gzip, got);
    } else {
      st = co_await w_.Write(got);
    }
    if (st && flush_each) st = co_await w_.Flush();
  }
  if (st && gzip) st = gzip->Finish();
  if (st) {
    for (const HeaderField& f : reply_->Trailers()) w_.Trailer().Add(f.name, f.value);
    reusable_ = reply_->Reusable();
  } else {
    w_.Abort();
  }
  if (pump_.started) co_await waitForPump();
  giveBack();
}

// The backend may answer before it has taken the whole body; then the connection is spent.
asio::awaitable<void> Exchange::waitForPump() {
  if (!pump_.complete) co_await stopPump(pump_, false);
  co_await pump_.finished->Wait();
}

void Exchange::giveBack() {
  closer_.Stop();
  giveShare(pump_);
  const bool kept = unused_ || (reusable_ && (!hasBody() || pump_.complete));
  if (kept && conn_ && conn_->IsOpen()) {
    reply_.reset();
    pool_.Release(std::move(*conn_));
  }
}

asio::awaitable<void> Exchange::End() {
  if (pump_.started) co_await waitForPump();
  giveBack();
  switch (ending_) {
    case Ending::kNone:
      break;
    case Ending::kBadBody:
      co_await badBody(w_);
      break;
    case Ending::kProxyError:
      proxyError(w_, logger_, *failure_);
      break;
    case Ending::kNoReply:
      noReply(w_, r_, logger_, *failure_);
      break;
  }
}

}  // namespace

asio::awaitable<void> ProxyRequest(ResponseWriter& w, Request& r, ProxyTarget target, UpstreamPool& pool,
                                   log::Logger& logger) {
  Exchange x(w, r, pool, logger);
  bool go = x.Prepare(target);
  for (int attempt = 0; go; ++attempt) {
    Result<UpstreamConn> acquired = co_await x.Acquire(attempt);
    go = x.Use(std::move(acquired));
    if (!go) break;
    Result<UpstreamConn::Sent> sent = co_await x.SendHead();
    Result<UpstreamReply::Head> head = co_await x.ReadHead(std::move(sent));
    if (head) {
      co_await x.RelayReply(std::move(head).value());
      co_return;
    }
    go = x.Retry(attempt, head.error());
  }
  co_await x.End();
}

ReverseProxy::ReverseProxy(ProxyTarget target, UpstreamPool& pool, log::Logger& logger)
    : target_(std::move(target)), pool_(pool), logger_(logger) {}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  return ProxyRequest(w, r, target_, pool_, logger_);
}

}  // namespace velanx::platform::http
