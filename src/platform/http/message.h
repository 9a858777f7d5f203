// Rules of an HTTP message that hold in every protocol version: the Date value, the
// Content-Length value, and which statuses may carry a body. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velanx::platform::http {

// The IMF-fixdate form of the Date field: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);
// HttpDate of now, formatted once per second per worker (by its context's clock): every reply
// carries it.
const std::string& CurrentHttpDate();

// A "Content-Length" value: digits only, no sign, no overflow.
std::optional<uint64_t> ParseContentLength(std::string_view v);

// Whether a reply with this status may have a body (not 1xx, 204, 304).
bool StatusAllowsBody(int status);

}  // namespace velanx::platform::http
