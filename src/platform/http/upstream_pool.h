// The connections of the shared HTTP/1.1 client to backends: plain TCP to a host name resolved by
// the system (every address it gives is tried in turn), opened on demand and kept for reuse.
//
// Idle connections live with the io_context that made them: a request takes one from its own
// worker's list and gives it back there, so workers never wait for each other. The only state
// the workers share is an atomic count that caps the idle connections of the whole pool. An idle
// connection is closed when it has been idle for idle_timeout, when the backend closes it or sends
// bytes nobody asked for (noticed by a sweep every quarter second, or when it is next taken; see
// TakeIdle for a connection taken again moments after its release), when the cap makes room for
// a newer one, or when its io_context is destroyed. No proxy from the environment is ever used:
// nothing here reads the environment.
//
// Threading: each io_context must be run by one thread (as WorkerPool's are); Acquire, Connect
// and Release are called from coroutines on that thread, and a connection is released on the
// thread that got it. IdleCount is thread-safe. Idle lists hold the pool's shared state, so the
// pool object itself may go away before its io_contexts.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/result.h"

namespace velanx::platform::http {

struct UpstreamPoolOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // for all addresses together
  std::chrono::seconds keep_alive_interval{30};                         // TCP keep-alive: idle time and probe interval
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  size_t max_idle = 100;  // in the whole pool
};

// One connection to a backend, owned by whoever holds it; closed when destroyed.
class UpstreamConn {
 public:
  UpstreamConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote, std::string host,
               uint16_t port, bool reused);

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  // Whether it served an earlier exchange (and may have been closed by the backend meanwhile).
  bool Reused() const { return reused_; }

  // An I/O failure in the usual form:
  // "read tcp 127.0.0.1:41234->127.0.0.1:8080: read: connection reset by peer".
  std::string ErrorText(std::string_view op, const boost::system::error_code& ec) const;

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

  // An idle connection to host:port from the calling thread's list, or else a new one.
  boost::asio::awaitable<Result<UpstreamConn>> Acquire(std::string host, uint16_t port);

  // An idle connection to host:port from the list of ex's io_context (which the calling thread
  // runs), if there is one: Acquire without waiting. A caller that can send its request again on
  // a new connection, should this one turn out closed, says `retryable`: a connection released
  // within the last few milliseconds is then handed out without the check for a backend that
  // closed it or spoke on it while it was idle.
  std::optional<UpstreamConn> TakeIdle(const boost::asio::any_io_executor& ex, std::string_view host, uint16_t port,
                                       bool retryable = false);

  // Always a new connection. Failures read like "dial tcp 127.0.0.1:8080: connect: connection
  // refused", "dial tcp 127.0.0.1:8080: i/o timeout" or "dial tcp: lookup name: <reason>".
  boost::asio::awaitable<Result<UpstreamConn>> Connect(std::string host, uint16_t port);

  // Takes back a connection whose last exchange ended cleanly (nothing unread, nothing owed), to
  // be reused from this thread; closes it instead when the pool holds max_idle already and this
  // thread has no older idle connection to give way.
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
