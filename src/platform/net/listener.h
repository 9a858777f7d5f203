// One listening TCP socket per port, feeding accepted connections to the worker threads.
//
// Listen binds "host:port": an empty host (":80") means every local address, IPv4 and IPv6 on one
// dual-stack socket (IPv4 alone when the machine has no IPv6); otherwise host is an IP literal,
// IPv6 in brackets ("[::1]:0"). Port 0 picks a free port; Port() tells which. SO_REUSEPORT is never
// set, so a port held by another program makes Listen fail with a text such as
// "listen tcp :80: bind: address already in use".
//
// Serve blocks the calling thread until Close() or a lasting failure. Every worker accepts from
// the socket itself, through a descriptor of its own: a connection is taken by whichever worker
// gets to it first, runs on that worker's thread for its whole life, and a busy worker never
// holds back the connections another could take. The callback runs on that worker with the
// socket and the client's address (from accept itself). A failing accept is logged as
// "http: Accept error: %v; retrying in %v" and retried after a pause of 5 ms that doubles with
// each further failure up to 1 s and starts again after a success. The pool must keep running
// until Serve has returned.
//
// Running out of descriptors is a failure of its own kind: accept failing for want of them
// (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a connection that took one of the last descriptors kept
// back for the process's own files (see descriptor_reserve.h), which is closed at once (shed).
// Such a burst is logged once, however many retries it takes, until an accept succeeds again
// (on whichever worker); and its pauses stop doubling at kShortagePauseLimit, so that a
// descriptor freed by a closing connection is taken up within that time rather than after a
// pause of up to a second. (A wake-up from every connection's close would be quicker still, but
// would tie every socket's owner to the listener; a tenth of a second is soon enough for clients
// waiting in the backlog, and the retries cost each worker ten accepts a second while it lasts.)
//
// Close() is thread-safe; everything else is for the owning thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/worker_pool.h"

namespace velanx::platform::net {

using ConnectionCallback = std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&)>;

// The pause before the next accept after a failure, given the previous pause (zero after a
// success): 5 ms, then doubling, at most `limit`.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous,
                                          std::chrono::milliseconds limit = std::chrono::seconds(1));

// The longest pause while descriptors are short.
inline constexpr std::chrono::milliseconds kShortagePauseLimit{100};

// When the kernel hands a connection over.
enum class HandOver {
  kAtOnce,
  // Once the client's first bytes have arrived, for protocols where the client speaks first
  // (HTTP, TLS): the connection's first read then finds them, instead of a wait for them through
  // the event loop. A client that has said nothing after about a second, or that closes at once,
  // is handed over anyway.
  kWhenClientSpeaks,
};

// TCP keep-alive probes on the accepted connections: after `idle` without a byte either way a
// probe every `interval`, and after `probes` unanswered ones the connection is reset. It finds
// clients that vanished without a word (powered off, their NAT state dropped) where no time-out
// of the protocol above applies. All three must be positive.
struct KeepAlive {
  std::chrono::seconds idle;
  std::chrono::seconds interval;
  int probes;
};

struct ListenOptions {
  HandOver hand_over = HandOver::kAtOnce;
  std::optional<KeepAlive> keep_alive;  // none: the system's default (no probes)
};

class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, const ListenOptions& options = {});
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, HandOver hand_over) {
    ListenOptions options;
    options.hand_over = hand_over;
    return Listen(address, options);
  }

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return local_.port(); }
  const boost::asio::ip::tcp::endpoint& LocalEndpoint() const { return local_; }

  // Blocks until Close() or an accept failure that retrying cannot cure; always returns an error
  // saying why it stopped.
  Status Serve(WorkerPool& pool, ConnectionCallback on_connection, log::Logger& logger = log::Std());

  // Stops Serve (now or as soon as it starts) and closes the socket.
  void Close();

 private:
  Listener() = default;

  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};  // until Serve hands the socket to the workers
  boost::asio::ip::tcp::endpoint local_;
  std::mutex mu_;
  bool closed_ = false;
  // While Serve runs: one acceptor per worker, each on its worker's io_context.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> serving_;
};

}  // namespace velanx::platform::net
