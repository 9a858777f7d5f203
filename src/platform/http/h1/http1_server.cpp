/*
 * Binds plain and TLS streams to the one connection server, http1::Serve, and hands its options on
 * as shared, read-only data. ServeHttp1 is no coroutine itself: it passes on Serve's awaitable,
 * which starts to run once the caller awaits it. StartHttp1 spawns the same coroutine detached, so
 * its outcome is discarded, and ServePlainHTTP does that for each socket the listener delivers.
 */
#include "platform/http/h1/http1_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/http/h1/http1_connection.h"
#include "platform/net/address_text.h"

namespace velanx::platform::http {

boost::asio::awaitable<void> ServeHttp1(PlainStream stream, ConnectionInfo info, Handler& handler,
                                        std::shared_ptr<const ServerOptions> options) {
  return http1::Serve(std::move(stream), std::move(info), handler, std::move(options));
}

boost::asio::awaitable<void> ServeHttp1(TlsStream stream, ConnectionInfo info, Handler& handler,
                                        std::shared_ptr<const ServerOptions> options) {
  return http1::Serve(std::move(stream), std::move(info), handler, std::move(options));
}

void StartHttp1(PlainStream stream, ConnectionInfo info, Handler& handler,
                std::shared_ptr<const ServerOptions> options) {
  // Taken in a statement of its own, because the arguments of co_spawn are evaluated in no fixed
  // order and the stream might already be moved from.
  const auto ex = stream.get_executor();
  boost::asio::co_spawn(ex, http1::Serve(std::move(stream), std::move(info), handler, std::move(options)),
                        boost::asio::detached);
}

void StartHttp1(TlsStream stream, ConnectionInfo info, Handler& handler, std::shared_ptr<const ServerOptions> options) {
  const auto ex = stream.get_executor();
  boost::asio::co_spawn(ex, http1::Serve(std::move(stream), std::move(info), handler, std::move(options)),
                        boost::asio::detached);
}

Status ServePlainHTTP(net::Listener& listener, net::WorkerPool& pool, Handler& handler, ServerOptions options,
                      log::Logger& logger) {
  // One copy of the options serves all connections; each coroutine holds a reference, so they
  // outlive this call if connections do.
  auto shared = std::make_shared<const ServerOptions>(std::move(options));
  Handler* h = &handler;
  return listener.Serve(
      pool,
      [shared, h](boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote) {
        StartHttp1(std::move(socket), ConnectionInfo{net::AddrPortText(remote), false, {}}, *h, shared);
      },
      logger);
}

}  // namespace velanx::platform::http
