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
// Close() is thread-safe; everything else is for the owning thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/worker_pool.h"

namespace velanx::platform::net {

using ConnectionCallback = std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&)>;

// The pause before the next accept after a failure, given the previous pause (zero after a
// success): 5 ms, then doubling, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// When the kernel hands a connection over.
enum class HandOver {
  kAtOnce,
  // Once the client's first bytes have arrived, for protocols where the client speaks first
  // (HTTP, TLS): the connection's first read then finds them, instead of a wait for them through
  // the event loop. A client that has said nothing after about a second, or that closes at once,
  // is handed over anyway.
  kWhenClientSpeaks,
};

class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, HandOver hand_over = HandOver::kAtOnce);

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
