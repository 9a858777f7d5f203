/*
 * Builds the text of HTTP/1.1 replies and classifies a request's framing and target. The Append
 * functions add to the end of the caller's string, so a head is built by calling them in wire
 * order, as RejectReply does for a whole reply. The checks report through enum values and leave
 * the reply to the caller.
 */
#include "platform/http/h1/http1_wire.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/http/status_text.h"

namespace velanx::platform::http {
namespace {

// The cast keeps the table index from going negative for bytes above 127 where char is signed. An
// empty name is no token.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

void AppendStatusLine(std::string& out, int status) {
  // Room for a 32-bit int with its sign (11 characters), so the conversion's error code needs no
  // check.
  char digits[12];
  const auto printed = std::to_chars(digits, digits + sizeof digits, status);
  out += "HTTP/1.1 ";
  out.append(digits, printed.ptr);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
}

void AppendHeaderFields(std::string& out, const Headers& fields) {
  // Sized once and written in place: a head is a handful of fields, and appending each piece
  // checked the string's room five times per field.
  size_t total = 0;
  // The 4 is for ": " and CRLF: "Host" with "a.example" takes 4 + 9 + 4 = 17 bytes. Fields skipped
  // below are counted too, so this is an upper bound.
  for (const auto& f : fields) total += f.name.size() + f.value.size() + 4;
  size_t at = out.size();
  out.resize(at + total);
  for (const auto& f : fields) {
    // A skipped field leaves at where it was, and the next field takes its place.
    if (!isToken(f.name)) continue;
    char* p = out.data() + at;
    std::memcpy(p, f.name.data(), f.name.size());
    p += f.name.size();
    *p++ = ':';
    *p++ = ' ';
    if (!f.value.empty()) std::memcpy(p, f.value.data(), f.value.size());
    // Cleans the copy in out, not the caller's field. One byte replaces one byte, so the computed
    // size still holds.
    if (MayHoldControl(f.value)) {
      for (size_t i = 0; i < f.value.size(); ++i) {
        if (IsUnsafeInValue(static_cast<unsigned char>(p[i]))) p[i] = ' ';
      }
    }
    p += f.value.size();
    *p++ = '\r';
    *p++ = '\n';
    at = static_cast<size_t>(p - out.data());
  }
  // Cuts off the unused room of skipped fields, which would otherwise go out as zero bytes.
  out.resize(at);
}

void AppendChunkSize(std::string& out, size_t n) {
  // Fits the 16 hex digits of a 64-bit size; 6699 prints as "1a2b". A size of 0 would print the
  // mark that ends a chunked body.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, r.ptr);
  out += "\r\n";
}

std::string RejectReply(int status, std::string_view detail, const Headers& extra) {
  // The body comes first because Content-Length needs its size: "400 Bad Request: no host" gives
  // 24.
  std::string body = std::to_string(status);
  body += ' ';
  body += StatusText(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  std::string out;
  AppendStatusLine(out, status);
  AppendHeaderFields(out, extra);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// The counters run across all the fields, and chunked_last is overwritten by each coding, so it
// ends up describing the last of the joined list. "gzip, chunked" gives kUnsupported, "chunked,
// gzip" kInvalid.
RequestCodings CheckRequestCodings(const Headers& h) {
  size_t codings = 0;
  size_t chunked = 0;
  bool chunked_last = false;
  for (const HeaderField& f : h) {
    if (!EqualFold(f.name, "Transfer-Encoding")) continue;
    ForEachListElement(f.value, [&](std::string_view coding) {
      // Empty list elements, as in "chunked, ,", neither count nor clear chunked_last.
      if (coding.empty()) return;
      ++codings;
      chunked_last = EqualFold(coding, "chunked");
      if (chunked_last) ++chunked;
    });
  }
  if (codings == 0) return h.Has("Transfer-Encoding") ? RequestCodings::kInvalid : RequestCodings::kNone;
  // Only a final chunked tells where the body ends; chunked twice frames nothing sensible.
  if (!chunked_last || chunked > 1) return RequestCodings::kInvalid;
  return codings == 1 ? RequestCodings::kChunked : RequestCodings::kUnsupported;
}

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A host as a URI names it: a registered name or IPv4 address (unreserved characters,
// percent-escapes, sub-delimiters), or an IP literal in brackets.
bool isUriHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // At least one character must stand between the brackets, so "[]" is refused.
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(isAsciiAlpha(c) || isAsciiDigit(c) || c == ':' || c == '.' || c == '-' || c == '_' || c == '~' ||
            c == '%')) {
        return false;
      }
    }
    return true;
  }
  static constexpr std::string_view kOther = "-._~%!$&'()*+,;=";
  for (char c : host) {
    if (!(isAsciiAlpha(c) || isAsciiDigit(c) || kOther.find(c) != std::string_view::npos)) return false;
  }
  return true;
}

}  // namespace

TargetAuthority AbsoluteFormAuthority(std::string_view target) {
  TargetAuthority out;
  if (target.empty() || !isAsciiAlpha(target.front())) return out;
  size_t colon = 1;
  while (colon < target.size() && (isAsciiAlpha(target[colon]) || isAsciiDigit(target[colon]) || target[colon] == '+' ||
                                   target[colon] == '-' || target[colon] == '.')) {
    ++colon;
  }
  if (colon == target.size() || target[colon] != ':') return out;  // no scheme
  out.form = TargetAuthority::Form::kInvalid;
  const std::string_view scheme = target.substr(0, colon);
  std::string_view rest = target.substr(colon + 1);
  if (!(EqualFold(scheme, "http") || EqualFold(scheme, "https")) || !rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information in an http URI is a way to make a link look like another host's.
  if (authority.find('@') != std::string_view::npos) return out;
  std::string_view host = authority;
  const size_t port_colon = authority.rfind(':');
  // A ']' after the last colon means the colon belongs to an IP literal: "[::1]" has no port,
  // "[::1]:80" has one. An empty port, as in "a.example:", passes.
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    for (char c : authority.substr(port_colon + 1)) {
      if (!isAsciiDigit(c)) return out;
    }
    host = authority.substr(0, port_colon);
  }
  if (!isUriHost(host)) return out;
  out.form = TargetAuthority::Form::kAbsolute;
  // A view into target, port included, valid only as long as target's bytes are.
  out.authority = authority;
  return out;
}

}  // namespace velanx::platform::http
