// Replies that HTTP servers give in a fixed form: the redirect and the plain-text error.
//
// Both fill in the writer's header, choose the status and write the body; the server finishes
// the reply. Arguments must stay valid until the call completes. The result is that of the body
// write (Ok when there is no body).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace velanx::platform::http {

// Every byte above 127 written as "%" and two lower-case hex digits; other bytes unchanged.
std::string HexEscapeNonASCII(std::string_view s);

// & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

// The redirect form: "Location" (non-ASCII bytes escaped), for GET and HEAD "Content-Type:
// text/html; charset=utf-8", the status, and for GET the body
// <a href="LOCATION">STATUS TEXT</a>. followed by two newlines (location HTML-escaped).
// The location is used as given: no resolution against the request's path.
boost::asio::awaitable<Status> WriteRedirect(ResponseWriter& w, const Request& r, std::string_view location,
                                             int status);

// The plain error form: "Content-Length" removed, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and the body text followed by a newline.
boost::asio::awaitable<Status> WriteError(ResponseWriter& w, std::string_view text, int status);

}  // namespace velanx::platform::http
