// A request multiplexer with one pattern, "/", which matches every path, method and host.
//
// Before the handler it answers by itself:
//   - target "*": OPTIONS gets 200 with "Content-Length: 0"; any other method 400 without a
//     body, with "Connection: close" for HTTP/1.1 and later;
//   - a path (any method but CONNECT) that is not in clean form (see CleanPath): a 307 redirect
//     to the clean path, followed by "?" and the query when there is one, relative to the same
//     host ("/b?x=1").
// Everything else goes to the handler. Thread-safe as long as the handler is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace velanx::platform::http {

// The clean form of a path: "." and ".." segments resolved (never above the root), runs of "/"
// collapsed, a trailing "/" kept, a missing leading "/" added; "" becomes "/".
std::string CleanPath(std::string_view path);

// The path and the query of a request target (origin form "/p?q" or absolute form
// "http://host/p?q"); has_query tells a "?" with an empty query from no "?".
struct TargetParts {
  std::string_view path;
  std::string_view query;
  bool has_query = false;
};
TargetParts SplitTarget(std::string_view target);

class ServeMux final : public Handler {
 public:
  // The handler registered for "/"; it must outlive the multiplexer.
  explicit ServeMux(Handler& root) : root_(root) {}

  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  Handler& root_;
};

}  // namespace velanx::platform::http
