// Lets Asio close an accepted socket without its extra system call.
//
// Asio takes every socket it did not open itself for a possible duplicate of a descriptor that
// lives on elsewhere, an accepted one included. Closing such a socket first removes it from the
// poller explicitly (an epoll_ctl), because the kernel removes a descriptor only when the last
// copy of it closes. An accepted socket that nobody duplicates needs no such call: closing it
// removes it. That is one system call less for every connection.
//
// This reaches into Asio's socket state, which is checked against Boost 1.81 (Debian 12); with
// any other Boost the marking does nothing and sockets close as Asio closes them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

namespace velanx::platform::net {

#if BOOST_VERSION / 100 == 1081 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VELANX_MARKS_SOLE_OWNER 1
namespace detail {
// Asio keeps the socket's state in a protected member; a pointer to it may be formed through a
// derived class and then used on any socket.
struct SocketStateAccess : boost::asio::ip::tcp::socket {
  static constexpr auto kImpl = &SocketStateAccess::impl_;
};
}  // namespace detail
#endif

// Marks the socket as the only holder of its descriptor. Only for a socket whose descriptor
// was never duplicated (straight from accept), and that will not be.
inline void MarkSoleOwner([[maybe_unused]] boost::asio::ip::tcp::socket& s) {
#if defined(VELANX_MARKS_SOLE_OWNER)
  (s.*detail::SocketStateAccess::kImpl).get_implementation().state_ &=
      static_cast<boost::asio::detail::socket_ops::state_type>(~boost::asio::detail::socket_ops::possible_dup);
#endif
}

}  // namespace velanx::platform::net
