// A small HTTPS/1.1 client for talking to an ACME server: one request at a time per call, keep-
// alive connections reused between calls, every peer verified.
//
// The server's certificate must chain to the system's trust store or to the extra root named in
// the settings, and must carry the URL's host (a DNS name, or an IP address for IP literals).
// Environment variables (proxies, CA paths) are never read. Only "https" URLs are accepted.
//
// Thread-safety: none. A client belongs to one executor; call it only from coroutines running
// there (several at a time are fine: each call takes its own connection). Destroy it before that
// executor's io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/base/result.h"

namespace velanx::platform::acme {

struct HttpsClientSettings {
  std::string extra_root_file;  // a PEM file of trust roots added to the system's; empty: none
  std::chrono::seconds request_timeout{30};
  std::string user_agent = "velanx-acme";
  size_t max_body = 1 << 20;  // longer replies fail
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::string content_type;  // sent when not empty, as is Accept
  std::string accept;
  std::string body;
};

struct HttpsResponse {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string location;
  std::string replay_nonce;
  std::string retry_after;
};

// The parts of an https URL; fails for any other scheme, user info, or a missing host.
struct HttpsUrl {
  std::string host;    // without brackets
  std::string port;    // "443" when the URL names none
  std::string target;  // path and query, "/" at least
  std::string authority;
};
Result<HttpsUrl> ParseHttpsUrl(std::string_view url);

class HttpsClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Fails when the trust roots cannot be loaded.
  static Result<std::unique_ptr<HttpsClient>> Make(boost::asio::any_io_executor executor, HttpsClientSettings settings);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends the request and reads the whole reply, giving up at the deadline or after the request
  // time-out, whichever comes first. Any HTTP status is a response; errors are failures to get
  // one. A reused connection that turns out to be closed is replaced once, transparently.
  boost::asio::awaitable<Result<HttpsResponse>> Do(HttpsRequest request, Deadline deadline);

  // Closes the kept-alive connections.
  void DropIdleConnections();

  // Requests sent so far (each attempt on the wire counts); may be read from any thread.
  uint64_t Requests() const;

 private:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velanx::platform::acme
