// The HTTP/1.1 connection server, over any of the stream types it is built for.
//
// Internal: http1_server.cpp serves plain and TLS connections through it; the failure-injection
// test and the fuzz target run it over Beast's in-memory test stream. Everyone else includes
// http1_server.h.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <memory>

#include "platform/http/handler.h"
#include "platform/http/server_options.h"

namespace velanx::platform::http::http1 {

// The in-memory stream of Beast's tests (boost/beast/_experimental/test/stream.hpp), with which
// a test can fail the connection's reads and writes one by one.
using TestStream = boost::beast::test::basic_stream<boost::asio::any_io_executor>;

// Serves the connection until it ends, then closes it. Built for PlainStream, TlsStream and
// TestStream.
template <class Stream>
boost::asio::awaitable<void> Serve(Stream stream, ConnectionInfo info, Handler& handler,
                                   std::shared_ptr<const ServerOptions> options);

extern template boost::asio::awaitable<void> Serve<PlainStream>(PlainStream, ConnectionInfo, Handler&,
                                                                std::shared_ptr<const ServerOptions>);
extern template boost::asio::awaitable<void> Serve<TlsStream>(TlsStream, ConnectionInfo, Handler&,
                                                              std::shared_ptr<const ServerOptions>);
extern template boost::asio::awaitable<void> Serve<TestStream>(TestStream, ConnectionInfo, Handler&,
                                                               std::shared_ptr<const ServerOptions>);

}  // namespace velanx::platform::http::http1
