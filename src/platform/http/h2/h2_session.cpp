#include "platform/http/h2/h2_session.h"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/backend_share.h"
#include "platform/http/h2/h2_codec.h"
#include "platform/http/message.h"
#include "platform/http/piece_pool.h"
#include "platform/http/reply_state.h"
#include "platform/net/io_now.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever{};  // "not waiting", for the time a wait began

// One TLS record's worth per read.
constexpr size_t kReadSize = 16 * 1024;

const char* const kErrConnectionClosed = "http2: connection closed";
const char* const kErrStreamReset = "http2: stream reset by the client";
const char* const kErrTimedOut = "http2: stream timed out";

// Wakes every coroutine that waits on it; waiters check their condition again, each in a turn of
// its own (a cancelled wait completes through the scheduler, never inside Notify). The timer it
// waits on is made at the first wait: most streams never wait, and making a timer costs a look-up
// of the timer service under its registry's lock.
class Signal {
 public:
  explicit Signal(TlsStream& stream) : stream_(stream) {}
  // Most notices find nobody waiting; cancelling the timer would still take the reactor's lock.
  void Notify() {
    if (!armed_) return;
    armed_ = false;
    timer_->cancel();
  }
  // The timer's own wait, not a coroutine around it: one frame less per wait. A waiter that
  // leaves otherwise (cancelled) leaves the timer armed, and the next notice cancels for nothing.
  asio::awaitable<std::tuple<boost::system::error_code>> Wait() {
    if (!timer_) timer_.emplace(stream_.get_executor(), asio::steady_timer::time_point::max());
    armed_ = true;
    return timer_->async_wait(kTuple);
  }

 private:
  TlsStream& stream_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// One coroutine's wait for an event that a later call on the same thread brings about: the
// waiter's completion handler is kept, with no timer (whose wait and cancel take the reactor's
// lock) in between, and handed to the session's ready list, which resumes it in the session's
// next turn: never inside the call that brought the event about, which may be walking streams.
class Waiter {
 public:
  asio::awaitable<std::tuple<boost::system::error_code>> Wait() {
    return asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
        [this](auto handler) { handler_.emplace(std::move(handler)); }, kTuple);
  }
  // The waiter's handler, if one waits; it waits no more.
  std::optional<WakeHandler> Take() {
    std::optional<WakeHandler> h = std::move(handler_);
    handler_.reset();
    return h;
  }

 private:
  std::optional<WakeHandler> handler_;
};

class Session;

// One request stream: the handler's Request, Body and ResponseWriter. Owned by the session until
// its handler coroutine has returned.
class Stream final : public ResponseWriter {
 public:
  // The handler's Request is made in place from the stream's header block.
  Stream(Session& session, int32_t id, H2Request&& h, const ConnectionInfo& info, bool expect_continue);

  ~Stream() override;

  Request& Req() { return req_; }
  int SentStatus() const { return reply_.HeaderSent() ? reply_.StatusCode() : 0; }
  // Request body received but not read by the handler.
  size_t Unread() const { return in_.size() - in_off_; }
  bool RequestEnded() const { return request_ended_; }
  bool Closed() const { return closed_; }
  bool Aborted() const { return phase_ == Phase::kAborted; }
  // The server ends the stream with a reset of its own: the handler aborted, or wrote less than
  // its declared length.
  bool ResetByServer() const { return Aborted() || reset_after_body_; }
  // Whether that reset still waits behind reply body bytes, for the client's windows.
  bool ResetWaitsForBody() const;
  // Returns once the stream is closed: its reset went out after the body, or it timed out, or the
  // connection ended.
  asio::awaitable<void> Drain();
  bool TimedOut() const { return timed_out_; }
  bool ReplySent() const { return reply_sent_; }
  ClientGone& Gone() { return gone_; }
  // Since when the handler waits in Body::Read with no DATA (kNever: it does not wait).
  Clock::time_point BodyWaitSince() const { return body_wait_since_; }
  // Since when a Write, Flush or Finish waits with no reply body taken into frames.
  Clock::time_point ReplyWaitSince() const { return reply_wait_since_; }
  // Whether that wait is for room in the connection's buffer, and the connection's count of body
  // frames taken when it began or was last found to move.
  bool WaitsForRoom() const { return waits_for_room_; }
  uint64_t& RoomProgressSeen() { return room_progress_seen_; }
  void ReplyWaitGoesOn(Clock::time_point now) { reply_wait_since_ = now; }
  // Whether the reply is over already (finished or aborted), so that Finish would only give its
  // result.
  bool Settled() const { return phase_ == Phase::kFinished || phase_ == Phase::kAborted; }

  // ---- from the session ----
  void OnData(std::string_view piece) {
    in_.append(piece);
    rx_.Notify();
  }
  void OnEnd(Headers trailers) {
    request_ended_ = true;
    body_.trailers = std::move(trailers);
    rx_.Notify();
  }
  void OnBodyTaken() {
    // Progress for a wait that the time-out watches; a stream that nobody waits on costs nothing.
    if (reply_wait_since_ != kNever) reply_wait_since_ = Clock::now();
    tx_.Notify();
  }
  void OnRoom() {
    room_listed_ = false;
    tx_.Notify();
  }
  // A time-out ended the stream: RST_STREAM CANCEL (the server gave up on it; the client must not
  // take the missing reply for a complete one) and every wait fails.
  void OnTimedOut();
  void OnReplySent() { reply_sent_ = true; }
  void OnDelivered() {
    if (!reply_sent_) return;
    reply_delivered_ = true;
    wakeDelivery();
  }
  void OnClosed() {
    closed_ = true;
    rx_.Notify();
    tx_.Notify();
    wakeDelivery();
  }
  void OnLost() {
    rx_.Notify();
    tx_.Notify();
    wakeDelivery();
  }
  // The stream's task returned: it leaves the session's look-ups now, and the table in the reap
  // at the end of the session's turn. The body it held back no longer counts.
  void Retire();
  bool Retired() const { return retired_; }

  // Begins Finish (for Finish, and for the session when the handler returned without it): its
  // result when the reply is settled at once, as most are; nullopt when Finish goes on to wait
  // for the reply's delivery.
  std::optional<Status> StartFinish();

  // ---- ResponseWriter ----
  Headers& Header() override { return reply_.Header(); }
  Headers& Trailer() override { return reply_.Trailer(); }
  void WriteHeader(int status) override { reply_.WriteHeader(status); }
  asio::awaitable<Status> Write(std::string_view piece) override;
  asio::awaitable<Status> Flush() override;
  asio::awaitable<Status> Finish() override;
  void Abort() override;
  asio::awaitable<Result<ByteStream*>> SwitchProtocols() override {
    co_return Error("http: protocols can only be switched on HTTP/1.1");
  }
  bool HeaderSent() const override { return reply_.HeaderSent(); }
  int StatusCode() const override { return reply_.StatusCode(); }

 private:
  enum class Phase { kOpen, kFinishing, kFinished, kAborted };

  // Whether the finishing reply was handed to the socket, or never will be.
  bool deliveryDecided() const;
  // Finish's wait, if any, resumes in the session's next turn.
  void wakeDelivery();
  // Ends the reply with `result`, or when that is Ok (the reply went to the writer and its
  // delivery is decided) with the failure that kept it from the socket, if any.
  Status settleFinish(Status result);

  class RequestBody final : public Body {
   public:
    explicit RequestBody(Stream& s) : s_(s) {}
    asio::awaitable<Result<size_t>> Read(std::span<char> buf) override { return s_.read(buf); }
    const Headers& Trailers() const override { return trailers; }
    Headers trailers;

   private:
    Stream& s_;
  };

  asio::awaitable<Result<size_t>> read(std::span<char> buf);
  // Whether a piece of n bytes fits the stream's and the connection's buffers now.
  bool roomFor(size_t n) const;
  // A Write, Flush or Finish begins a wait on the client (watched by the write time-out).
  void replyWaitBegins(bool for_room);
  void replyWaitEnds() {
    reply_wait_since_ = kNever;
    waits_for_room_ = false;
  }
  Status writable() const;
  std::optional<Error> readFailure() const;
  // How the header block that sendHeader submits ends the reply: body follows, or the reply is
  // complete (the length of what was held back goes with it), or the reply broke off (a reset will
  // follow the body written so far).
  enum class HeaderFor { kBody, kFinal, kAbort };
  void sendHeader(HeaderFor what);
  // Ends the reply with RST_STREAM INTERNAL_ERROR after what was written, the header included.
  void resetAfterBody();

  Session& session_;
  const int32_t id_;
  Request req_;
  // The reply's rules (status, declared length, hold-back, header fields); held_ is its held-back
  // body, which also counts against the connection's buffer (Session::HeldBack).
  std::string held_;
  ReplyState reply_;
  RequestBody body_;
  ClientGone gone_;
  Signal rx_;        // request body arrived or the stream failed
  Signal tx_;        // reply body went out, or the stream failed
  Waiter delivery_;  // Finish's wait for the delivery to be decided

  // request side
  std::string in_;
  size_t in_off_ = 0;
  bool request_ended_;
  bool expect_continue_;
  bool continue_sent_ = false;

  // reply side: DATA frames, flow control and resets
  bool with_body_ = false;         // the reply has DATA frames to come
  bool reset_after_body_ = false;  // the stream ends with our reset, once the body written went out
  bool reply_sent_ = false;        // the frame ending the stream went into the output
  bool reply_delivered_ = false;   // ... and was handed to the socket
  bool closed_ = false;
  bool timed_out_ = false;
  Clock::time_point body_wait_since_ = kNever;
  Clock::time_point reply_wait_since_ = kNever;
  bool waits_for_room_ = false;
  bool room_listed_ = false;  // in the session's list of streams to wake when room frees up
  uint64_t room_progress_seen_ = 0;
  Phase phase_ = Phase::kOpen;
  bool finish_waits_ = false;  // a Finish waits for the reply's delivery
  Status finish_result_;
  bool retired_ = false;
};

// Owned through a shared_ptr by its own Run, its writer, its time-out watch and its posted turns,
// whose waits live in the executor's queues and timers. The streams' tasks hold a weak_ptr and a
// stream id instead: they wait in the session's own lists (Finish's delivery, the backend share),
// and a strong reference from there would keep the session alive forever if the executor were
// torn down under it.
class Session final : public H2Events, public std::enable_shared_from_this<Session> {
 public:
  Session(TlsStream stream, ConnectionInfo info, Handler& handler, std::shared_ptr<const ServerOptions> options)
      : stream_(std::move(stream)),
        info_(std::move(info)),
        handler_(handler),
        options_(std::move(options)),
        timeouts_(effectiveTimeouts(options_->timeouts)),
        settings_(settingsFrom(*options_)),
        codec_(*this, settings_),
        share_(stream_.get_executor(), settings_.backend_connections_for_open_bodies),
        writer_wake_(stream_),
        done_(stream_),
        linger_(stream_.get_executor()),
        watch_(stream_.get_executor()),
        max_live_(size_t{settings_.max_concurrent_streams} * settings_.live_streams_per_allowed_stream) {}

  asio::awaitable<void> Run();

  H2Codec& Codec() { return codec_; }
  const H2Settings& Settings() const { return settings_; }
  TlsStream& Socket() { return stream_; }
  BackendShare& Share() { return share_; }
  const ServerTimeouts& Timeouts() const { return timeouts_; }
  bool Lost() const { return lost_; }
  void WakeWriter() { writer_wake_.Notify(); }
  uint64_t BodyFramesTaken() const { return body_frames_taken_; }
  // Reply body that streams hold back before their header goes out, which counts against the
  // connection's buffer too.
  void HeldBack(ptrdiff_t change) { held_back_ += static_cast<size_t>(change); }
  size_t HeldBackTotal() const { return held_back_; }
  // Streams that wait for room in the connection's buffer are woken when some frees up.
  void WaitForRoom(int32_t id) { room_waiters_.push_back(id); }

  // The time-out scan runs by `at` at the latest. One timer serves the whole connection: it is
  // moved only when a deadline comes before the one it is set for, which the idle time-out, the
  // usual one, never does; a scan that comes early finds nothing due and sets the next.
  void WatchBy(Clock::time_point at) {
    if (at >= watch_at_) return;
    watch_at_ = at;
    watch_.expires_at(at);
  }

  // A finished reply goes to the socket without the writer's turn, which comes after everything
  // else the loop has queued, when the writer is idle. While other streams are open, their
  // replies may finish in this same turn of the loop (their backends' answers came together): it
  // then waits for the end of the turn, or for H2Settings::gather_replies, and they go out in one
  // TLS record and one send rather than one each. Otherwise it goes at once: the client then has
  // it, and sends its next request, while the backend connection it came over is still free to
  // take.
  void ReplyReady() {
    if (!writerIdle()) {
      WakeWriter();
      return;
    }
    if (live_ > 1 && ++gathered_ < settings_.gather_replies) {
      later();
      return;
    }
    writeNow();
  }

  // A waiter to resume in the session's next turn.
  void Ready(WakeHandler h) {
    ready_.push_back(std::move(h));
    later();
  }

  // ---- H2Events ----
  void OnRequest(int32_t id, H2Request&& request) override;
  void OnRequestData(int32_t id, std::string_view piece) override {
    if (Stream* s = find(id)) {
      s->OnData(piece);
    } else {
      codec_.Consume(id, piece.size());  // nobody will read it
    }
  }
  void OnRequestEnd(int32_t id, Headers trailers) override {
    if (Stream* s = find(id)) s->OnEnd(std::move(trailers));
  }
  void OnBodyTaken(int32_t id) override {
    ++body_frames_taken_;
    if (Stream* s = find(id)) s->OnBodyTaken();
    if (!room_waiters_.empty()) wakeRoomWaiters();
  }
  void OnReplySent(int32_t id) override {
    if (Stream* s = find(id)) {
      s->OnReplySent();
      ended_in_batch_.push_back(id);
    }
  }
  void OnStreamClosed(int32_t id, uint32_t) override {
    Stream* const s = find(id);
    if (s == nullptr) return;
    s->OnClosed();
    // Reset by the client (or for breaking a rule) before its reply went out: the handler may be
    // waiting for a backend that nobody needs any more. The handler's own Abort is no news to it.
    if (!s->ReplySent() && !s->ResetByServer()) clientGone(id);
    if (!room_waiters_.empty()) wakeRoomWaiters();
  }

 private:
  friend asio::awaitable<void> writeLoop(std::shared_ptr<Session> s);
  friend asio::awaitable<void> watchLoop(std::shared_ptr<Session> s);

  // A limit of zero is none: here a time far enough ahead that no deadline built on it comes.
  static ServerTimeouts effectiveTimeouts(ServerTimeouts t) {
    constexpr std::chrono::milliseconds kNone = std::chrono::hours(24 * 365);
    for (std::chrono::milliseconds* limit : {&t.request_head, &t.keep_alive_idle, &t.body_idle, &t.write_idle}) {
      if (limit->count() <= 0) *limit = kNone;
    }
    return t;
  }

  static H2Settings settingsFrom(const ServerOptions& o) {
    H2Settings s;
    s.max_header_bytes = o.max_header_bytes;
    return s;
  }

  // A stream whose task has not returned; one retired waits in the table only for the reap.
  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() || it->second.Retired() ? nullptr : &it->second;
  }

  // Feeds the codec; false when the connection cannot go on.
  bool feed(std::string_view bytes) {
    const Status st = codec_.Receive(bytes);
    // Most reads bring requests and nothing to answer at once: their replies wake the writer. A
    // turn of the writer with nothing to send costs a timer cancel and a new wait.
    if (!st.ok() || codec_.MayWriteAfterReceive() || !codec_.WantRead()) WakeWriter();
    startHandlers(st.ok());
    flushGone();
    return st.ok();
  }

  // The handlers of the streams that the last Receive opened start only after it, so that one
  // whose stream the client reset in the same bytes never starts (and costs no backend request):
  // a handler started through co_spawn runs at once, up to its first wait. After a Receive that
  // ended the connection, none starts.
  void startHandlers(bool ok);
  // Ends a stream whose handler never ran.
  void dropUnstarted(int32_t id) {
    Stream* const s = find(id);
    if (s == nullptr) return;
    codec_.Consume(id, s->Unread());
    if (!s->Closed() && !lost_) codec_.Reset(id, kH2RefusedStream);
    retire(id, *s);
    WakeWriter();
  }

  // The client went away from the stream: its ClientGone is emitted once nothing up the stack
  // holds a stream (the read loop right after its Receive, or the session's next turn), as the
  // handler's cancellation runs inside Emit.
  void clientGone(int32_t id) {
    gone_.push_back(id);
    later();
  }
  void flushGone() {
    // Emit may lead to more of them; each is looked up again, as a stream may have ended.
    while (!gone_.empty()) {
      std::vector<int32_t> ids;
      ids.swap(gone_);
      for (int32_t id : ids) {
        if (Stream* s = find(id)) s->Gone().Emit();
      }
    }
  }

  void wakeRoomWaiters() {
    if (codec_.BufferedTotal() + held_back_ >= settings_.max_connection_buffered) return;
    std::vector<int32_t> ids;
    ids.swap(room_waiters_);
    for (int32_t id : ids) {
      if (Stream* s = find(id)) s->OnRoom();
    }
  }

  // The table of streams changed: a connection with none open begins its idle time.
  void streamsChanged() {
    if (live_ > 0) return;
    idle_since_ = Clock::now();
    WatchBy(idle_since_ + timeouts_.keep_alive_idle);
  }

  // Looks at every deadline, acts on those due, and sets the timer for the next.
  void scan();

  // The socket is gone or closing: every stream's waits end in failure.
  void connectionLost() {
    if (lost_) return;
    lost_ = true;
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
    linger_.cancel();
    watch_.cancel();
    for (auto& [id, s] : streams_) {
      if (s.Retired()) continue;
      s.OnLost();  // defers every wake-up: nothing leaves the table during the walk
      clientGone(id);
    }
    WakeWriter();
    done_.Notify();
  }

  // Whether the socket is free for a write of our own: the writer is parked and holds no bytes.
  bool writerIdle() const { return !lost_ && writer_parked_ && out_.empty(); }

  // Writes what the codec has, for the parked writer, straight to the socket.
  void writeNow() {
    gathered_ = 0;
    if (!writerIdle()) {
      WakeWriter();
      return;
    }
    if (!takeOutput()) return;
    if (out_.empty()) return;
    boost::system::error_code ec;
    const size_t n = net::WriteNow(stream_, asio::buffer(out_), ec);
    if (ec) {
      connectionLost();
      return;
    }
    if (n < out_.size()) {
      out_.erase(0, n);  // the writer sends the rest when the socket takes it
      WakeWriter();
      return;
    }
    // The writer stays parked. Its buffer is kept, if small, while other streams are open, whose
    // replies will need it; an idle connection keeps none (see streamDone).
    out_.clear();
    if (live_ <= 1 || out_.capacity() > settings_.kept_output) std::string().swap(out_);
    delivered();
  }

  // Work that must not run inside the call that brings it about, which may be walking the stream
  // table or run inside a stream's own callback, goes into the session's next turn: one posted
  // handler, after the ones the loop had queued, whatever the number of streams it serves.
  void later() {
    if (turn_posted_) return;
    turn_posted_ = true;
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->turn(); });
  }
  // The turn: the replies gathered go out together, ClientGone is emitted for the streams the
  // client left, the waiters woken meanwhile resume, and the streams retired so far leave the
  // table. Waiters that these wake resume in the turn after.
  void turn() {
    turn_posted_ = false;
    in_turn_ = true;
    if (gathered_ > 0) writeNow();
    flushGone();
    // Both lists keep their buffers from turn to turn.
    running_.swap(ready_);
    for (WakeHandler& h : running_) std::move(h)(boost::system::error_code());
    running_.clear();
    in_turn_ = false;
    reap();
    done_.Notify();
  }
  // Erases the streams retired before it, with nothing up the stack that holds one.
  void reap() {
    for (int32_t id : reaped_) streams_.erase(id);
    reaped_.clear();
  }

  // Moves the codec's output into out_, up to a batch; false when the codec failed.
  bool takeOutput() {
    if (!codec_.TakeOutput(out_, settings_.write_batch).ok()) {
      connectionLost();
      return false;
    }
    return true;
  }

  // The frames taken so far are on the socket; the Finish waits of their streams resume in the
  // next turn.
  void delivered() {
    for (int32_t id : ended_in_batch_) {
      if (Stream* s = find(id)) s->OnDelivered();
    }
    ended_in_batch_.clear();
  }

  // The stream leaves every look-up at once and the table at the end of the turn.
  void retire(int32_t id, Stream& s) {
    s.Retire();
    --live_;
    reaped_.push_back(id);
    if (!in_turn_) later();  // else this turn's own reap takes it
    streamsChanged();
  }

  // The stream's task (its handler, then what finishes its reply) has returned (or thrown).
  void requestEnded(int32_t id, std::exception_ptr e);
  void streamDone(int32_t id) {
    Stream* const found = find(id);
    if (found == nullptr) return;
    Stream& s = *found;
    // The reply is complete; a client still sending a body it no longer needs to send is told so.
    const bool reset = !s.RequestEnded() && !s.Closed() && !s.ResetByServer() && !s.TimedOut();
    if (reset) codec_.Reset(id, kH2NoError);
    const size_t unread = s.Unread();
    codec_.Consume(id, unread);  // may reopen the window
    retire(id, s);
    if (!room_waiters_.empty()) wakeRoomWaiters();
    if (live_ == 0 && writer_parked_ && out_.empty()) std::string().swap(out_);
    // Only a frame queued here, or the connection's end, is news to the writer; the stream's own
    // frames woke it when they were queued.
    if (reset || unread > 0 || !codec_.WantRead()) WakeWriter();
    done_.Notify();
  }

  asio::awaitable<void> finishGracefully();

  TlsStream stream_;
  ConnectionInfo info_;
  Handler& handler_;
  std::shared_ptr<const ServerOptions> options_;
  const ServerTimeouts timeouts_;  // as the options give them, a limit of zero made one that never comes
  const H2Settings settings_;
  H2Codec codec_;
  // Declared before the streams, whose requests take from it, so that it outlives them.
  BackendShare share_;
  Signal writer_wake_;
  Signal done_;  // a stream or the writer finished, or the connection was lost
  asio::steady_timer linger_;
  asio::steady_timer watch_;  // the time-out scan's
  Clock::time_point watch_at_ = Clock::time_point::max();
  bool watch_done_ = false;
  Clock::time_point idle_since_ = Clock::now();  // the last stream ended (or the connection began)
  Clock::time_point write_since_ = kNever;       // the writer waits for the socket, with no byte taken since
  bool idle_goaway_ = false;                     // GOAWAY for an idle connection is on its way
  size_t max_live_;
  std::vector<int32_t> starting_;  // opened by the Receive in progress; their handlers start after it
  std::vector<int32_t> gone_;      // streams whose ClientGone is to be emitted
  std::vector<int32_t> room_waiters_;
  uint64_t body_frames_taken_ = 0;
  size_t held_back_ = 0;
  // Streams live in the table's nodes, which stay where they are while others come and go.
  std::unordered_map<int32_t, Stream> streams_;
  size_t live_ = 0;                   // streams in the table that are not retired
  std::vector<int32_t> reaped_;       // retired, to leave the table in the next turn's reap
  std::vector<WakeHandler> ready_;    // waiters to resume in the next turn
  std::vector<WakeHandler> running_;  // the ones the turn in progress resumes
  bool turn_posted_ = false;
  bool in_turn_ = false;  // before the reap of the turn in progress
  std::vector<int32_t> ended_in_batch_;
  bool lost_ = false;
  bool writer_done_ = false;
  std::string out_;             // taken from the codec, not yet taken by the socket
  bool writer_parked_ = false;  // the writer waits for a wake and holds no bytes
  int gathered_ = 0;            // finished replies waiting for the next turn
};

// ---- Stream -------------------------------------------------------------------------------------

Request requestFrom(H2Request&& h, const ConnectionInfo& info) {
  Request r;
  r.method = std::move(h.method);
  r.target = std::move(h.path);  // never CONNECT: the codec refuses it
  r.host = h.authority.empty() ? std::string(h.fields.Get("host")) : std::move(h.authority);
  r.version = 20;
  r.remote_addr = info.remote_addr;
  r.tls = info.tls;
  if (h.end_stream) {
    r.content_length = 0;
  } else if (const std::string_view cl = h.fields.Get("content-length"); !cl.empty()) {
    r.content_length = ParseContentLength(cl);
  }
  r.header = std::move(h.fields);
  return r;
}

Stream::Stream(Session& session, int32_t id, H2Request&& h, const ConnectionInfo& info, bool expect_continue)
    : session_(session),
      id_(id),
      req_(requestFrom(std::move(h), info)),
      reply_(ReplyState::Options{.head = req_.method == "HEAD"}, held_),
      body_(*this),
      rx_(session.Socket()),
      tx_(session.Socket()),
      request_ended_(h.end_stream),
      expect_continue_(expect_continue) {
  req_.body = &body_;
  req_.gone = &gone_;
  req_.backend_share = &session.Share();
}

Stream::~Stream() { session_.HeldBack(-static_cast<ptrdiff_t>(held_.size())); }

void Stream::Retire() {
  retired_ = true;
  session_.HeldBack(-static_cast<ptrdiff_t>(held_.size()));
  std::string().swap(held_);
}

void Stream::wakeDelivery() {
  if (std::optional<WakeHandler> h = delivery_.Take()) session_.Ready(std::move(*h));
}

std::optional<Error> Stream::readFailure() const {
  if (session_.Lost()) return Error(kErrConnectionClosed);
  if (timed_out_) return Error(kErrTimedOut);
  if (closed_) return Error(kErrStreamReset);
  return std::nullopt;
}

void Stream::OnTimedOut() {
  if (timed_out_) return;
  timed_out_ = true;
  if (!closed_ && !session_.Lost()) session_.Codec().Reset(id_, kH2Cancel);
  session_.WakeWriter();
  rx_.Notify();
  tx_.Notify();
  wakeDelivery();
}

bool Stream::roomFor(size_t n) const {
  const size_t own = session_.Codec().Buffered(id_) + held_.size();
  const size_t all = session_.Codec().BufferedTotal() + session_.HeldBackTotal();
  const H2Settings& limits = session_.Settings();
  return (own == 0 || own + n <= limits.max_buffered) && (all == 0 || all + n <= limits.max_connection_buffered);
}

void Stream::replyWaitBegins(bool for_room) {
  waits_for_room_ = for_room;
  if (for_room) {
    if (reply_wait_since_ == kNever) room_progress_seen_ = session_.BodyFramesTaken();
    if (!room_listed_) {
      room_listed_ = true;
      session_.WaitForRoom(id_);
    }
  }
  if (reply_wait_since_ != kNever) return;
  reply_wait_since_ = Clock::now();
  session_.WatchBy(reply_wait_since_ + session_.Timeouts().write_idle);
}

Status Stream::writable() const {
  switch (phase_) {
    case Phase::kOpen:
      break;
    case Phase::kFinishing:
    case Phase::kFinished:
      return Error("http: reply already finished");
    case Phase::kAborted:
      return Error("http: stream aborted");
  }
  if (session_.Lost()) return Error(kErrConnectionClosed);
  if (timed_out_) return Error(kErrTimedOut);
  if (closed_ && !reply_sent_) return Error(kErrStreamReset);
  return Ok();
}

asio::awaitable<Result<size_t>> Stream::read(std::span<char> buf) {
  if (buf.empty()) co_return Error("http: empty read buffer");
  for (;;) {
    if (const size_t avail = Unread(); avail > 0) {
      const size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), in_.data() + in_off_, n);
      in_off_ += n;
      if (in_off_ == in_.size()) {
        in_.clear();
        in_off_ = 0;
      }
      // Only now may the client send that much more.
      session_.Codec().Consume(id_, n);
      session_.WakeWriter();
      body_wait_since_ = kNever;
      co_return n;
    }
    if (request_ended_) {
      body_wait_since_ = kNever;
      co_return size_t{0};
    }
    if (auto failure = readFailure()) {
      body_wait_since_ = kNever;
      co_return *failure;
    }
    if (expect_continue_ && !continue_sent_ && !reply_.HeaderSent()) {
      continue_sent_ = true;
      session_.Codec().SubmitContinue(id_);
      session_.WakeWriter();
    }
    // Watched by the body time-out from the first wait with nothing to read; a wake that brings
    // no DATA does not restart it.
    if (body_wait_since_ == kNever) {
      body_wait_since_ = Clock::now();
      session_.WatchBy(body_wait_since_ + session_.Timeouts().body_idle);
    }
    co_await rx_.Wait();
  }
}

void Stream::sendHeader(HeaderFor what) {
  const bool final = what == HeaderFor::kFinal;
  reply_.CommitHeader(final);
  // A reply that breaks off never ends with its header: the reset that follows tells the client.
  with_body_ = what == HeaderFor::kAbort ||
               (reply_.BodyAllowed() && !reply_.Head() && (!final || !held_.empty() || !reply_.Trailer().Empty()));
  session_.Codec().SubmitReply(id_, reply_.StatusCode(), reply_.Header(), with_body_);
  session_.HeldBack(-static_cast<ptrdiff_t>(held_.size()));  // in the codec's buffer now, or dropped
  if (with_body_ && !held_.empty()) session_.Codec().AppendOwnedBody(id_, std::move(held_));
  std::string().swap(held_);
  // The final header is sent by Finish, which writes at once or wakes the writer itself; a wake
  // from here would have the writer run a turn for nothing after that write.
  if (!final) session_.WakeWriter();
}

asio::awaitable<Status> Stream::Write(std::string_view piece) {
  if (Status st = writable(); !st) co_return st;
  if (Status st = reply_.Admit(piece); !st) co_return st;
  // Held back before the header while it fits the hold-back and the buffers' bounds.
  const bool may_hold = !reply_.HeaderSent() && roomFor(piece.size());
  switch (reply_.Place(piece, may_hold)) {
    case ReplyState::Placed::kDone:
      co_return Ok();
    case ReplyState::Placed::kHeld:
      session_.HeldBack(static_cast<ptrdiff_t>(piece.size()));
      co_return Ok();
    case ReplyState::Placed::kSend:
      break;
  }
  // Past the hold-back or the buffers' bounds: the header goes now, and the piece waits for room.
  // The buffers are bounded: a client that does not take the body holds the handler here.
  if (!reply_.HeaderSent()) sendHeader(HeaderFor::kBody);
  while (!roomFor(piece.size())) {
    if (auto st = writable(); !st) {
      replyWaitEnds();
      co_return st;
    }
    // Waiting for room in the connection's buffer, not the stream's own.
    replyWaitBegins(session_.Codec().Buffered(id_) == 0 ||
                    session_.Codec().Buffered(id_) + piece.size() <= session_.Settings().max_buffered);
    co_await tx_.Wait();
  }
  replyWaitEnds();
  if (auto st = writable(); !st) co_return st;
  reply_.Sent(piece.size());
  session_.Codec().AppendBody(id_, piece);
  session_.WakeWriter();
  co_return writable();
}

asio::awaitable<Status> Stream::Flush() {
  if (auto st = writable(); !st) co_return st;
  if (!reply_.HeaderSent()) sendHeader(HeaderFor::kBody);
  session_.WakeWriter();
  // Done once everything written so far is in frames on their way, ahead of anything that may
  // follow (an Abort's RST_STREAM among them).
  while (session_.Codec().Buffered(id_) > 0) {
    if (auto st = writable(); !st) {
      replyWaitEnds();
      co_return st;
    }
    replyWaitBegins(false);
    co_await tx_.Wait();
  }
  replyWaitEnds();
  co_return writable();
}

std::optional<Status> Stream::StartFinish() {
  if (phase_ != Phase::kOpen) return std::nullopt;
  Status result = writable();
  if (result) {
    const bool short_body = reply_.Short();
    if (!reply_.HeaderSent()) sendHeader(short_body ? HeaderFor::kAbort : HeaderFor::kFinal);
    if (short_body) {
      // The client would wait for the missing bytes; only a reset tells it the reply broke. It
      // gets what was written first.
      resetAfterBody();
      result = Error(kErrShortReply);
    } else {
      if (with_body_) session_.Codec().EndBody(id_, reply_.Trailer());
      phase_ = Phase::kFinishing;
      session_.ReplyReady();
      // Often written just now; otherwise Finish waits for the write that takes it.
      if (!deliveryDecided()) return std::nullopt;
    }
  }
  return settleFinish(std::move(result));
}

asio::awaitable<Status> Stream::Finish() {
  if (std::optional<Status> now = StartFinish()) co_return *now;
  if (phase_ == Phase::kFinished) co_return finish_result_;
  if (phase_ == Phase::kAborted) co_return Error("http: stream aborted");
  if (finish_waits_) co_return Error("http: reply already finishing");
  finish_waits_ = true;
  while (!deliveryDecided()) {
    replyWaitBegins(false);
    co_await delivery_.Wait();
  }
  replyWaitEnds();
  finish_waits_ = false;
  co_return settleFinish(Ok());
}

bool Stream::deliveryDecided() const {
  return reply_delivered_ || session_.Lost() || timed_out_ || (closed_ && !reply_sent_);
}

Status Stream::settleFinish(Status result) {
  if (result && !reply_delivered_) {
    result = session_.Lost() ? Error(kErrConnectionClosed) : timed_out_ ? Error(kErrTimedOut) : Error(kErrStreamReset);
  }
  phase_ = Phase::kFinished;
  finish_result_ = result;
  return result;
}

void Stream::Abort() {
  if (phase_ == Phase::kAborted) return;
  phase_ = Phase::kAborted;
  if (!closed_ && !session_.Lost() && !timed_out_) {
    // What the handler committed to reaches the client before the reset: a status it chose, and
    // the body it wrote, held back in the stream or buffered in the codec.
    if (!reply_.HeaderSent() && (reply_.StatusCode() != 0 || reply_.Written() > 0)) sendHeader(HeaderFor::kAbort);
    if (reply_.HeaderSent()) {
      resetAfterBody();
    } else {
      session_.Codec().Reset(id_, kH2InternalError);
    }
  }
  session_.WakeWriter();
  tx_.Notify();
}

bool Stream::ResetWaitsForBody() const { return reset_after_body_ && !closed_ && !timed_out_ && !session_.Lost(); }

void Stream::resetAfterBody() {
  reset_after_body_ = true;
  session_.Codec().ResetAfterBody(id_, kH2InternalError);
  session_.WakeWriter();
}

asio::awaitable<void> Stream::Drain() {
  // The write time-out bounds the wait for a client whose windows stay shut: the stream is then
  // reset at once, its buffered bytes dropped.
  while (!closed_ && !timed_out_ && !session_.Lost()) {
    replyWaitBegins(false);
    co_await tx_.Wait();
  }
  replyWaitEnds();
}

// ---- Session ------------------------------------------------------------------------------------

// The stream's task: its handler (none for a reply the server makes itself), then what finishes a
// reply the handler left unfinished, and the wait of a reset queued behind the body. The stream
// leaves the table only when the task's completion retires it, and the session only ends once the
// table is empty, so the task may hold its stream throughout; its completion, which comes after,
// holds a weak_ptr and the id.
asio::awaitable<void> streamTask(Handler* handler, Stream& st) {
  if (handler != nullptr) co_await handler->ServeHTTP(st, st.Req());
  // Most replies settle at once; only one whose delivery is still open needs Finish's wait.
  if (!st.Settled() && !st.StartFinish()) (void)co_await st.Finish();
  if (st.ResetWaitsForBody()) co_await st.Drain();
}

void Session::OnRequest(int32_t id, H2Request&& h) {
  if (lost_) return;
  if (live_ >= max_live_ || idle_goaway_) {
    codec_.Reset(id, kH2RefusedStream);
    return;
  }
  const std::string_view expect = h.fields.Get("expect");
  const bool expect_continue = EqualFold(expect, "100-continue");
  const bool wait_for_continue = expect_continue && !h.end_stream;
  // A retired stream of that id cannot be in the table still: the codec takes no id twice.
  streams_.try_emplace(id, *this, id, std::move(h), info_, wait_for_continue);
  ++live_;
  starting_.push_back(id);
}

void Session::startHandlers(bool ok) {
  if (starting_.empty()) return;
  const std::weak_ptr<Session> self = weak_from_this();
  const auto ex = stream_.get_executor();
  // Nothing adds to the list meanwhile (only a Receive does), and it keeps its buffer.
  for (size_t i = 0; i < starting_.size(); ++i) {
    const int32_t id = starting_[i];
    Stream* const st = find(id);
    if (st == nullptr) continue;
    if (!ok || lost_ || st->Closed()) {
      dropUnstarted(id);
      continue;
    }
    Request& req = st->Req();
    const std::string_view expect = req.header.Get("expect");
    const bool expect_refused = !expect.empty() && !EqualFold(expect, "100-continue");
    const bool options_star = req.method == "OPTIONS" && req.target == "*";
    if (options_star || expect_refused) {
      // Answered by the server itself, without the handler.
      if (options_star) {
        st->Header().Set("Content-Length", "0");
        st->WriteHeader(200);
      } else {
        st->WriteHeader(417);
      }
      asio::co_spawn(ex, streamTask(nullptr, *st), [self, id](std::exception_ptr) {
        if (const std::shared_ptr<Session> s = self.lock()) s->streamDone(id);
      });
      continue;
    }
    asio::co_spawn(ex, streamTask(&handler_, *st), [self, id](std::exception_ptr e) {
      if (const std::shared_ptr<Session> s = self.lock()) s->requestEnded(id, e);
    });
  }
  starting_.clear();
}

void Session::requestEnded(int32_t id, std::exception_ptr e) {
  // A request the handler served without throwing is reported before the stream ends.
  Stream* const st = find(id);
  if (st != nullptr && !e && options_->on_request_done) options_->on_request_done(st->Req(), st->SentStatus());
  streamDone(id);
}

void Session::scan() {
  const Clock::time_point now = Clock::now();
  const ServerTimeouts& t = timeouts_;
  // A busy connection is looked at again within the idle time, which costs one wake per period.
  Clock::time_point next = now + t.keep_alive_idle;
  if (write_since_ != kNever) {
    // The client takes nothing while output waits: the connection is dropped, as a GOAWAY could
    // not reach it either.
    if (now - write_since_ >= t.write_idle) {
      connectionLost();
      return;
    }
    next = std::min(next, write_since_ + t.write_idle);
  }
  if (live_ == 0 && !idle_goaway_) {
    if (now - idle_since_ >= t.keep_alive_idle) {
      idle_goaway_ = true;
      codec_.Terminate(kH2NoError);
      WakeWriter();
    } else {
      next = std::min(next, idle_since_ + t.keep_alive_idle);
    }
  }
  std::vector<int32_t> due;
  for (auto& [id, st] : streams_) {
    if (st.TimedOut() || st.Retired()) continue;
    if (const Clock::time_point since = st.BodyWaitSince(); since != kNever) {
      if (now - since >= t.body_idle) {
        due.push_back(id);
        continue;
      }
      next = std::min(next, since + t.body_idle);
    }
    if (const Clock::time_point since = st.ReplyWaitSince(); since != kNever) {
      if (now - since >= t.write_idle) {
        // Only a reply held up by the client counts: bytes that wait for its window, or for room
        // in a connection buffer that does not move. One that waits for its turn or for the
        // socket goes on (the socket has its own time-out).
        bool stuck = codec_.WaitsForWindow(id);
        if (st.WaitsForRoom()) {
          stuck = stuck || st.RoomProgressSeen() == body_frames_taken_;
          st.RoomProgressSeen() = body_frames_taken_;
        }
        if (stuck) {
          due.push_back(id);
          continue;
        }
        st.ReplyWaitGoesOn(now);
        next = std::min(next, now + t.write_idle);
      } else {
        next = std::min(next, since + t.write_idle);
      }
    }
  }
  watch_at_ = next;
  watch_.expires_at(next);
  // Acted on after the walk: a stream's waits may resume, and its ClientGone runs the handler's
  // cancellation, which may end streams.
  for (int32_t id : due) {
    if (Stream* st = find(id)) st->OnTimedOut();
  }
  for (int32_t id : due) {
    if (Stream* st = find(id)) st->Gone().Emit();
  }
}

asio::awaitable<void> watchLoop(std::shared_ptr<Session> s) {
  while (!s->lost_) {
    auto [ec] = co_await s->watch_.async_wait(kTuple);
    if (s->lost_) break;
    // Aborted: moved to an earlier deadline, which the next wait takes.
    if (ec != asio::error::operation_aborted) s->scan();
  }
  s->watch_done_ = true;
  s->done_.Notify();
}

asio::awaitable<void> Session::finishGracefully() {
  // The client learns from GOAWAY and our end of the stream that nothing more comes; it gets a
  // moment to close its side, so that unread bytes of its own do not reset what we sent.
  boost::system::error_code ec;
  stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!lost_) {
    linger_.expires_after(settings_.close_linger);
    (void)co_await linger_.async_wait(kTuple);
  }
  connectionLost();
}

asio::awaitable<void> writeLoop(std::shared_ptr<Session> s) {
  std::string& out = s->out_;
  for (;;) {
    if (s->lost_) co_return;
    if (!s->takeOutput()) co_return;
    if (!out.empty()) {
      // Each piece the socket takes restarts the write time-out.
      s->write_since_ = Clock::now();
      s->WatchBy(s->write_since_ + s->timeouts_.write_idle);
      for (size_t at = 0; at < out.size();) {
        auto [ec, n] = co_await s->stream_.async_write_some(asio::buffer(out.data() + at, out.size() - at), kTuple);
        if (ec || s->lost_) {
          s->write_since_ = kNever;
          s->connectionLost();
          co_return;
        }
        at += n;
        s->write_since_ = Clock::now();
      }
      s->write_since_ = kNever;
      out.clear();
      s->delivered();
      continue;
    }
    if (!s->codec_.WantRead() && !s->codec_.WantWrite()) {
      co_await s->finishGracefully();
      co_return;
    }
    // An idle connection keeps no batch buffer.
    std::string().swap(out);
    s->writer_parked_ = true;
    co_await s->writer_wake_.Wait();
    s->writer_parked_ = false;
  }
}

asio::awaitable<void> Session::Run() {
  boost::system::error_code ec;
  stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  const std::shared_ptr<Session> self = shared_from_this();
  asio::co_spawn(stream_.get_executor(), writeLoop(self), [self](std::exception_ptr) {
    self->writer_done_ = true;
    self->connectionLost();
    self->done_.Notify();
  });
  watch_at_ = idle_since_ + timeouts_.keep_alive_idle;
  watch_.expires_at(watch_at_);
  asio::co_spawn(stream_.get_executor(), watchLoop(self), [self](std::exception_ptr) {
    self->watch_done_ = true;
    self->connectionLost();
    self->done_.Notify();
  });

  bool readable = true;
  if (!info_.already_read.empty()) readable = feed(info_.already_read);
  // After the codec gave up, reading goes on only to notice the client's end while the writer
  // still sends the GOAWAY and closes.
  //
  // Records are taken from OpenSSL here and the socket is waited for here, as the HTTP/1.1
  // reader does (ReadParsed), rather than through the stream's async_read_some, whose composed
  // operation costs more than the rest of a read. A record that came without a wait (from
  // OpenSSL's read-ahead) gives the rest of the worker a turn after it, as async_read_some did
  // before delivering it: the streams it started run before more of the client's records are
  // taken, and requests reach the backends as they came rather than in bursts.
  //
  // The buffer a record is decrypted into is the worker's, taken from its stock for one read and
  // handed back before any wait: the codec has taken the bytes by then, so an idle connection
  // holds no read buffer, only the stream's small receive room.
  bool after_wait = false;
  while (!lost_) {
    std::optional<PieceBuffer> piece(std::in_place, kReadSize);
    const asio::mutable_buffer buf(piece->data(), std::min(piece->size(), kReadSize));
    net::ReadNowResult r = net::ReadNow(stream_, buf);
    if (r.want == net::ReadWant::kReadable) {
      piece.reset();
      auto [ec, n] = co_await stream_.next_layer().async_receive(stream_.ReadRoom(), 0, kTuple);
      if (ec == asio::error::operation_aborted) {
        connectionLost();
        break;
      }
      stream_.Received(ec, n);  // the next attempt takes the bytes, or reports the end or the error
      after_wait = true;
      continue;
    }
    if (r.want == net::ReadWant::kAsync) {  // OpenSSL has to send something first
      auto [ec, n] = co_await stream_.async_read_some(buf, kTuple);
      r.ec = ec;
      r.bytes = n;
      after_wait = true;
    }
    if (r.ec) {
      connectionLost();
      break;
    }
    if (readable) readable = feed(std::string_view(piece->data(), r.bytes));
    piece.reset();
    if (!after_wait) co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    after_wait = false;
  }
  while (!writer_done_ || !watch_done_) co_await done_.Wait();
  while (!streams_.empty() || turn_posted_) co_await done_.Wait();
}

}  // namespace

asio::awaitable<void> ServeHttp2(TlsStream stream, ConnectionInfo info, Handler& handler,
                                 std::shared_ptr<const ServerOptions> options) {
  const auto session = std::make_shared<Session>(std::move(stream), std::move(info), handler, std::move(options));
  co_await session->Run();
}

void StartHttp2(TlsStream stream, ConnectionInfo info, Handler& handler, std::shared_ptr<const ServerOptions> options) {
  const auto ex = stream.get_executor();
  asio::co_spawn(ex, ServeHttp2(std::move(stream), std::move(info), handler, std::move(options)), asio::detached);
}

}  // namespace velanx::platform::http
