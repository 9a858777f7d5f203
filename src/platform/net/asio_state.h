// Two markings that spare Asio a system call it cannot tell it does not need, by setting what
// Asio keeps about a socket.
//
// Both reach into Asio's private state, as Boost 1.81 (Debian 12) lays it out for its epoll
// reactor; any other Boost or reactor fails the build here, so that the members are checked
// again before the markings are trusted.
#pragma once

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <type_traits>
#include <utility>

#if BOOST_VERSION / 100 != 1081
#error "asio_state.h knows Asio's private members as of Boost 1.81 only: check them against this Boost"
#endif
#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "asio_state.h knows Asio's epoll reactor only"
#endif

namespace velanx::platform::net {

namespace detail {
// Asio keeps the socket's state in a protected member; a pointer to it may be formed through a
// derived class and then used on any socket.
struct SocketStateAccess : boost::asio::ip::tcp::socket {
  static constexpr auto kImpl = &SocketStateAccess::impl_;
};

// The reactor's per-descriptor state keeps its fields private. An explicit instantiation may
// name private members, and hands the member pointers out through friend functions.
using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;
template <auto Member, class Tag>
struct Grant {
  friend constexpr auto Granted(Tag) { return Member; }
};
struct TrySpeculativeTag {
  friend constexpr auto Granted(TrySpeculativeTag);
};
struct StateMutexTag {
  friend constexpr auto Granted(StateMutexTag);
};
template struct Grant<&DescriptorState::try_speculative_, TrySpeculativeTag>;
template struct Grant<&DescriptorState::mutex_, StateMutexTag>;

// The members as the markings use them.
using SocketImpl = std::remove_reference_t<
    decltype((std::declval<boost::asio::ip::tcp::socket&>().*SocketStateAccess::kImpl).get_implementation())>;
static_assert(std::is_same_v<decltype(SocketImpl::state_), boost::asio::detail::socket_ops::state_type>);
static_assert(std::is_same_v<decltype(SocketImpl::reactor_data_), DescriptorState*>);
static_assert(std::is_same_v<decltype(Granted(TrySpeculativeTag{})),
                             bool (DescriptorState::*)[boost::asio::detail::epoll_reactor::max_ops]>);
static_assert(std::is_same_v<decltype(Granted(StateMutexTag{})),
                             boost::asio::detail::conditionally_enabled_mutex DescriptorState::*>);
}  // namespace detail

// Marks the socket as the only holder of its descriptor, so that it closes without an explicit
// removal from the poller. Only for a socket whose descriptor was never duplicated (straight
// from accept), and that will not be.
//
// Asio takes every socket it did not open itself for a possible duplicate of a descriptor that
// lives on elsewhere, an accepted one included. Closing such a socket first removes it from the
// poller explicitly (an epoll_ctl), because the kernel removes a descriptor only when the last
// copy of it closes. An accepted socket that nobody duplicates needs no such call: closing it
// removes it. That is one system call less for every connection.
inline void MarkSoleOwner(boost::asio::ip::tcp::socket& s) {
  (s.*detail::SocketStateAccess::kImpl).get_implementation().state_ &=
      static_cast<boost::asio::detail::socket_ops::state_type>(~boost::asio::detail::socket_ops::possible_dup);
}

// Marks the socket as having nothing to read until the poller says otherwise, so that its next
// read waits for the poller's next edge, as it would after a failed attempt, without the attempt.
//
// Asio tries every read on a socket at once before it waits for the poller, unless the last read
// met the end of the stream. A read started right after a request went out to a backend finds
// nothing, so that attempt is a system call for nothing on every request.
//
// The edge is sure to come only when no turn of the event loop has passed between the write and
// the marking: the reply, the backend's end, or the reset a write to a closed socket draws all
// arrive after the write, and the loop reports them after the marking. Bytes that arrived before
// the write (a backend's stray bytes after an earlier reply) are read with the reply, or with the
// reset that follows them. So: mark only right after a write that went out at once, on a socket
// whose event loop runs on this one thread.
inline void MarkNothingToRead(boost::asio::ip::tcp::socket& s) {
  detail::DescriptorState* state = (s.*detail::SocketStateAccess::kImpl).get_implementation().reactor_data_;
  if (state == nullptr) return;
  auto& mutex = state->*Granted(detail::StateMutexTag{});
  mutex.lock();
  (state->*Granted(detail::TrySpeculativeTag{}))[boost::asio::detail::epoll_reactor::read_op] = false;
  mutex.unlock();
}

}  // namespace velanx::platform::net
