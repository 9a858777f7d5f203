#include "platform/http/client/upstream_pool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/net/address_text.h"
#include "platform/net/descriptor_reserve.h"
#include "platform/net/io_now.h"
#include "platform/text/format.h"
#include "platform/worker/worker_context.h"

namespace velanx::platform::http {

struct UpstreamPool::Shared {
  explicit Shared(UpstreamPoolOptions o) : options(o) {}
  const UpstreamPoolOptions options;
  std::atomic<size_t> idle{0};
};

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The time the idle lists and the lookups are kept by: the worker context's clock, which a test
// may move. Timers and dial deadlines run on the real one.
Clock::time_point keptNow() { return worker::Current().Time().Steady(); }
// Each address but the last gets a share of the remaining connect time, but not less than this.
constexpr std::chrono::milliseconds kMinAddressShare{2000};
// How much longer than a dial a queued request waits: the dial started for it then fails first,
// with the more telling error.
constexpr std::chrono::seconds kWaitBeyondConnect{1};

struct IdleEntry {
  std::shared_ptr<UpstreamPool::Shared> pool;
  UpstreamConn conn;
  Clock::time_point since;
};

// Whether an idle connection can still carry a request: the backend has neither closed it nor
// sent anything (a reply nobody asked for would be taken for the next one).
bool stillQuiet(tcp::socket& s) {
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void closeNow(UpstreamConn& conn) {
  error_code ec;
  conn.Socket().close(ec);
}

// Bumped whenever an idle list goes away, so that no thread trusts a cached pointer to it.
std::atomic<uint64_t> idle_lists_gone{0};

// Takes one idle connection of the pool's count when it holds more than max_idle: true when the
// caller may close one of its own as excess. Workers sweeping at once never close more than the
// excess between them.
bool claimExcess(UpstreamPool::Shared& pool) {
  size_t idle = pool.idle.load();
  while (idle > pool.options.max_idle) {
    if (pool.idle.compare_exchange_weak(idle, idle - 1)) return true;
  }
  return false;
}

// A request waiting in a queue for a connection. It lives on the waiting coroutine's frame; the
// queue gives it its outcome and cancels the timer, which otherwise ends the wait at its deadline.
struct Waiter {
  Waiter(const asio::any_io_executor& ex, Clock::time_point deadline, UpstreamPool::Reuse reuse)
      : timer(ex, deadline),
        takes_kept(reuse != UpstreamPool::Reuse::kNone),
        trusts_recent(reuse == UpstreamPool::Reuse::kTrustRecent) {}
  asio::steady_timer timer;
  const bool takes_kept;     // a connection released by another request will do
  const bool trusts_recent;  // ... without the check
  std::optional<Result<UpstreamConn>> outcome;
  bool kept = false;       // the outcome is a connection that served before
  bool cancelled = false;  // the caller's slot ended the wait; it has left the queue
};

// The requests of one worker waiting for connections to one backend, and the dials in flight
// for them. Exists while either is not empty. The waiters are the worker's requests (bounded by
// what its clients may have in flight), each for at most connect_timeout and a second; the dials
// are at most max_dials, each for at most connect_timeout.
struct ServiceQueue {
  ServiceQueue(uint64_t i, std::shared_ptr<UpstreamPool::Shared> p, const asio::any_io_executor& e, std::string_view h,
               uint16_t po)
      : id(i), pool(std::move(p)), ex(e), host(h), port(po), stall(e) {}
  const uint64_t id;  // never reused by the worker: a stall check finds its queue by it
  std::shared_ptr<UpstreamPool::Shared> pool;
  asio::any_io_executor ex;
  std::string host;
  uint16_t port = 0;
  size_t dialing = 0;
  std::deque<Waiter*> waiters;
  Clock::time_point last_served = Clock::now();  // or made
  asio::steady_timer stall;                      // armed while requests wait
  bool stall_armed = false;
};

class IdleList;
asio::awaitable<void> dialForQueue(IdleList* list, ServiceQueue* q, std::shared_ptr<UpstreamPool::Shared> pool);

// The idle connections of one io_context, oldest first, and the queues of its requests waiting
// for one. Used only from that io_context's thread.
class IdleList final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit IdleList(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~IdleList() override { idle_lists_gone.fetch_add(1, std::memory_order_release); }

  // The most recently released live connection of that pool to host:port.
  std::optional<UpstreamConn> Take(const UpstreamPool::Shared* pool, std::string_view host, uint16_t port,
                                   bool retryable) {
    std::optional<Clock::time_point> trusted_since;
    if (retryable && !entries_.empty()) trusted_since = keptNow() - pool->options.trusted_after_release;
    // Newest first; dropping entry i leaves the ones before it in place.
    for (size_t i = entries_.size(); i-- > 0;) {
      IdleEntry& e = entries_[i];
      if (e.pool.get() != pool || e.conn.Port() != port || e.conn.Host() != host) continue;
      const bool trusted = trusted_since && e.since > *trusted_since;
      if (!trusted && !stillQuiet(e.conn.Socket())) {
        drop(i);
        continue;
      }
      std::optional<UpstreamConn> out(std::move(e.conn));
      drop(i);
      return out;
    }
    return std::nullopt;
  }

  // A released connection: to the first waiter that takes a kept one, or else idle. Taken by
  // reference, moved once: moving a connection moves its socket and executor, and a copy of the
  // pool's pointer costs an atomic count.
  void Put(const std::shared_ptr<UpstreamPool::Shared>& pool, UpstreamConn&& conn) {
    if (ServiceQueue* q = find(pool.get(), conn.Host(), conn.Port())) {
      for (Waiter* w : q->waiters) {
        if (!w->takes_kept) continue;
        // Released just now after a clean exchange; only a taker that cannot retry pays the check.
        if (!w->trusts_recent && !stillQuiet(conn.Socket())) {
          closeNow(conn);
          return;
        }
        serve(*q, w, std::move(conn), /*kept=*/true);
        return;
      }
    }
    keep(pool, std::move(conn));
  }

  // The queue for host:port of that pool, made when there is none.
  ServiceQueue& QueueFor(const std::shared_ptr<UpstreamPool::Shared>& pool, const asio::any_io_executor& ex,
                         std::string_view host, uint16_t port) {
    if (ServiceQueue* q = find(pool.get(), host, port)) return *q;
    queues_.push_back(std::make_unique<ServiceQueue>(++last_queue_id_, pool, ex, host, port));
    return *queues_.back();
  }

  // Queues w and starts a dial for it if the queue may have one more.
  void Enqueue(ServiceQueue& q, Waiter* w) {
    q.waiters.push_back(w);
    addDials(q);
    if (!q.stall_armed) armStall(q);
  }

  // Takes w out of the queue, which goes away when it is left with nothing to do.
  void Leave(ServiceQueue& q, Waiter* w) {
    std::erase(q.waiters, w);
    removeIfIdle(q);
  }

  // What a dial for q gave: to the first waiter, or else idle. A connection is not replaced by
  // another dial: the waiters behind take released ones, unless the queue stalls. A failure is:
  // each waiter gets a dial's outcome, and one with no one to take it is dropped.
  void DialEnded(ServiceQueue& q, Result<UpstreamConn>&& outcome) {
    --q.dialing;
    const bool failed = !outcome.ok();
    if (!q.waiters.empty()) {
      serve(q, q.waiters.front(), std::move(outcome), /*kept=*/false);
    } else if (!failed) {
      keep(q.pool, std::move(outcome).value());
    }
    if (failed) addDials(q);
    if (!q.waiters.empty() && !q.stall_armed) armStall(q);
    removeIfIdle(q);
  }

 private:
  void shutdown() override {
    if (sweep_) sweep_->cancel();
    while (!entries_.empty()) drop(0);
    sweep_.reset();
    // Waiters and dials are coroutines that will not be resumed any more.
    queues_.clear();
  }

  ServiceQueue* find(const UpstreamPool::Shared* pool, std::string_view host, uint16_t port) {
    for (const auto& q : queues_) {
      if (q->pool.get() == pool && q->port == port && q->host == host) return q.get();
    }
    return nullptr;
  }

  ServiceQueue* byId(uint64_t id) {
    for (const auto& q : queues_) {
      if (q->id == id) return q.get();
    }
    return nullptr;
  }

  // One dial per waiter that no dial in flight stands for, up to max_dials. A dial is started in
  // a turn of its own, so that none of this is entered again from inside.
  void addDials(ServiceQueue& q) {
    while (q.dialing < q.pool->options.max_dials && q.waiters.size() > q.dialing) {
      ++q.dialing;
      asio::co_spawn(q.ex, dialForQueue(this, &q, q.pool), asio::detached);
    }
  }

  // Checks the queue for a stall while requests wait in it and it may dial more; with its dials at
  // the bound, the end of one checks again.
  void armStall(ServiceQueue& q) {
    if (q.dialing >= q.pool->options.max_dials) return;
    q.stall_armed = true;
    const auto stall_after = q.pool->options.stall_before_more_dials;
    q.stall.expires_at(std::max(Clock::now(), q.last_served) + stall_after);
    // A check that fired just before its queue went away runs even so, hence the look-up.
    q.stall.async_wait([this, id = q.id](const error_code& ec) {
      ServiceQueue* qp = ec ? nullptr : byId(id);
      if (qp == nullptr) return;
      qp->stall_armed = false;
      if (qp->waiters.empty()) return;
      if (Clock::now() - qp->last_served >= qp->pool->options.stall_before_more_dials) addDials(*qp);
      armStall(*qp);
    });
  }

  void removeIfIdle(ServiceQueue& q) {
    if (q.dialing > 0 || !q.waiters.empty()) return;
    // Destroying its timer cancels a stall check still armed.
    std::erase_if(queues_, [&](const std::unique_ptr<ServiceQueue>& p) { return p.get() == &q; });
  }

  // Hands w its outcome and wakes it.
  static void serve(ServiceQueue& q, Waiter* w, Result<UpstreamConn>&& outcome, bool kept) {
    std::erase(q.waiters, w);
    q.last_served = Clock::now();
    w->outcome.emplace(std::move(outcome));
    w->kept = kept;
    w->timer.cancel();
  }

  void keep(const std::shared_ptr<UpstreamPool::Shared>& pool, UpstreamConn&& conn) {
    pool->idle.fetch_add(1);
    entries_.push_back(IdleEntry{pool, std::move(conn), keptNow()});
    if (!sweep_armed_) armSweep(conn_executor());
  }

  asio::any_io_executor conn_executor() { return entries_.back().conn.Socket().get_executor(); }

  void armSweep(const asio::any_io_executor& ex) {
    if (!sweep_) sweep_.emplace(ex);
    sweep_armed_ = true;
    // The wait is worked out on the kept time, and the timer runs it on the real one.
    const auto now = keptNow();
    Clock::duration wait = Clock::duration::max();
    for (const IdleEntry& e : entries_) {
      wait = std::min<Clock::duration>(
          {wait, e.pool->options.sweep_interval, e.since + e.pool->options.idle_timeout - now});
    }
    sweep_->expires_after(std::max(wait, Clock::duration::zero()));
    sweep_->async_wait([this](const error_code& ec) {
      sweep_armed_ = false;
      if (ec) return;
      sweep();
      if (!entries_.empty()) armSweep(conn_executor());
    });
  }

  // Closes what outlived the idle time or is no longer quiet, then, while the pool holds more than
  // max_idle, the least recently used of the rest that have been idle for the grace period: at most
  // half of those once per grace period, so that the excess decays over a few periods rather than
  // at once. Newest-first reuse leaves the connections at the bottom of the list idle while the
  // load merely wavers, and closing them all would have the next swell dial them again.
  void sweep() {
    const auto now = keptNow();
    for (size_t i = entries_.size(); i-- > 0;) {
      IdleEntry& e = entries_[i];
      if (now - e.since >= e.pool->options.idle_timeout || !stillQuiet(e.conn.Socket())) drop(i);
    }
    if (entries_.empty()) return;
    const auto grace = entries_.front().pool->options.idle_grace;
    if (now - last_purge_ < grace) return;
    size_t eligible = 0;
    for (const IdleEntry& e : entries_) eligible += now - e.since >= e.pool->options.idle_grace ? 1 : 0;
    if (eligible == 0) return;
    last_purge_ = now;
    // Oldest first; an entry of a pool whose excess is gone, or still within its grace, stays.
    size_t allowed = (eligible + 1) / 2;
    for (size_t i = 0; i < entries_.size() && allowed > 0;) {
      IdleEntry& e = entries_[i];
      if (now - e.since >= e.pool->options.idle_grace && claimExcess(*e.pool)) {
        erase(i);
        --allowed;
      } else {
        ++i;
      }
    }
  }

  // Removes the entry; its connection closes unless it was moved out first.
  void drop(size_t i) {
    entries_[i].pool->idle.fetch_sub(1);
    erase(i);
  }

  // Removes the entry without counting it: the caller did.
  void erase(size_t i) {
    if (i + 1 == entries_.size()) {
      entries_.pop_back();  // the usual case: the newest was taken
    } else {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Excess idle connections live at most idle_grace (and a sweep) beyond the bound; the rest at
  // most idle_timeout.
  std::deque<IdleEntry> entries_;
  std::optional<asio::steady_timer> sweep_;
  bool sweep_armed_ = false;
  Clock::time_point last_purge_{};  // the last sweep that closed excess connections
  // The backends this worker's requests wait for; a handful at most, so a list.
  std::vector<std::unique_ptr<ServiceQueue>> queues_;
  uint64_t last_queue_id_ = 0;
};

// The io_context's idle list. Finding a service takes the io_context's registry lock, so each
// worker remembers the list it used last (a part of its context): the request path then takes no
// lock at all.
struct LastIdleList {
  asio::execution_context* ctx = nullptr;
  IdleList* list = nullptr;
  uint64_t gone = 0;
};

IdleList& idleListOf(asio::execution_context& ctx) {
  LastIdleList& cache = worker::Current().Part<LastIdleList>();
  const uint64_t gone = idle_lists_gone.load(std::memory_order_acquire);
  if (cache.ctx != &ctx || cache.gone != gone) cache = LastIdleList{&ctx, &asio::use_service<IdleList>(ctx), gone};
  return *cache.list;
}

// Ends a queued request's wait when its client goes away: it leaves the queue at once, so that
// nothing is handed to it any more.
struct WaiterCancel {
  // A constructor, not an aggregate: the slot makes it in place from its arguments.
  WaiterCancel(IdleList* l, ServiceQueue* queue, Waiter* waiter) : list(l), q(queue), w(waiter) {}
  IdleList* list;
  ServiceQueue* q;
  Waiter* w;
  void operator()(asio::cancellation_type_t) const {
    if (w->outcome || w->cancelled) return;
    w->cancelled = true;
    list->Leave(*q, w);
    w->timer.cancel();
  }
};

// Successful lookups are reused for lookup_reuse, per worker: a burst of new connections then
// costs one lookup (reading the hosts file, a hop to the resolver thread) instead of one each,
// and a change to the system's answer still shows within seconds. Failures are never kept.
struct RecentLookup {
  std::string host;
  uint16_t port = 0;
  tcp::resolver::results_type results;
  std::chrono::steady_clock::time_point until;
};

// A part of the worker's context.
struct RecentLookups {
  std::vector<RecentLookup> lookups;  // at most lookups_kept
};

std::vector<RecentLookup>& recentLookups() { return worker::Current().Part<RecentLookups>().lookups; }

std::optional<tcp::resolver::results_type> recentLookup(const std::string& host, uint16_t port) {
  const auto now = keptNow();
  for (const RecentLookup& l : recentLookups()) {
    if (l.port == port && l.host == host && now < l.until) return l.results;
  }
  return std::nullopt;
}

void rememberLookup(const UpstreamPoolOptions& options, const std::string& host, uint16_t port,
                    const tcp::resolver::results_type& results) {
  if (options.lookups_kept == 0) return;
  auto& lookups = recentLookups();
  const auto now = keptNow();
  std::erase_if(lookups, [&](const RecentLookup& l) { return now >= l.until || (l.port == port && l.host == host); });
  while (lookups.size() >= options.lookups_kept) lookups.erase(lookups.begin());
  lookups.push_back(RecentLookup{host, port, results, now + options.lookup_reuse});
}

std::string lookupErrorText(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  return net::OsErrorText(ec);
}

void setConnectionOptions(tcp::socket& s, std::chrono::seconds keep_alive) {
  error_code ec;
  // Request heads and body pieces are gathered by the proxy itself.
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int secs = static_cast<int>(keep_alive.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

error_code lastError() { return error_code(errno, asio::error::get_system_category()); }

// The outcome of a connect the kernel has finished: none, or why it failed.
error_code connectOutcome(tcp::socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return lastError();
  return error_code(err, asio::error::get_system_category());
}

// Opens s and starts connecting it to ep. Returns no error when it is connected already, which
// on the loopback it nearly always is once connect returns (the whole handshake runs inside the
// call), in_progress when the caller must wait for it, or why it failed. The options are set
// before connecting: the same calls, and no wait between the connect and the first write.
error_code startConnect(tcp::socket& s, const tcp::endpoint& ep, std::chrono::seconds keep_alive) {
  error_code ec;
  // Non-blocking before the connect, and then never switched again by Asio's first operation.
  s.open(ep.protocol(), ec);
  // The last descriptors stay for the process's own files and lookups.
  if (!ec && net::InDialReserve(s.native_handle())) ec = asio::error::no_descriptors;
  if (!ec) s.non_blocking(true, ec);
  if (ec) return ec;
  setConnectionOptions(s, keep_alive);
  const int fd = s.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return {};
  if (errno != EINPROGRESS) return lastError();
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return lastError();
  if (ready == 0) return asio::error::in_progress;
  if (p.revents & (POLLERR | POLLHUP)) {
    ec = connectOutcome(s);
    return ec ? ec : asio::error::connection_refused;
  }
  return {};
}

// A new connection to host:port; see UpstreamPool::Connect.
asio::awaitable<Result<UpstreamConn>> dial(const UpstreamPoolOptions& options, std::string host, uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + options.connect_timeout;

  const std::string service = std::to_string(port);
  tcp::resolver::results_type results;
  if (auto cached = recentLookup(host, port)) {
    results = std::move(*cached);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, found] = co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, kTuple);
    if (rec) co_return Error("dial tcp: lookup " + host + ": " + lookupErrorText(rec));
    if (found.empty()) co_return Error("dial tcp: lookup " + host + ": no such host");
    rememberLookup(options, host, port, found);
    results = std::move(found);
  }

  std::optional<std::string> first_error;
  size_t left = results.size();
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto share = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left > 1) share = std::max(share / static_cast<int64_t>(left), std::min(share, kMinAddressShare));
    --left;

    tcp::socket s(ex);
    error_code ec = startConnect(s, ep, options.keep_alive_interval);
    if (ec == asio::error::in_progress) {
      asio::steady_timer timer(ex, share);
      auto outcome = co_await (s.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
      if (outcome.index() == 0) {
        ec = std::get<0>(std::get<0>(outcome));
        if (!ec) ec = connectOutcome(s);
      } else {
        ec = asio::error::timed_out;
      }
    }
    if (!ec) co_return UpstreamConn(std::move(s), ep, std::move(host), port, false);
    if (!first_error) {
      const std::string what = ec == asio::error::timed_out ? "i/o timeout" : "connect: " + net::OsErrorText(ec);
      first_error = "dial tcp " + net::AddrPortText(ep) + ": " + what;
    }
  }
  if (!first_error) first_error = "dial tcp " + host + ":" + service + ": i/o timeout";
  co_return Error(*first_error);
}

// One dial for q, whose outcome goes to its first waiter or the idle list. The pool's state is
// held here, so that the queue, which lives as long as a dial for it is in flight, keeps its
// pool's options too.
asio::awaitable<void> dialForQueue(IdleList* list, ServiceQueue* q, std::shared_ptr<UpstreamPool::Shared> pool) {
  co_await asio::post(q->ex, asio::use_awaitable);
  Result<UpstreamConn> outcome = co_await dial(pool->options, q->host, q->port);
  list->DialEnded(*q, std::move(outcome));
}

}  // namespace

UpstreamConn::UpstreamConn(tcp::socket socket, const tcp::endpoint& remote, std::string host, uint16_t port,
                           bool reused)
    : socket_(std::move(socket)), host_(std::move(host)), port_(port), reused_(reused), remote_(remote) {}

std::string UpstreamConn::ErrorText(std::string_view op, const boost::system::error_code& ec) const {
  // The local address is asked for only here: a dial is a dozen system calls already, and
  // most connections never fail.
  error_code local_ec;
  const auto local = socket_.local_endpoint(local_ec);
  std::string out(op);
  out += " tcp ";
  if (!local_ec) out += net::AddrPortText(local);
  out += "->";
  out += net::AddrPortText(remote_);
  out += ": ";
  out += op;
  out += ": ";
  out += net::OsErrorText(ec);
  return out;
}

asio::awaitable<Result<UpstreamConn::Sent>> UpstreamConn::Write(std::span<const asio::const_buffer> bufs) {
  error_code ec;
  Sent sent = Sent::kAtOnce;
  // Tried at once: the composed write, its posted completion and executor copies cost more than
  // the write itself, which a local backend nearly always takes whole.
  if (const auto rest = net::WriteNowRest(socket_, bufs, ec)) {
    auto [async_ec, n] = co_await asio::async_write(socket_, *rest, kTuple);
    ec = async_ec;
    sent = Sent::kWaiting;
  }
  if (ec) co_return Error(ErrorText("write", ec));
  co_return sent;
}

asio::awaitable<Result<size_t>> UpstreamConn::ReadSome(std::span<char> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return Error(ErrorText("read", ec));
  co_return n;
}

void UpstreamConn::Close() { closeNow(*this); }

Result<uint16_t> CheckPort(int64_t port) {
  if (port < 1 || port > 65535) return Error(text::Format("dial tcp: address %d: invalid port", port));
  return static_cast<uint16_t>(port);
}

UpstreamPool::UpstreamPool(UpstreamPoolOptions options) : shared_(std::make_shared<Shared>(options)) {}

asio::awaitable<Result<UpstreamConn>> UpstreamPool::Acquire(std::string host, uint16_t port, Reuse reuse,
                                                            asio::cancellation_slot slot) {
  const auto ex = co_await asio::this_coro::executor;
  IdleList& list = idleListOf(ex.context());
  if (reuse != Reuse::kNone) {
    // The usual case under load: a kept connection, and nothing to wait for.
    if (std::optional<UpstreamConn> conn = list.Take(shared_.get(), host, port, reuse == Reuse::kTrustRecent)) {
      conn->reused_ = true;
      co_return std::move(*conn);
    }
  }
  ServiceQueue& q = list.QueueFor(shared_, ex, host, port);
  Waiter w(ex, Clock::now() + shared_->options.connect_timeout + kWaitBeyondConnect, reuse);
  list.Enqueue(q, &w);
  if (!w.outcome) {
    if (slot.is_connected()) slot.emplace<WaiterCancel>(&list, &q, &w);
    auto [ec] = co_await w.timer.async_wait(kTuple);
    (void)ec;  // the outcome and the flags tell what ended the wait
    // The handler must not outlive the waiter, and the slot is free for the caller's next wait.
    if (slot.is_connected()) slot.clear();
  }
  if (w.outcome) {
    if (w.kept && w.outcome->ok()) w.outcome->value().reused_ = true;
    co_return std::move(*w.outcome);
  }
  const std::string what = w.cancelled ? "operation was canceled" : "i/o timeout";
  if (!w.cancelled) list.Leave(q, &w);
  co_return Error("dial tcp " + host + ":" + std::to_string(port) + ": " + what);
}

asio::awaitable<Result<UpstreamConn>> UpstreamPool::Connect(std::string host, uint16_t port) {
  // The options live in the shared state, which the pool object need not outlast.
  const std::shared_ptr<Shared> shared = shared_;
  co_return co_await dial(shared->options, std::move(host), port);
}

void UpstreamPool::Release(UpstreamConn&& conn) {
  if (!conn.Socket().is_open()) return;
  IdleList& idle = idleListOf(conn.Socket().get_executor().context());
  idle.Put(shared_, std::move(conn));
}

size_t UpstreamPool::IdleCount() const { return shared_->idle.load(); }

const UpstreamPoolOptions& UpstreamPool::Options() const { return shared_->options; }

UpstreamPool& SharedUpstreamPool() {
  // Never destroyed: workers may still be relaying while the process ends.
  static UpstreamPool& pool = *new UpstreamPool;
  return pool;
}

}  // namespace velanx::platform::http
