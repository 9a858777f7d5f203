#include "platform/net/listener.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>
#include <optional>

#include "platform/net/address_text.h"
#include "platform/text/duration.h"

namespace velanx::platform::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

struct HostPort {
  std::string_view host;  // without brackets; empty for every address
  uint16_t port = 0;
};

std::optional<HostPort> splitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  hp.host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!hp.host.empty() && hp.host.front() == '[') {
    if (hp.host.size() < 2 || hp.host.back() != ']') return std::nullopt;
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host needs brackets
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

Error listenError(std::string_view address, std::string_view op, const boost::system::error_code& ec) {
  std::string msg = "listen tcp ";
  msg += address;
  msg += ": ";
  msg += op;
  msg += ": ";
  msg += OsErrorText(ec);
  return Error(std::move(msg));
}

// Failures that no amount of waiting cures: the socket itself is gone or broken.
bool isLasting(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket || ec == asio::error::invalid_argument ||
         ec == asio::error::operation_not_supported;
}

struct AcceptState {
  tcp::acceptor* acceptor;
  asio::io_context* own;  // the acceptor's
  WorkerPool* pool;
  ConnectionCallback on_connection;
  log::Logger* logger;
  std::string local_text;
  Status* result;
};

asio::awaitable<void> acceptLoop(AcceptState st) {
  asio::io_context& own = *st.own;
  auto on_connection = std::make_shared<const ConnectionCallback>(std::move(st.on_connection));
  asio::steady_timer timer(own);
  milliseconds delay{0};
  tcp::endpoint remote;
  for (;;) {
    asio::io_context& worker = st.pool->Next();
    auto [ec, socket] = co_await st.acceptor->async_accept(worker, remote, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      delay = milliseconds(0);
      if (&worker == &own) {
        (*on_connection)(std::move(socket), remote);
      } else {
        asio::post(worker,
                   [cb = on_connection, s = std::move(socket), remote]() mutable { (*cb)(std::move(s), remote); });
      }
      continue;
    }
    if (ec == asio::error::operation_aborted || !st.acceptor->is_open()) {
      *st.result = Error("accept tcp " + st.local_text + ": use of closed network connection");
      co_return;
    }
    // A client that gave up while still in the backlog is no failure of ours.
    if (ec == asio::error::connection_aborted) continue;
    if (isLasting(ec)) {
      *st.result = Error("accept tcp " + st.local_text + ": accept: " + OsErrorText(ec));
      co_return;
    }
    delay = NextAcceptDelay(delay);
    st.logger->Printf("http: Accept error: %v; retrying in %v",
                      "accept tcp " + st.local_text + ": accept: " + OsErrorText(ec), text::FormatDuration(delay));
    timer.expires_after(delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

milliseconds NextAcceptDelay(milliseconds previous) {
  if (previous <= milliseconds(0)) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  const auto hp = splitHostPort(address);
  if (!hp) return Error("listen tcp " + std::string(address) + ": invalid address");

  std::unique_ptr<Listener> l(new Listener());
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (hp->host.empty()) {
    // Dual-stack: one IPv6 socket that also takes IPv4 clients; IPv4 alone without IPv6.
    l->acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      l->acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (ec) return listenError(address, "setsockopt", ec);
      ep = tcp::endpoint(tcp::v6(), hp->port);
    } else {
      ec.clear();
      l->acceptor_.open(tcp::v4(), ec);
      if (ec) return listenError(address, "socket", ec);
      ep = tcp::endpoint(tcp::v4(), hp->port);
    }
  } else {
    const auto addr = asio::ip::make_address(std::string(hp->host), ec);
    if (ec) return Error("listen tcp " + std::string(address) + ": invalid address");
    ep = tcp::endpoint(addr, hp->port);
    l->acceptor_.open(ep.protocol(), ec);
    if (ec) return listenError(address, "socket", ec);
  }
  // Lets a restarted server bind while old connections linger in TIME_WAIT; unlike
  // SO_REUSEPORT it never lets two listeners share the port.
  l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  l->acceptor_.bind(ep, ec);
  if (ec) return listenError(address, "bind", ec);
  l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, "listen", ec);
  l->local_ = l->acceptor_.local_endpoint(ec);
  if (ec) return listenError(address, "getsockname", ec);
  return l;
}

Listener::~Listener() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

Status Listener::Serve(WorkerPool& pool, ConnectionCallback on_connection, log::Logger& logger) {
  Status result = Error("accept tcp " + AddrPortText(local_) + ": use of closed network connection");
  // With one worker, accepting on it means no connection ever crosses threads. With more, the
  // calling thread accepts, so that a worker busy with handshakes never holds back the new
  // connections another worker could take.
  const bool on_worker = pool.Size() == 1;
  asio::io_context& own = on_worker ? pool.Get(0) : io_;
  {
    // The socket moves to an acceptor of the loop's own io_context, shared with Close().
    std::lock_guard lock(mu_);
    if (closed_ || !acceptor_.is_open()) return result;
    boost::system::error_code ec;
    const auto protocol = local_.protocol();
    const auto fd = acceptor_.release(ec);
    if (ec) return Error("accept tcp " + AddrPortText(local_) + ": " + OsErrorText(ec));
    serving_ = std::make_shared<tcp::acceptor>(own);
    serving_->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      serving_.reset();
      return Error("accept tcp " + AddrPortText(local_) + ": " + OsErrorText(ec));
    }
    serving_on_ = &own;
  }
  AcceptState st{serving_.get(), &own, &pool, std::move(on_connection), &logger, AddrPortText(local_), &result};
  std::promise<void> finished;
  if (!on_worker) io_.restart();
  asio::co_spawn(own, acceptLoop(std::move(st)), [this, &finished](std::exception_ptr) {
    {
      std::lock_guard lock(mu_);
      boost::system::error_code ignored;
      serving_->close(ignored);
      serving_.reset();  // on the loop's thread, where the socket lives
      serving_on_ = nullptr;
    }
    finished.set_value();
  });
  if (!on_worker) io_.run();
  finished.get_future().wait();
  return result;
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (!serving_) {
    boost::system::error_code ec;
    acceptor_.close(ec);
    return;
  }
  // The accept loop is running: the socket is closed on its thread.
  asio::post(*serving_on_, [acceptor = serving_] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

}  // namespace velanx::platform::net
