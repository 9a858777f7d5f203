#include "platform/http/proxy/proxy_request.h"

#include <array>
#include <vector>

#include "platform/http/h1/http1_wire.h"
#include "platform/text/format.h"

namespace velanx::platform::http {
namespace {

// Fields that describe one connection and never pass a proxy.
bool isHopByHop(std::string_view name) {
  switch (name.size()) {
    case 2:
      return EqualFold(name, "Te");
    case 7:
      return EqualFold(name, "Trailer") || EqualFold(name, "Upgrade");
    case 10:
      return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 16:
      return EqualFold(name, "Proxy-Connection");
    case 17:
      return EqualFold(name, "Transfer-Encoding");
    case 18:
      return EqualFold(name, "Proxy-Authenticate");
    case 19:
      return EqualFold(name, "Proxy-Authorization");
    default:
      return false;
  }
}

// Calls f(element) for the elements of the comma-separated lists in every field of that name,
// trimmed, empty ones left out.
template <class F>
void forEachListElement(const Headers& h, std::string_view name, F&& f) {
  for (const HeaderField& field : h) {
    if (!EqualFold(field.name, name)) continue;
    ForEachListElement(field.value, [&](std::string_view element) {
      if (!element.empty()) f(element);
    });
  }
}

// Appends the names a Trailer field's value lists to `names`, joined with ", ".
void appendDeclaredNames(std::string& names, std::string_view list) {
  ForEachListElement(list, [&](std::string_view name) {
    if (name.empty()) return;
    if (!names.empty()) names += ", ";
    names += name;
  });
}

// The names a Connection field lists, which are as hop-by-hop as the fixed ones, less those that
// are fixed ones already (every user checks isHopByHop first), so that the usual
// "Connection: keep-alive" leaves nothing to look through. They view into the list they came
// from, which must not change while they are in use. Most lists name one or two fields, which
// fit without an allocation.
class ConnectionNames {
 public:
  ConnectionNames() = default;
  explicit ConnectionNames(const Headers& h) {
    forEachListElement(h, "Connection", [&](std::string_view n) { Add(n); });
  }
  void Add(std::string_view n) {
    if (isHopByHop(n)) return;
    if (count_ < few_.size()) {
      few_[count_++] = n;
    } else {
      more_.push_back(n);
    }
  }
  bool Empty() const { return count_ == 0; }
  bool Has(std::string_view name) const {
    for (size_t i = 0; i < count_; ++i) {
      if (EqualFold(few_[i], name)) return true;
    }
    for (std::string_view n : more_) {
      if (EqualFold(n, name)) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, 4> few_;
  size_t count_ = 0;
  std::vector<std::string_view> more_;
};

// What a request's hop-by-hop fields ask of the proxy, from one walk over its fields rather than
// one per question: the names its Connection fields list and whether "upgrade" is among them,
// whether a Te field holds "trailers", the names Trailer fields declare (joined with ", ") and the
// first Upgrade value. Views into the request's fields.
struct HopByHop {
  explicit HopByHop(const Headers& h) {
    for (const HeaderField& f : h) {
      switch (f.name.size()) {
        case 2:
          if (EqualFold(f.name, "Te")) te_trailers = te_trailers || ListHasToken(f.value, "trailers");
          break;
        case 7:
          if (EqualFold(f.name, "Trailer")) {
            appendDeclaredNames(trailer_names, f.value);
          } else if (!has_upgrade && EqualFold(f.name, "Upgrade")) {
            has_upgrade = true;
            upgrade = f.value;
          }
          break;
        case 10:
          if (EqualFold(f.name, "Connection")) {
            ForEachListElement(f.value, [&](std::string_view name) {
              if (name.empty()) return;
              listed.Add(name);
              connection_upgrade = connection_upgrade || EqualFold(name, "upgrade");
            });
          }
          break;
        default:
          break;
      }
    }
  }
  // The protocol of a switch request, as UpgradeType gives it.
  std::string_view Upgrade() const { return connection_upgrade ? upgrade : std::string_view(); }

  ConnectionNames listed;
  bool connection_upgrade = false;
  bool te_trailers = false;
  std::string trailer_names;
  bool has_upgrade = false;
  std::string_view upgrade;
};

// Fields in which a client would tell the backend how it reached the proxy: set by the proxy
// itself, or (Forwarded) dropped.
bool isClaimedForwarding(std::string_view name) {
  return (name.size() == 9 && EqualFold(name, "Forwarded")) ||
         (name.size() == 16 && EqualFold(name, "X-Forwarded-Host")) ||
         (name.size() == 17 && EqualFold(name, "X-Forwarded-Proto"));
}

// Methods whose empty body is still announced, as servers expect a length for them.
bool announcesEmptyBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

void RemoveHopByHopHeaders(Headers& h) {
  // The names may view into the list while it changes: removing fields leaves their bytes where
  // they are.
  const ConnectionNames listed(h);
  if (listed.Empty()) {
    h.RemoveIf([](const HeaderField& f) { return isHopByHop(f.name); });
  } else {
    h.RemoveIf([&](const HeaderField& f) { return isHopByHop(f.name) || listed.Has(f.name); });
  }
}

std::string_view UpgradeType(const Headers& h) {
  if (!h.HasToken("Connection", "upgrade")) return {};
  return h.Get("Upgrade");
}

bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

std::optional<std::string_view> ClientIP(std::string_view remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    const size_t close = remote_addr.find(']');
    if (close == std::string_view::npos || remote_addr.substr(close + 1, 1) != ":") return std::nullopt;
    return remote_addr.substr(1, close - 1);
  }
  const size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = remote_addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 must come in brackets
  return host;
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

Status RewriteRequest(const Request& r, std::string_view default_host, OutboundRequest& out) {
  const HopByHop hop(r.header);
  out.upgrade = std::string(hop.Upgrade());
  if (!IsPrintableAscii(out.upgrade)) {
    return Error(text::Format("client tried to switch to invalid protocol %q", out.upgrade));
  }
  out.method = r.method;
  out.target = OriginFormTarget(r.target);

  // Host first, then the client's fields in order, less the framing and hop-by-hop ones. The
  // fields added below are known to be absent from the copy unless noted while copying, so that
  // most are appended rather than looked for first.
  out.header.Add("Host", r.host.empty() ? default_host : std::string_view(r.host));
  bool has_forwarded_for = false;
  bool has_accept_encoding = false;
  std::string_view accept_encoding, range;  // the first values, as Get would give them
  for (const HeaderField& f : r.header) {
    if (EqualFold(f.name, "Host") || EqualFold(f.name, "Content-Length") || isHopByHop(f.name) ||
        hop.listed.Has(f.name)) {
      continue;
    }
    // The first hop vouches for the protocol and the host: what a client claims of them is not
    // passed on (an application that trusts its proxy would build links to a host of the
    // client's choosing).
    if (isClaimedForwarding(f.name)) continue;
    if (EqualFold(f.name, "X-Forwarded-For")) {
      has_forwarded_for = true;
    } else if (EqualFold(f.name, "Accept-Encoding")) {
      if (!has_accept_encoding) accept_encoding = f.value;
      has_accept_encoding = true;
    } else if (range.empty() && EqualFold(f.name, "Range")) {
      range = f.value;
    }
    out.header.Add(f.name, f.value);
  }

  if (hop.te_trailers) out.header.Add("Te", "trailers");
  if (!out.upgrade.empty()) {
    out.header.Add("Connection", "Upgrade");
    out.header.Add("Upgrade", out.upgrade);
  }
  if (const auto ip = ClientIP(r.remote_addr)) {
    if (!has_forwarded_for) {
      out.header.Add("X-Forwarded-For", *ip);
    } else {
      // The earlier hops' lists become one field, in the place of the first.
      std::string chain;
      for (const HeaderField& f : out.header) {
        if (!EqualFold(f.name, "X-Forwarded-For")) continue;
        chain += f.value;
        chain += ", ";
      }
      chain += *ip;
      out.header.Set("X-Forwarded-For", chain);
    }
  }
  out.header.Add("X-Forwarded-Host", r.host.empty() ? default_host : std::string_view(r.host));
  out.header.Add("X-Forwarded-Proto", r.tls ? "https" : "http");
  if (accept_encoding.empty() && range.empty() && r.method != "HEAD") {
    if (has_accept_encoding) {
      out.header.Set("Accept-Encoding", "gzip");
    } else {
      out.header.Add("Accept-Encoding", "gzip");
    }
    out.added_gzip = true;
  }

  if (!r.content_length) {
    out.framing = BodyFraming::kChunked;
    if (!hop.trailer_names.empty()) out.header.Add("Trailer", hop.trailer_names);
    out.header.Add("Transfer-Encoding", "chunked");
  } else if (*r.content_length > 0) {
    out.framing = BodyFraming::kLength;
    out.length = *r.content_length;
    out.header.Add("Content-Length", std::to_string(out.length));
  } else if (announcesEmptyBody(r.method)) {
    out.header.Add("Content-Length", "0");
  }
  return {};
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
  for (const HeaderField& f : h) {
    if (EqualFold(f.name, "Trailer")) appendDeclaredNames(names, f.value);
  }
  return names;
}

bool IsEventStream(std::string_view content_type) {
  return EqualFold(TrimSpaceTab(content_type.substr(0, content_type.find(';'))), "text/event-stream");
}

}  // namespace velanx::platform::http
