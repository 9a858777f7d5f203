#include "platform/http/proxy_request.h"

#include <array>
#include <vector>

#include "platform/http/http1_wire.h"
#include "platform/text/format.h"

namespace velanx::platform::http {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of the comma-separated lists in every field of that name, trimmed, empty ones
// left out.
std::vector<std::string> listElements(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view list : h.Values(name)) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view element = trimSpace(list.substr(0, comma));
      if (!element.empty()) out.emplace_back(element);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool anyValueHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    if (ListHasToken(v, token)) return true;
  }
  return false;
}

// Methods whose empty body is still announced, as servers expect a length for them.
bool announcesEmptyBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

void RemoveHopByHopHeaders(Headers& h) {
  // Names first: deleting "Connection" itself must wait until its tokens were read.
  for (const std::string& name : listElements(h, "Connection")) h.Del(name);
  for (std::string_view name : kHopByHop) h.Del(name);
}

std::string_view UpgradeType(const Headers& h) {
  if (!anyValueHasToken(h, "Connection", "upgrade")) return {};
  return h.Get("Upgrade");
}

bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

std::optional<std::string> ClientIP(std::string_view remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    const size_t close = remote_addr.find(']');
    if (close == std::string_view::npos || remote_addr.substr(close + 1, 1) != ":") return std::nullopt;
    return std::string(remote_addr.substr(1, close - 1));
  }
  const size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = remote_addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 must come in brackets
  return std::string(host);
}

std::string OriginFormTarget(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      std::string_view rest = target.substr(scheme + 3);
      const size_t path_start = rest.find_first_of("/?");
      rest.remove_prefix(path_start == std::string_view::npos ? rest.size() : path_start);
      target = rest;
    }
  }
  if (!target.empty() && target.front() == '/') return std::string(target);
  std::string out = "/";
  out += target;
  return out;
}

Result<OutboundRequest> RewriteRequest(const Request& r, std::string_view default_host) {
  OutboundRequest out;
  out.upgrade = std::string(UpgradeType(r.header));
  if (!IsPrintableAscii(out.upgrade)) {
    return Error(text::Format("client tried to switch to invalid protocol %q", out.upgrade));
  }
  out.method = r.method;
  out.target = OriginFormTarget(r.target);

  const bool wants_trailers = anyValueHasToken(r.header, "Te", "trailers");
  const std::string trailer_names = DeclaredTrailerNames(r.header);

  out.header.Add("Host", r.host.empty() ? default_host : std::string_view(r.host));
  Headers rest;
  for (const HeaderField& f : r.header) {
    if (EqualFold(f.name, "Host") || EqualFold(f.name, "Content-Length")) continue;
    rest.Add(f.name, f.value);
  }
  RemoveHopByHopHeaders(rest);
  for (const HeaderField& f : rest) out.header.Add(f.name, f.value);

  if (wants_trailers) out.header.Set("Te", "trailers");
  if (!out.upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", out.upgrade);
  }
  if (const auto ip = ClientIP(r.remote_addr)) {
    std::string chain;
    for (std::string_view prior : out.header.Values("X-Forwarded-For")) {
      chain += prior;
      chain += ", ";
    }
    chain += *ip;
    out.header.Set("X-Forwarded-For", chain);
  }
  if (out.header.Get("Accept-Encoding").empty() && out.header.Get("Range").empty() && r.method != "HEAD") {
    out.header.Set("Accept-Encoding", "gzip");
    out.added_gzip = true;
  }

  if (!r.content_length) {
    out.framing = BodyFraming::kChunked;
    if (!trailer_names.empty()) out.header.Set("Trailer", trailer_names);
    out.header.Set("Transfer-Encoding", "chunked");
  } else if (*r.content_length > 0) {
    out.framing = BodyFraming::kLength;
    out.length = *r.content_length;
    out.header.Set("Content-Length", std::to_string(out.length));
  } else if (announcesEmptyBody(r.method)) {
    out.header.Set("Content-Length", "0");
  }
  return out;
}

std::string SerializeRequestHead(const OutboundRequest& out) {
  std::string head;
  head.reserve(256);
  head += out.method;
  head += ' ';
  head += out.target;
  head += " HTTP/1.1\r\n";
  AppendHeaderFields(head, out.header);
  head += "\r\n";
  return head;
}

std::string DeclaredTrailerNames(const Headers& h) {
  std::string names;
  for (const std::string& name : listElements(h, "Trailer")) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

bool IsEventStream(std::string_view content_type) {
  return EqualFold(trimSpace(content_type.substr(0, content_type.find(';'))), "text/event-stream");
}

}  // namespace velanx::platform::http
