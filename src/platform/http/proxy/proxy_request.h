// How the reverse proxy rewrites a client's request for the backend, and the small header rules
// it applies to the reply. Pure functions over header lists: no I/O, no state, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/headers.h"

namespace velanx::platform::http {

enum class BodyFraming {
  kNone,     // no body goes to the backend
  kLength,   // exactly OutboundRequest::length bytes
  kChunked,  // chunked, ended by a last chunk with the client's trailers
};

// The request as the backend gets it.
struct OutboundRequest {
  std::string method;
  std::string target;  // origin form: "/path?query"
  Headers header;      // "Host" first; framing fields ("Content-Length", "Transfer-Encoding") included
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;      // for BodyFraming::kLength
  bool added_gzip = false;  // we asked for gzip, so a gzip reply is ours to decode
  std::string upgrade;      // the protocol the client asked to switch to; empty when none
};

// Removes every field named by a token of a "Connection" field, then "Connection",
// "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding" and "Upgrade".
void RemoveHopByHopHeaders(Headers& h);

// The protocol of a switch request: the "Upgrade" value when a "Connection" field holds the token
// "upgrade"; empty otherwise.
std::string_view UpgradeType(const Headers& h);

// Whether every byte is printable ASCII (space to '~').
bool IsPrintableAscii(std::string_view s);

// The IP part of "ip:port" or "[ipv6]:port", without brackets; nullopt when the text has no port.
std::optional<std::string_view> ClientIP(std::string_view remote_addr);

// The path and query of a request target in origin form, as received: an absolute-form target
// gives its path and query, and a "/" is put in front of a path that lacks one.
std::string OriginFormTarget(std::string_view target);

// The request for the backend. default_host is sent as "Host" when the client sent none.
// Fails with "client tried to switch to invalid protocol %q" when the client asks to switch to a
// protocol whose name is not printable ASCII. Fills out, which must be empty (as made): the
// caller's own object, so that the request's strings are not moved through a result on their way.
Status RewriteRequest(const Request& r, std::string_view default_host, OutboundRequest& out);

// The request line and the header block, ending with the empty line.
std::string SerializeRequestHead(const OutboundRequest& out);

// The names listed by "Trailer" fields, joined with ", "; empty when there are none.
std::string DeclaredTrailerNames(const Headers& h);

// Whether a "Content-Type" value is the server-sent events type, parameters aside.
bool IsEventStream(std::string_view content_type);

}  // namespace velanx::platform::http
