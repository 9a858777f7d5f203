#include "platform/http/upstream_pool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/net/address_text.h"
#include "platform/net/descriptor_reserve.h"
#include "platform/text/format.h"

// g++ 12 pairs the awaitable frame's sized operator delete with the wrong allocation function
// when it inlines one coroutine into another, and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Each address but the last gets a share of the remaining connect time, but not less than this.
constexpr std::chrono::milliseconds kMinAddressShare{2000};

struct IdleEntry {
  std::shared_ptr<UpstreamPool::Shared> pool;
  UpstreamConn conn;
  std::chrono::steady_clock::time_point since;
};

// Whether an idle connection can still carry a request: the backend has neither closed it nor
// sent anything (a reply nobody asked for would be taken for the next one).
bool stillQuiet(tcp::socket& s) {
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// How often an idle list looks for connections the backend closed or that outlived the idle time.
// Releasing and taking a connection then costs no timer and no wait of its own, which would be
// two more system calls per relayed request; a taken connection is checked anyway (unless it was
// released moments ago, see below).
constexpr std::chrono::milliseconds kSweepInterval{250};

// How long after its release a connection is trusted without the check, when its taker can retry.
// Backends close idle connections (or send a 408 on them) after idle times of seconds, not within
// milliseconds of a reply; under load nearly every connection is taken again within this time,
// and the check is a system call per request. A connection lost even so (a backend restarting)
// costs the taker one retry on a new connection.
constexpr std::chrono::milliseconds kTrustedAfterRelease{5};

// Bumped whenever an idle list goes away, so that no thread trusts a cached pointer to it.
std::atomic<uint64_t> idle_lists_gone{0};

// The idle connections of one io_context, oldest first. Used only from that io_context's thread.
class IdleList final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit IdleList(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~IdleList() override { idle_lists_gone.fetch_add(1, std::memory_order_release); }

  // The most recently released live connection of that pool to host:port.
  std::optional<UpstreamConn> Take(const UpstreamPool::Shared* pool, std::string_view host, uint16_t port,
                                   bool retryable) {
    std::optional<std::chrono::steady_clock::time_point> trusted_since;
    if (retryable && !entries_.empty()) trusted_since = std::chrono::steady_clock::now() - kTrustedAfterRelease;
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

  // Taken by reference, moved once: moving a connection moves its socket and executor, and a
  // copy of the pool's pointer costs an atomic count.
  void Put(const std::shared_ptr<UpstreamPool::Shared>& pool, UpstreamConn&& conn) {
    if (pool->idle.fetch_add(1) >= pool->options.max_idle && !dropOldest(pool.get())) {
      pool->idle.fetch_sub(1);
      error_code ec;
      conn.Socket().close(ec);
      return;
    }
    entries_.push_back(IdleEntry{pool, std::move(conn), std::chrono::steady_clock::now()});
    if (!sweep_armed_) armSweep(conn_executor());
  }

 private:
  void shutdown() override {
    if (sweep_) sweep_->cancel();
    while (!entries_.empty()) drop(0);
    sweep_.reset();
  }

  asio::any_io_executor conn_executor() { return entries_.back().conn.Socket().get_executor(); }

  void armSweep(const asio::any_io_executor& ex) {
    if (!sweep_) sweep_.emplace(ex);
    sweep_armed_ = true;
    auto next = std::chrono::steady_clock::now() + kSweepInterval;
    for (const IdleEntry& e : entries_) next = std::min(next, e.since + e.pool->options.idle_timeout);
    sweep_->expires_at(next);
    sweep_->async_wait([this](const error_code& ec) {
      sweep_armed_ = false;
      if (ec) return;
      sweep();
      if (!entries_.empty()) armSweep(conn_executor());
    });
  }

  // Closes what outlived the idle time or is no longer quiet.
  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = entries_.size(); i-- > 0;) {
      IdleEntry& e = entries_[i];
      if (now - e.since >= e.pool->options.idle_timeout || !stillQuiet(e.conn.Socket())) drop(i);
    }
  }

  bool dropOldest(const UpstreamPool::Shared* pool) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].pool.get() == pool) {
        drop(i);
        return true;
      }
    }
    return false;
  }

  // Removes the entry; its connection closes unless it was moved out first.
  void drop(size_t i) {
    entries_[i].pool->idle.fetch_sub(1);
    if (i + 1 == entries_.size()) {
      entries_.pop_back();  // the usual case: the newest was taken
    } else {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  std::deque<IdleEntry> entries_;
  std::optional<asio::steady_timer> sweep_;
  bool sweep_armed_ = false;
};

// The io_context's idle list. Finding a service takes the io_context's registry lock, so each
// thread remembers the list it used last: the request path then takes no lock at all.
IdleList& idleListOf(asio::execution_context& ctx) {
  struct Cache {
    asio::execution_context* ctx = nullptr;
    IdleList* list = nullptr;
    uint64_t gone = 0;
  };
  thread_local Cache cache;
  const uint64_t gone = idle_lists_gone.load(std::memory_order_acquire);
  if (cache.ctx != &ctx || cache.gone != gone) cache = Cache{&ctx, &asio::use_service<IdleList>(ctx), gone};
  return *cache.list;
}

// Successful lookups are reused for a few seconds, per thread: a burst of new connections then
// costs one lookup (reading the hosts file, a hop to the resolver thread) instead of one each,
// and a change to the system's answer still shows within seconds. Failures are never kept.
constexpr std::chrono::seconds kLookupReuse{5};
constexpr size_t kLookupsKept = 8;

struct RecentLookup {
  std::string host;
  uint16_t port = 0;
  tcp::resolver::results_type results;
  std::chrono::steady_clock::time_point until;
};

std::vector<RecentLookup>& recentLookups() {
  thread_local std::vector<RecentLookup> lookups;
  return lookups;
}

std::optional<tcp::resolver::results_type> recentLookup(const std::string& host, uint16_t port) {
  const auto now = std::chrono::steady_clock::now();
  for (const RecentLookup& l : recentLookups()) {
    if (l.port == port && l.host == host && now < l.until) return l.results;
  }
  return std::nullopt;
}

void rememberLookup(const std::string& host, uint16_t port, const tcp::resolver::results_type& results) {
  auto& lookups = recentLookups();
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(lookups, [&](const RecentLookup& l) { return now >= l.until || (l.port == port && l.host == host); });
  if (lookups.size() >= kLookupsKept) lookups.erase(lookups.begin());
  lookups.push_back(RecentLookup{host, port, results, now + kLookupReuse});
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

Result<uint16_t> CheckPort(int64_t port) {
  if (port < 1 || port > 65535) return Error(text::Format("dial tcp: address %d: invalid port", port));
  return static_cast<uint16_t>(port);
}

UpstreamPool::UpstreamPool(UpstreamPoolOptions options) : shared_(std::make_shared<Shared>(options)) {}

std::optional<UpstreamConn> UpstreamPool::TakeIdle(const asio::any_io_executor& ex, std::string_view host,
                                                   uint16_t port, bool retryable) {
  std::optional<UpstreamConn> conn = idleListOf(ex.context()).Take(shared_.get(), host, port, retryable);
  if (conn) conn->reused_ = true;
  return conn;
}

asio::awaitable<Result<UpstreamConn>> UpstreamPool::Acquire(std::string host, uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  if (std::optional<UpstreamConn> conn = TakeIdle(ex, host, port)) co_return std::move(*conn);
  co_return co_await Connect(std::move(host), port);
}

asio::awaitable<Result<UpstreamConn>> UpstreamPool::Connect(std::string host, uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + shared_->options.connect_timeout;

  const std::string service = std::to_string(port);
  tcp::resolver::results_type results;
  if (auto cached = recentLookup(host, port)) {
    results = std::move(*cached);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, found] = co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, kTuple);
    if (rec) co_return Error("dial tcp: lookup " + host + ": " + lookupErrorText(rec));
    if (found.empty()) co_return Error("dial tcp: lookup " + host + ": no such host");
    rememberLookup(host, port, found);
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
    error_code ec = startConnect(s, ep, shared_->options.keep_alive_interval);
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
