// Text forms of network addresses as they appear in log lines and request records:
// "203.0.113.5:41234", "[2001:db8::1]:443". An IPv4 client seen on a dual-stack socket
// (::ffff:a.b.c.d) is shown in its IPv4 form.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace velanx::platform::net {

std::string AddrPortText(const boost::asio::ip::tcp::endpoint& ep);

// The IP part alone: "203.0.113.5", "2001:db8::1" (no brackets).
std::string IpText(const boost::asio::ip::address& addr);

// An OS error message the way our log lines show it: "address already in use" (first letter
// lowered, as in "bind: address already in use").
std::string OsErrorText(const boost::system::error_code& ec);

}  // namespace velanx::platform::net
