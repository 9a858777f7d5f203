// The proxy writes a backend request head from what a client sent. Any method and target that a
// front lets through (a token; the characters nghttp2 allows in ":path", which HTTP/1.1 allows
// too) and any host, address and fields at all go through RewriteRequest and
// SerializeRequestHead; Beast's request parser must then read the head back as exactly the
// request line and the fields that were meant (control characters in values blanked, as
// AppendHeaderFields promises), Host first, so that no byte of the client's can end a line
// early or add a field of its own.
//
// Input: a flags byte (bit 0: TLS; bit 1: a declared length, else chunked), then records of a
// length byte and that many bytes: method, target, host, remote address, declared length
// (decimal), then field name and value pairs.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/headers.h"
#include "platform/http/message.h"
#include "platform/http/proxy/proxy_request.h"

namespace http = velanx::platform::http;
namespace bh = boost::beast::http;

namespace {

class Records {
 public:
  Records(const uint8_t* data, size_t size) : in_(reinterpret_cast<const char*>(data), size) {}
  bool Next(std::string_view& out) {
    if (in_.empty()) return false;
    const size_t n = std::min<size_t>(static_cast<unsigned char>(in_[0]), in_.size() - 1);
    out = in_.substr(1, n);
    in_.remove_prefix(1 + n);
    return true;
  }

 private:
  std::string_view in_;
};

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!http::kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// A field as it must arrive: control characters blanked, spaces and tabs at either end gone.
std::string arriving(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (http::IsUnsafeInValue(static_cast<unsigned char>(c))) c = ' ';
  }
  return std::string(http::TrimSpaceTab(v));
}

std::string lowered(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  Records in(data + 1, size - 1);
  std::string_view method, target, host, remote, length;
  if (!in.Next(method) || !in.Next(target) || !in.Next(host) || !in.Next(remote) || !in.Next(length)) return 0;
  const auto* m = reinterpret_cast<const uint8_t*>(method.data());
  const auto* t = reinterpret_cast<const uint8_t*>(target.data());
  if (method.empty() || !nghttp2_check_method(m, method.size())) return 0;
  if (target.empty() || !nghttp2_check_path(t, target.size())) return 0;

  http::Request r;
  r.method = method;
  r.target = target;
  r.host = host;
  r.remote_addr = remote;
  r.tls = (flags & 1) != 0;
  if ((flags & 2) != 0) {
    r.content_length = http::ParseContentLength(length);
    if (!r.content_length) return 0;
  }
  std::string_view name, value;
  while (in.Next(name) && in.Next(value)) r.header.Add(name, value);

  http::OutboundRequest out;
  if (!http::RewriteRequest(r, "backend.test", out).ok()) return 0;
  const std::string head = http::SerializeRequestHead(out);

  // Line ends only as CR LF, and only the head's own.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) std::abort();
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
  }
  if (head.find("\r\n\r\n") != head.size() - 4) std::abort();

  bh::request_parser<bh::empty_body> p;
  p.header_limit(std::numeric_limits<uint32_t>::max());
  p.body_limit(std::numeric_limits<uint64_t>::max());  // the body is not read; any length may be declared
  p.eager(false);
  boost::beast::error_code ec;
  const size_t used = p.put(boost::asio::buffer(head), ec);
  if (ec || !p.is_header_done() || used != head.size()) std::abort();
  const auto& msg = p.get();
  if (msg.method_string() != out.method || msg.target() != out.target || msg.version() != 11) std::abort();

  // Every field with a name that can be sent, with the value it was meant to have; in order
  // among the fields of one name (Beast's list keeps fields of one name together).
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Fields meant, got;
  for (const http::HeaderField& f : out.header) {
    if (isToken(f.name)) meant.emplace_back(f.name, arriving(f.value));
  }
  for (const auto& f : msg) got.emplace_back(f.name_string(), f.value());
  // The backend sees the client's host first, or ours when it sent none.
  const std::string_view sent_host = host.empty() ? std::string_view("backend.test") : host;
  if (meant.empty() || meant[0] != std::pair<std::string, std::string>("Host", arriving(sent_host))) std::abort();
  if (got.empty() || got[0] != meant[0]) std::abort();
  const auto byName = [](const auto& a, const auto& b) { return lowered(a.first) < lowered(b.first); };
  std::stable_sort(meant.begin(), meant.end(), byName);
  std::stable_sort(got.begin(), got.end(), byName);
  if (got != meant) std::abort();
  return 0;
}
