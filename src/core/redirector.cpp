#include "core/redirector.h"

#include <utility>

#include "core/client_limits.h"
#include "core/settings.h"
#include "platform/http/h1/http1_server.h"
#include "platform/http/reply_forms.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"

namespace velanx::core {
namespace {

namespace http = platform::http;

// The host as the client sent it (a ":port" part included) and the request URI as it stood on
// the request line: nothing is looked up, every host is redirected.
class RedirectHandler final : public http::Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Built before the co_await: g++ 12 mishandles temporaries made inside one.
    const std::string location = "https://" + r.host + r.target;
    (void)co_await http::WriteRedirect(w, r, location, 307);
  }
};

}  // namespace

void httpToHttpsRedirector(platform::net::WorkerPool& pool) {
  httpToHttpsRedirector(pool, ":" + std::to_string(kHttpPort));
}

void httpToHttpsRedirector(platform::net::WorkerPool& pool, const std::string& address,
                           const std::function<void(platform::net::Listener&)>& on_listening) {
  // Never destroyed: workers may still be serving redirects while the process ends.
  static RedirectHandler& redirect = *new RedirectHandler;
  static http::ServeMux& mux = *new http::ServeMux(redirect);
  platform::log::Std().Println("Redirecting http to https");
  platform::net::ListenOptions listen;
  listen.hand_over = platform::net::HandOver::kWhenClientSpeaks;
  listen.keep_alive = ClientKeepAlive();
  auto listener = platform::net::Listener::Listen(address, listen);
  if (!listener.ok()) {
    platform::log::Std().Println(listener.error());
    return;
  }
  if (on_listening) on_listening(*listener.value());
  http::ServerOptions options = ClientServerOptions();
  options.pass_connect = true;  // every method is redirected
  (void)http::ServePlainHTTP(*listener.value(), pool, mux, std::move(options));
}

}  // namespace velanx::core
