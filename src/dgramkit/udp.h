// A request/reply channel over UDP on 127.0.0.1: one datagram in, one datagram back.
//
// Server: Listen binds 127.0.0.1:<port>; Serve reads one datagram at a time into a single
// 1024-byte buffer, hands its bytes and the caller's state to a handler and sends the handler's
// reply (possibly zero bytes) back to the sender. Datagrams from outside 127.0.0.0/8 are dropped
// without a reply. Serve blocks: run it (or StartUDPServer) on a thread of its own. The handler
// always runs on that thread, one call at a time, so the state needs no locking for the handler's
// sake.
//
// Client: SendUDP sends one datagram from a system-chosen port of a socket connected to
// 127.0.0.1:<port> and waits a bounded time for one reply. No retry. Any number of threads may
// send at the same time; each call owns its socket.
//
// The channel knows nothing of what the bytes mean.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/posix/fd.h"

namespace velanx::dgramkit {

inline constexpr std::size_t kRequestBufferSize = 1024;
inline constexpr std::size_t kDefaultReplyBufferSize = 1024;
inline constexpr std::chrono::milliseconds kDefaultTimeout{100};

// The handler of a server with state type State. The request bytes lie in the server's reused
// buffer and are valid only during the call: a handler that keeps any of them copies them.
template <class State>
using UDPHandler = std::function<std::string(State& state, std::string_view request)>;

// An owned socket descriptor, closed when the object goes. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void Close() { fd_.reset(); }

  // The local port the socket is bound to; 0 when it is not bound or cannot be asked.
  int LocalPort() const;

 private:
  platform::posix::Fd fd_;
};

// The server socket bound to 127.0.0.1:<port> (0 lets the system choose; see LocalPort). When it
// cannot be bound, the process ends: one line naming 127.0.0.1:<port> and the system's reason goes
// to standard error, then exit status 2.
Socket Listen(int port);

// What a client call gives back: the reply bytes, and whether a reply arrived in time. A zero-byte
// reply gives {"", true}; no reply, a refusal or any failure gives {"", false}.
struct UDPReply {
  std::string reply;
  bool ok = false;
};

// Sends message as one datagram to 127.0.0.1:<port> and waits up to timeout (non-positive means
// kDefaultTimeout) for one reply. The reply is read into replyBuffer when it is not empty, else
// into a buffer of kDefaultReplyBufferSize; a longer reply is cut to the buffer's length. The
// returned bytes are a copy of what was read.
UDPReply SendUDP(int port, std::string_view message, std::span<char> replyBuffer = {},
                 std::chrono::nanoseconds timeout = kDefaultTimeout);

// SendUDP with the default buffer and timeout.
UDPReply SendUDPMessage(int port, std::string_view message);

// The same for a text message; the reply is the received bytes as text.
UDPReply SendUDPMessageString(int port, std::string_view text);

namespace detail {
// The state-free serve loop behind Serve: it owns socket and closes it when it returns.
void serveLoop(Socket socket, const std::function<std::string(std::string_view)>& handler,
               const std::atomic<bool>& stop);
}  // namespace detail

// Serves datagrams on socket until it finds *stop set (tested before each read; a read that is
// waiting returns only with the next datagram, which is still served). With no stop flag it
// never returns. Closes the socket before it returns. state is passed to handler untouched.
template <class State>
void Serve(Socket socket, State& state, std::type_identity_t<UDPHandler<State>> handler,
           const std::atomic<bool>* stop = nullptr) {
  const std::atomic<bool> never{false};  // the private flag of a caller that gave none
  detail::serveLoop(
      std::move(socket), [&state, &handler](std::string_view request) { return handler(state, request); },
      stop != nullptr ? *stop : never);
}

// Listen on port, then Serve with the rest. Ends the process when the port cannot be bound.
template <class State>
void StartUDPServer(State& state, int port, std::type_identity_t<UDPHandler<State>> handler,
                    const std::atomic<bool>* stop = nullptr) {
  Serve<State>(Listen(port), state, std::move(handler), stop);
}

}  // namespace velanx::dgramkit
