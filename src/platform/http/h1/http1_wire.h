// The byte forms of HTTP/1.1 replies that the connection server writes: status line, header
// block, chunk framing, the Date value and the server's own error replies; and the checks of a
// request's framing and target that it makes before any handler runs. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/message.h"

namespace velanx::platform::http {

// "HTTP/1.1 307 Temporary Redirect\r\n"; unknown codes get an empty reason.
void AppendStatusLine(std::string& out, int status);

// "Name: value\r\n" for each field. A field whose name is not a token is left out; control
// characters in a value (CR, LF among them) become spaces, so no field can split the reply.
void AppendHeaderFields(std::string& out, const Headers& fields);

// "1a2b\r\n" for a chunk of n bytes (n > 0).
void AppendChunkSize(std::string& out, size_t n);

// The whole reply the server sends itself when it rejects a request before any handler ran:
// the status, the extra fields, "Content-Type: text/plain; charset=utf-8", "Connection: close",
// and the body "<code> <reason>", followed by ": <detail>" when a detail is given.
std::string RejectReply(int status, std::string_view detail = {}, const Headers& extra = Headers());

// What a request's Transfer-Encoding fields (all of them, as one list) ask of the server, which
// decodes chunked and nothing else.
enum class RequestCodings {
  kNone,         // no Transfer-Encoding field
  kChunked,      // chunked alone
  kUnsupported,  // chunked last, after other codings (gzip, identity, ...): 501
  kInvalid,      // not ending in chunked, chunked more than once, or no coding at all: 400
};
RequestCodings CheckRequestCodings(const Headers& h);

// What the request target says of the host, for a target in absolute form
// ("http://a.example:8080/x?y", scheme letters in any case), whose authority stands in for the
// Host field.
struct TargetAuthority {
  enum class Form {
    kOther,     // not in absolute form: origin form, "*", or a target without scheme
    kAbsolute,  // authority: "host" or "host:port" as it stands in the target
    kInvalid,   // a scheme other than http and https, no "//", an empty host, user information,
                // a port that is not digits: 400
  };
  Form form = Form::kOther;
  std::string_view authority;
};
TargetAuthority AbsoluteFormAuthority(std::string_view target);

}  // namespace velanx::platform::http
