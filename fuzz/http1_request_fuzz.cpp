// Requests from the network are outside input: any bytes reach the HTTP/1.1 connection server.
// The bytes go through an in-memory stream to the real connection coroutine, with a handler
// that reads bodies, writes replies, flushes, aborts and switches protocols depending on the
// target, so that every path of the server can be reached.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/h1/http1_connection.h"

namespace {

namespace asio = boost::asio;
namespace http = velanx::platform::http;
using velanx::Status;

asio::awaitable<void> relayUntilClosed(http::ByteStream& stream) {
  char buf[512];
  for (;;) {
    auto n = co_await stream.ReadSome(buf);
    if (!n || n.value() == 0) co_return;
    const Status st = co_await stream.Write(std::string_view(buf, n.value()));
    if (!st) co_return;
  }
}

class FuzzHandler final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string_view t = r.target;
    if (t.starts_with("/upgrade")) {
      w.Header().Set("Upgrade", r.header.Get("Upgrade"));
      auto stream = co_await w.SwitchProtocols();
      if (stream) co_await relayUntilClosed(*stream.value());
      co_return;
    }
    if (t.starts_with("/sized")) w.Header().Set("Content-Length", "8");
    if (t.starts_with("/trailer")) w.Header().Set("Trailer", "X-T");
    if (!t.starts_with("/noread")) {
      char buf[300];
      for (;;) {
        auto n = co_await r.body->Read(buf);
        if (!n) {
          // As the proxy answers a body whose framing broke.
          if (r.body->Failure() == http::BodyFailure::kMalformed && !w.HeaderSent()) w.WriteHeader(400);
          break;
        }
        if (n.value() == 0) break;
        const Status st = co_await w.Write(std::string_view(buf, n.value()));
        if (!st) break;
        if (t.starts_with("/flush")) (void)co_await w.Flush();
      }
    }
    if (t.starts_with("/abort")) {
      w.Abort();
      co_return;
    }
    if (t.starts_with("/status")) w.WriteHeader(t.size() > 7 ? 100 + t[7] % 5 * 100 + t.size() % 10 : 204);
    (void)co_await w.Write(r.target);
    if (t.starts_with("/trailer")) w.Trailer().Set("X-T", r.host);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzHandler handler;
  static const auto options = [] {
    auto o = std::make_shared<http::ServerOptions>();
    o->max_header_bytes = 4096;  // small, so that the limit is within reach
    return std::shared_ptr<const http::ServerOptions>(o);
  }();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte decides how much of the input counts as already read by the caller.
  const size_t already = size == 0 ? 0 : static_cast<uint8_t>(input[0]) % 8 * (size / 8);

  asio::io_context io;
  boost::beast::test::stream server(io), client(io);
  server.connect(client);
  server.append(input.substr(already));
  client.close();  // the server sees the end of input after the bytes

  http::ConnectionInfo info{"192.0.2.1:4242", false, std::string(input.substr(0, already))};
  asio::co_spawn(io, http::http1::Serve(std::move(server), std::move(info), handler, options), asio::detached);
  io.run();
  return 0;
}
