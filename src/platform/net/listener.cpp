#include "platform/net/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/address_text.h"
#include "platform/net/asio_state.h"
#include "platform/net/descriptor_reserve.h"
#include "platform/posix/fd.h"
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

// Accept failing for want of descriptors or memory for one: it heals as connections close.
bool isShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Sets the keep-alive options on the listening socket. Linux copies a listening socket's options
// into each connection it accepts, the keep-alive timer running from the start, so every
// connection has them without a system call of its own.
Status setKeepAlive(tcp::acceptor& acceptor, const KeepAlive& ka) {
  const int fd = acceptor.native_handle();
  const int values[][3] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(ka.idle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(ka.interval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, ka.probes},
  };
  for (const auto& v : values) {
    if (::setsockopt(fd, v[0], v[1], &v[2], sizeof v[2]) != 0) {
      return Error(OsErrorText(boost::system::error_code(errno, boost::system::system_category())));
    }
  }
  return Ok();
}

// What the workers of one Serve share about a shortage of descriptors. Written only while one
// is on, so that ordinary accepts only read it.
struct Shortage {
  // Set by the worker that logged the burst's line; cleared by the next accept that succeeds.
  std::atomic<bool> logged{false};
  // Counts the bursts that ended: a worker whose last failure was in an earlier one starts its
  // pauses again from the first.
  std::atomic<uint32_t> ended{0};
};

struct AcceptState {
  tcp::acceptor* acceptor;
  std::shared_ptr<const ConnectionCallback> on_connection;
  log::Logger* logger;
  const std::string* local_text;
  Status* result;
  Shortage* shortage;
};

// Accepts onto the acceptor's own io_context, so that a connection never crosses threads.
asio::awaitable<void> acceptLoop(AcceptState st) {
  asio::steady_timer timer(st.acceptor->get_executor());
  milliseconds delay{0};
  uint32_t burst = 0;  // the burst of this worker's last failure
  tcp::endpoint remote;
  for (;;) {
    auto [ec, socket] = co_await st.acceptor->async_accept(remote, asio::as_tuple(asio::use_awaitable));
    bool shortage = false;
    std::string why;
    if (!ec) {
      MarkSoleOwner(socket);
      if (!InAcceptReserve(socket.native_handle())) {
        delay = milliseconds(0);
        // Read first: in the usual case no worker writes the shared line.
        if (st.shortage->logged.load(std::memory_order_relaxed) &&
            st.shortage->logged.exchange(false, std::memory_order_relaxed)) {
          st.shortage->ended.fetch_add(1, std::memory_order_relaxed);
        }
        (*st.on_connection)(std::move(socket), remote);
        continue;
      }
      // One of the last descriptors: the client is turned away, its descriptor freed at once.
      boost::system::error_code ignored;
      socket.close(ignored);
      shortage = true;
      why = "accept tcp " + *st.local_text + ": too few free descriptors (limit " + std::to_string(DescriptorLimit()) +
            "): connection shed";
    } else {
      if (ec == asio::error::operation_aborted || !st.acceptor->is_open()) {
        *st.result = Error("accept tcp " + *st.local_text + ": use of closed network connection");
        co_return;
      }
      // A client that gave up while still in the backlog is no failure of ours. (A connection
      // another worker took first never shows here: Asio waits again on a would-block.)
      if (ec == asio::error::connection_aborted) continue;
      if (isLasting(ec)) {
        *st.result = Error("accept tcp " + *st.local_text + ": accept: " + OsErrorText(ec));
        co_return;
      }
      shortage = isShortage(ec);
      why = "accept tcp " + *st.local_text + ": accept: " + OsErrorText(ec);
    }
    if (shortage) {
      const uint32_t now = st.shortage->ended.load(std::memory_order_relaxed);
      if (now != burst) delay = milliseconds(0);  // another worker's success ended the last burst
      burst = now;
    }
    delay = NextAcceptDelay(delay, shortage ? kShortagePauseLimit : milliseconds(1000));
    if (!shortage || !st.shortage->logged.exchange(true, std::memory_order_relaxed)) {
      st.logger->Printf("http: Accept error: %v; retrying in %v", why, text::FormatDuration(delay));
    }
    timer.expires_after(delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Closes the acceptor on its own thread, where its loop runs.
void closeOnItsThread(const std::shared_ptr<tcp::acceptor>& acceptor) {
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

}  // namespace

milliseconds NextAcceptDelay(milliseconds previous, milliseconds limit) {
  if (previous <= milliseconds(0)) return std::min(milliseconds(5), limit);
  return std::min(previous * 2, limit);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, const ListenOptions& options) {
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
  if (options.keep_alive) {
    if (Status st = setKeepAlive(l->acceptor_, *options.keep_alive); !st) {
      return Error("listen tcp " + std::string(address) + ": setsockopt: " + st.error().Message());
    }
  }
  if (options.hand_over == HandOver::kWhenClientSpeaks) {
    // In seconds; the kernel rounds it to one resent SYN-ACK, after which a silent client's
    // connection is handed over too. Only a saving, so a kernel without it is no failure.
    using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;
    boost::system::error_code ignored;
    l->acceptor_.set_option(DeferAccept(1), ignored);
  }
  l->local_ = l->acceptor_.local_endpoint(ec);
  if (ec) return listenError(address, "getsockname", ec);
  return l;
}

Listener::~Listener() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

Status Listener::Serve(WorkerPool& pool, ConnectionCallback on_connection, log::Logger& logger) {
  const std::string local_text = AddrPortText(local_);
  const size_t workers = pool.Size();
  // Every worker accepts from the one socket through a descriptor of its own: a connection is
  // taken by a worker that is free to take it, a busy worker never holds back the ones another
  // could take, and no connection is handed from one thread to another.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !acceptor_.is_open()) {
      return Error("accept tcp " + local_text + ": use of closed network connection");
    }
    boost::system::error_code ec;
    const auto protocol = local_.protocol();
    const int fd = acceptor_.release(ec);
    if (ec) return Error("accept tcp " + local_text + ": " + OsErrorText(ec));
    for (size_t i = 0; i < workers; ++i) {
      posix::Fd own_fd(i == 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      auto acceptor = std::make_shared<tcp::acceptor>(pool.Get(i));
      if (!own_fd.valid()) {
        ec.assign(errno, boost::system::system_category());
      } else {
        acceptor->assign(protocol, own_fd.get(), ec);
        if (!ec) own_fd.release();  // the acceptor owns it now
      }
      if (ec) {
        // Nothing accepts yet: the acceptors made so far (the first holds fd) close here.
        acceptors.clear();
        return Error("accept tcp " + local_text + ": " + OsErrorText(ec));
      }
      acceptors.push_back(std::move(acceptor));
    }
    serving_ = acceptors;
  }

  // The loops end together: the first to stop closes the others, and its reason is Serve's.
  struct Run {
    std::mutex mu;
    size_t running;
    std::optional<Status> first;
    std::promise<void> finished;
  } run;
  run.running = workers;
  auto on_conn = std::make_shared<const ConnectionCallback>(std::move(on_connection));
  std::vector<Status> results(workers, Ok());
  Shortage shortage;
  for (size_t i = 0; i < workers; ++i) {
    AcceptState st{acceptors[i].get(), on_conn, &logger, &local_text, &results[i], &shortage};
    asio::co_spawn(pool.Get(i), acceptLoop(st), [&run, &results, &acceptors, i](std::exception_ptr) {
      boost::system::error_code ignored;
      acceptors[i]->close(ignored);
      bool last = false;
      {
        std::lock_guard lock(run.mu);
        if (!run.first) {
          run.first = results[i];
          for (size_t j = 0; j < acceptors.size(); ++j) {
            if (j != i) closeOnItsThread(acceptors[j]);
          }
        }
        last = --run.running == 0;
      }
      if (last) run.finished.set_value();  // Serve may return at once: nothing of run is used after
    });
  }
  run.finished.get_future().wait();
  {
    std::lock_guard lock(mu_);
    serving_.clear();
  }
  return std::move(*run.first);
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (serving_.empty()) {
    boost::system::error_code ec;
    acceptor_.close(ec);
    return;
  }
  for (const auto& acceptor : serving_) closeOnItsThread(acceptor);
}

}  // namespace velanx::platform::net
