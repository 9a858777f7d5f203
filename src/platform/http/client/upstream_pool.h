// The connections of the shared HTTP/1.1 client to backends: plain TCP to a host name resolved by
// the system (every address it gives is tried in turn), opened on demand and kept for reuse.
//
// Idle connections live with the io_context that made them: a request takes one from its own
// worker's list and gives it back there, so workers never wait for each other. The only state
// the workers share is an atomic count of the idle connections of the whole pool. An idle
// connection is closed when it has been idle for idle_timeout, when the backend closes it or sends
// bytes nobody asked for (noticed by a sweep every sweep_interval, or when it is next taken; see
// Reuse::kTrustRecent for a connection taken again moments after its release), when the pool
// holds more than max_idle and it is among its worker's least recently used ones idle for
// idle_grace, or when its io_context is destroyed. No proxy from the environment is ever used:
// nothing here reads the environment.
//
// A request that finds no idle connection waits in its worker's queue for that backend, first
// come first served, and takes whichever connection comes first: one another request of the
// worker releases, or one of the dials the queue keeps going for it. A worker has at most
// max_dials connections to one backend being opened at a time, so that a burst of requests to a
// backend that just started does not overrun its accept queue (a dropped connection attempt is
// tried again by the kernel only a second later). A dial whose waiter left goes on, and its
// connection serves the next waiter or goes idle.
//
// Idle times, the grace and the lookups' reuse are kept by the clock of the worker's context
// (platform/worker/worker_context.h), which a test may move; timers and dial deadlines run on the
// real one.
//
// Threading: each io_context must be run by one thread (as WorkerPool's are); Acquire, Connect
// and Release are called from coroutines on that thread, and a connection is released on the
// thread that got it. IdleCount is thread-safe. Idle lists and queues hold the pool's shared
// state, so the pool object itself may go away before its io_contexts.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/result.h"

namespace velanx::platform::http {

struct UpstreamPoolOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // for all addresses together
  std::chrono::seconds keep_alive_interval{30};                         // TCP keep-alive: idle time and probe interval
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  // In the whole pool, in the steady state. Connections released above it stay until they have
  // been idle for idle_grace: under a load of more concurrent requests than max_idle, closing
  // them at once would turn the bound into a dial for nearly every request.
  size_t max_idle = 100;
  std::chrono::milliseconds idle_grace{std::chrono::seconds(2)};
  size_t max_dials = 4;  // connections to one backend being opened at a time, per worker
  // How long after its release a connection is trusted without the check, when its taker can
  // retry (Reuse::kTrustRecent). Backends close idle connections (or send a 408 on them) after
  // idle times of seconds, not within milliseconds of a reply; under load nearly every connection
  // is taken again within this time, and the check is a system call per request. A connection
  // lost even so (a backend restarting) costs the taker one retry on a new connection.
  std::chrono::milliseconds trusted_after_release{5};
  // How often an idle list looks for connections the backend closed, that outlived the idle time,
  // or that are in excess. Releasing and taking a connection then costs no timer and no wait of
  // its own, which would be two more system calls per relayed request; a taken connection is
  // checked anyway (unless it was released moments ago, see above).
  std::chrono::milliseconds sweep_interval{250};
  // How long a queue may serve no one while requests wait in it before it dials more than its
  // arrivals asked for: its connections are then held by slow exchanges, not about to come back.
  // Releases that keep coming serve a burst on the few connections dialled for it; without them,
  // the queue grows by up to max_dials connections per interval.
  std::chrono::milliseconds stall_before_more_dials{1};
  // Successful name lookups are reused this long, at most lookups_kept of them per worker.
  std::chrono::milliseconds lookup_reuse{std::chrono::seconds(5)};
  size_t lookups_kept = 8;
};

// One connection to a backend, owned by whoever holds it; closed when destroyed.
class UpstreamConn {
 public:
  UpstreamConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote, std::string host,
               uint16_t port, bool reused);

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  // Whether it served an earlier exchange (and may have been closed by the backend meanwhile).
  bool Reused() const { return reused_; }

  // An I/O failure in the usual form:
  // "read tcp 127.0.0.1:41234->127.0.0.1:8080: read: connection reset by peer".
  std::string ErrorText(std::string_view op, const boost::system::error_code& ec) const;

  // How a write went out.
  enum class Sent {
    kAtOnce,   // the socket took it all in the call, with no turn of the event loop
    kWaiting,  // the rest waited for the socket
  };
  // Writes all of bufs; fails with "write tcp a->b: write: <reason>". Most writes to a local
  // backend go out at once, and then nothing is awaited.
  boost::asio::awaitable<Result<Sent>> Write(std::span<const boost::asio::const_buffer> bufs);
  // Reads what has arrived into buf (not empty), waiting for at least a byte; 0 at the end of the
  // stream. Failures read like Write's ("read tcp ...").
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf);
  // Closes the connection: every wait on it ends at once.
  void Close();
  bool IsOpen() const { return socket_.is_open(); }

 private:
  friend class UpstreamPool;

  boost::asio::ip::tcp::socket socket_;
  std::string host_;
  uint16_t port_ = 0;
  bool reused_ = false;
  boost::asio::ip::tcp::endpoint remote_;  // the address connected to
};

// The port as a TCP port, or the failure "dial tcp: address 70000: invalid port".
Result<uint16_t> CheckPort(int64_t port);

class UpstreamPool {
 public:
  explicit UpstreamPool(UpstreamPoolOptions options = {});
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // Which connections a taker accepts.
  enum class Reuse {
    // An idle or just released one, checked for a backend that closed it or spoke on it meanwhile
    // (one system call), or else a new one.
    kChecked,
    // The same, but one released within the last few milliseconds is handed out without the
    // check: for a caller that can send its request again on a new connection should this one
    // turn out closed.
    kTrustRecent,
    // A new one only (a retry after a kept one turned out closed).
    kNone,
  };

  // A connection to host:port: an idle one of the calling thread's list when reuse allows (then
  // nothing is awaited), or else the first of a connection another request of this thread releases and one dialled for
  // the queue, whichever comes first. Fails when the client's going away is signalled through
  // slot (nothing is then held: a dial on its way serves someone else), with the dial's failure
  // when the first in line meets one, or with "dial tcp host:port: i/o timeout" after waiting
  // connect_timeout and a second more. Bind reuse and slot to named variables before the
  // co_await.
  boost::asio::awaitable<Result<UpstreamConn>> Acquire(std::string host, uint16_t port, Reuse reuse = Reuse::kChecked,
                                                       boost::asio::cancellation_slot slot = {});

  // Always a new connection, dialled outside the queues. Failures read like "dial tcp
  // 127.0.0.1:8080: connect: connection refused", "dial tcp 127.0.0.1:8080: i/o timeout" or
  // "dial tcp: lookup name: <reason>".
  boost::asio::awaitable<Result<UpstreamConn>> Connect(std::string host, uint16_t port);

  // Takes back a connection whose last exchange ended cleanly (nothing unread, nothing owed), to
  // be reused from this thread: the first request of the thread waiting for that backend gets
  // it, or else it goes idle.
  void Release(UpstreamConn&& conn);

  // Idle connections held now, all threads together.
  size_t IdleCount() const;

  const UpstreamPoolOptions& Options() const;

  struct Shared;  // the state idle lists share with the pool

 private:
  std::shared_ptr<Shared> shared_;
};

// The pool that every reverse proxy of the process uses, with the default options.
UpstreamPool& SharedUpstreamPool();

}  // namespace velanx::platform::http
