/*
 * Answers "*" targets and paths not in clean form before the root handler sees the request.
 * ServeHTTP splits the target into views of r.target, rebuilds the path from its segments and
 * compares the two; a difference ends in a redirect, a match goes on to root_.
 */
#include "platform/http/serve_mux.h"

#include <vector>

#include "platform/http/reply_forms.h"

namespace velanx::platform::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      // A ".." with nothing left to pop is dropped, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (const auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // Splitting lost the trailing slash, so it is restored here: "/a//b/" gives "/a/b/", while
  // "/a/b/.." gives "/a".
  if (path.back() == '/') out += '/';
  return out;
}

TargetParts SplitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: the path starts after "scheme://authority".
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
      const size_t path_start = rest.find_first_of("/?");
      rest.remove_prefix(path_start == std::string_view::npos ? rest.size() : path_start);
    }
  }
  TargetParts parts;
  const size_t q = rest.find('?');
  // Without a "?", q is npos and substr takes everything.
  parts.path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    parts.has_query = true;
    parts.query = rest.substr(q + 1);
  }
  return parts;
}

boost::asio::awaitable<void> ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.target == "*") {
    if (r.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
      co_return;
    }
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    co_return;
  }
  // A CONNECT target names a host and port, not a path to clean.
  if (r.method != "CONNECT") {
    const TargetParts parts = SplitTarget(r.target);
    std::string clean = CleanPath(parts.path);
    if (clean != parts.path) {
      if (!parts.query.empty()) {
        clean += '?';
        clean += parts.query;
      }
      (void)co_await WriteRedirect(w, r, clean, 307);
      co_return;
    }
  }
  co_await root_.ServeHTTP(w, r);
}

}  // namespace velanx::platform::http
