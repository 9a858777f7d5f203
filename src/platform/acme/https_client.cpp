#include "platform/acme/https_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <map>
#include <vector>

#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Idle connections kept per host; ACME traffic rarely needs more than one or two at once.
constexpr size_t kMaxIdlePerHost = 4;

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const unsigned long code = static_cast<unsigned long>(ec.value());
    if (const char* reason = ERR_reason_error_string(code)) return reason;
  }
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

}  // namespace

Result<HttpsUrl> ParseHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return Error(text::Format("not an https URL: %q", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  HttpsUrl out;
  out.authority = std::string(authority);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return Error(text::Format("URL with user info: %q", url));
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error(text::Format("bad host in URL %q", url));
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error(text::Format("bad host in URL %q", url));
      port = after.substr(1);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error(text::Format("URL without host: %q", url));
  if (port.empty()) port = "443";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    return Error(text::Format("bad port in URL %q", url));
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Error(text::Format("bad host in URL %q", url));
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

struct HttpsClient::Impl {
  struct Connection {
    Connection(asio::any_io_executor ex, asio::ssl::context& ctx) : stream(ex, ctx) {}
    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  Impl(asio::any_io_executor ex, HttpsClientSettings s)
      : executor(std::move(ex)), settings(std::move(s)), context(asio::ssl::context::tls_client) {}

  asio::awaitable<Result<ConnectionPtr>> Connect(const HttpsUrl& url, Deadline deadline);
  asio::awaitable<Result<HttpsResponse>> Exchange(Connection& conn, const HttpsUrl& url, const HttpsRequest& request,
                                                  Deadline deadline, bool* keepAlive, bool* gotBytes);

  Deadline Limit(Deadline deadline) const {
    return std::min(deadline, std::chrono::steady_clock::now() + settings.request_timeout);
  }

  asio::any_io_executor executor;
  HttpsClientSettings settings;
  asio::ssl::context context;
  std::map<std::string, std::vector<ConnectionPtr>> idle;  // by authority
  std::atomic<uint64_t> requests{0};
};

asio::awaitable<Result<HttpsClient::Impl::ConnectionPtr>> HttpsClient::Impl::Connect(const HttpsUrl& url,
                                                                                     Deadline deadline) {
  auto conn = std::make_unique<Connection>(executor, context);
  beast::tcp_stream& tcpStream = beast::get_lowest_layer(conn->stream);
  tcp::resolver resolver(executor);
  // The resolver has no time-out of its own; system look-ups of an ACME host are quick or fail.
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kUseTuple);
  if (rec) co_return Error(text::Format("lookup %s: %s", url.host, errorText(rec)));
  tcpStream.expires_at(Limit(deadline));
  auto [cec, endpoint] = co_await tcpStream.async_connect(endpoints, kUseTuple);
  if (cec) co_return Error(text::Format("connect to %s: %s", url.authority, errorText(cec)));

  SSL* ssl = conn->stream.native_handle();
  boost::system::error_code addrError;
  (void)asio::ip::make_address(url.host, addrError);
  const bool isAddress = !addrError;
  bool ok = true;
  if (isAddress) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 && SSL_set1_host(ssl, url.host.c_str()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    co_return Error(text::Format("TLS set-up for %s failed", url.host));
  }
  tcpStream.expires_at(Limit(deadline));
  auto [hec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) {
    std::string reason = errorText(hec);
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    ERR_clear_error();
    co_return Error(text::Format("TLS handshake with %s: %s", url.authority, reason));
  }
  co_return std::move(conn);
}

asio::awaitable<Result<HttpsResponse>> HttpsClient::Impl::Exchange(Connection& conn, const HttpsUrl& url,
                                                                   const HttpsRequest& request, Deadline deadline,
                                                                   bool* keepAlive, bool* gotBytes) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url.target);
  req.version(11);
  req.set(http::field::host, url.authority);
  req.set(http::field::user_agent, settings.user_agent);
  if (!request.accept.empty()) req.set(http::field::accept, request.accept);
  if (!request.content_type.empty()) req.set(http::field::content_type, request.content_type);
  req.keep_alive(true);
  req.body() = request.body;
  req.prepare_payload();

  ++requests;
  beast::tcp_stream& tcpStream = beast::get_lowest_layer(conn.stream);
  tcpStream.expires_at(Limit(deadline));
  auto [wec, written] = co_await http::async_write(conn.stream, req, kUseTuple);
  if (wec) co_return Error(text::Format("%s %s: %s", request.method, request.url, errorText(wec)));

  http::response_parser<http::string_body> parser;
  parser.body_limit(settings.max_body);
  parser.header_limit(64 * 1024);
  // The reply to HEAD has no body whatever its headers say.
  if (request.method == "HEAD") parser.skip(true);
  tcpStream.expires_at(Limit(deadline));
  auto [rec, read] = co_await http::async_read(conn.stream, conn.buffer, parser, kUseTuple);
  *gotBytes = read > 0 || parser.got_some();
  if (rec) co_return Error(text::Format("%s %s: %s", request.method, request.url, errorText(rec)));

  const auto& res = parser.get();
  HttpsResponse out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  out.content_type = std::string(res[http::field::content_type]);
  out.location = std::string(res[http::field::location]);
  out.replay_nonce = std::string(res["Replay-Nonce"]);
  out.retry_after = std::string(res[http::field::retry_after]);
  *keepAlive = res.keep_alive();
  co_return out;
}

Result<std::unique_ptr<HttpsClient>> HttpsClient::Make(asio::any_io_executor executor, HttpsClientSettings settings) {
  auto impl = std::make_unique<Impl>(std::move(executor), std::move(settings));
  boost::system::error_code ec;
  impl->context.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) impl->context.set_default_verify_paths(ec);
  if (ec) return Error(text::Format("https client: trust store: %s", errorText(ec)));
  if (!impl->settings.extra_root_file.empty()) {
    impl->context.load_verify_file(impl->settings.extra_root_file, ec);
    if (ec) {
      ERR_clear_error();
      return Error(
          text::Format("https client: cannot load trust root %s: %s", impl->settings.extra_root_file, errorText(ec)));
    }
  }
  SSL_CTX_set_min_proto_version(impl->context.native_handle(), TLS1_2_VERSION);
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

void HttpsClient::DropIdleConnections() { impl_->idle.clear(); }

uint64_t HttpsClient::Requests() const { return impl_->requests.load(); }

asio::awaitable<Result<HttpsResponse>> HttpsClient::Do(HttpsRequest request, Deadline deadline) {
  Result<HttpsUrl> parsed = ParseHttpsUrl(request.url);
  if (!parsed.ok()) co_return parsed.error();
  const HttpsUrl url = std::move(parsed).value();
  Impl& impl = *impl_;

  for (int attempt = 0;; ++attempt) {
    Impl::ConnectionPtr conn;
    bool reused = false;
    if (auto it = impl.idle.find(url.authority); it != impl.idle.end() && !it->second.empty()) {
      conn = std::move(it->second.back());
      it->second.pop_back();
      reused = true;
    } else {
      Result<Impl::ConnectionPtr> made = co_await impl.Connect(url, deadline);
      if (!made.ok()) co_return made.error();
      conn = std::move(made).value();
    }
    bool keepAlive = false;
    bool gotBytes = false;
    Result<HttpsResponse> res = co_await impl.Exchange(*conn, url, request, deadline, &keepAlive, &gotBytes);
    // A kept-alive connection may have been closed by the server meanwhile: try once afresh.
    if (!res.ok() && reused && !gotBytes && attempt == 0 && std::chrono::steady_clock::now() < deadline) continue;
    if (res.ok() && keepAlive) {
      conn->buffer.clear();
      auto& pool = impl.idle[url.authority];
      if (pool.size() < kMaxIdlePerHost) pool.push_back(std::move(conn));
    }
    co_return res;
  }
}

}  // namespace velanx::platform::acme
