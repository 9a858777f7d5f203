/*
 * Builds two fixed replies through a ResponseWriter: the header fields go in first, then
 * WriteHeader takes the status, then at most one body write follows and its result is returned.
 * WriteRedirect escapes the location differently for the header and for the HTML body.
 */
#include "platform/http/reply_forms.h"

#include "platform/http/status_text.h"

namespace velanx::platform::http {

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, byte 0xC3 is negative and would never exceed 127; as unsigned it is
    // 195 and becomes "%c3".
    const auto b = static_cast<unsigned char>(c);
    if (b > 127) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        // The loop reads only the input, so the "&" added here is not escaped again.
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

boost::asio::awaitable<Status> WriteRedirect(ResponseWriter& w, const Request& r, std::string_view location,
                                             int status) {
  w.Header().Set("Location", HexEscapeNonASCII(location));
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD has the Content-Type of a GET by now but gets no body.
  if (!get) co_return Ok();
  std::string body = "<a href=\"";
  body += HtmlEscape(location);
  body += "\">";
  body += StatusText(status);
  body += "</a>.\n\n";
  const Status st = co_await w.Write(body);
  co_return st;
}

boost::asio::awaitable<Status> WriteError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not match this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  const Status st = co_await w.Write(body);
  co_return st;
}

}  // namespace velanx::platform::http
