#include "dgramkit/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/base/result.h"
#include "platform/posix/fd.h"

namespace velanx::dgramkit {

namespace {

constexpr int kMaxPort = 65535;

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string reason(int err) { return std::system_category().message(err); }

sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

Socket openUDPSocket() { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

Result<Socket> bindLoopback(int port) {
  const std::string prefix = "listen udp " + address(port) + ": ";
  if (port < 0 || port > kMaxPort) return Error(prefix + "invalid port");
  Socket socket = openUDPSocket();
  if (!socket.valid()) return Error(prefix + "socket: " + reason(errno));
  const sockaddr_in addr = loopbackAddress(port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(prefix + "bind: " + reason(errno));
  }
  return socket;
}

// Writes the whole line to standard error with as few writes as the system allows.
void writeStderr(std::string_view line) { (void)platform::posix::WriteAll(STDERR_FILENO, line); }

bool isLoopbackSender(const sockaddr_storage& from, socklen_t length) {
  if (from.ss_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
  const auto& in = reinterpret_cast<const sockaddr_in&>(from);
  return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
}

// Waits up to timeout for one datagram on the connected socket fd and reads it into buffer.
// Returns its length (cut to the buffer), or -1 when the time ran out or the read failed
// (including a refusal reported for an earlier send).
ssize_t receiveWithin(int fd, std::span<char> buffer, std::chrono::nanoseconds timeout) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const nanoseconds left = timeout - (std::chrono::steady_clock::now() - start);
    if (left <= nanoseconds::zero()) return -1;
    const timespec wait{static_cast<time_t>(left / seconds(1)), static_cast<long>((left % seconds(1)).count())};
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::ppoll(&entry, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

}  // namespace

int Socket::LocalPort() const {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (!fd_.valid() || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  if (addr.sin_family != AF_INET) return 0;
  return ntohs(addr.sin_port);
}

Socket Listen(int port) {
  Result<Socket> socket = bindLoopback(port);
  if (socket.ok()) return std::move(socket).value();
  writeStderr(socket.error().Message() + "\n");
  // Leave at once: other threads may still be running, so no static destructors.
  std::fflush(nullptr);
  ::_exit(2);
}

namespace detail {

void serveLoop(Socket socket, const std::function<std::string(std::string_view)>& handler,
               const std::atomic<bool>& stop) {
  std::array<char, kRequestBufferSize> buffer;  // one per server, reused for every datagram
  while (!stop.load()) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // A longer datagram is cut to the buffer; the rest is discarded by the system.
    const ssize_t n =
        ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    if (!isLoopbackSender(from, fromLength)) continue;
    const std::string reply = handler(std::string_view(buffer.data(), static_cast<size_t>(n)));
    // A zero-byte reply is still a datagram; a reply that cannot be sent is the sender's time-out.
    (void)::sendto(socket.fd(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
  }
  socket.Close();
}

}  // namespace detail

UDPReply SendUDP(int port, std::string_view message, std::span<char> replyBuffer, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  if (port < 0 || port > kMaxPort) return {};

  Socket socket = openUDPSocket();
  if (!socket.valid()) return {};
  // Connected, so only datagrams from the server's address and port are received, and a
  // refusal from the system shows up as a read failure.
  const sockaddr_in server = loopbackAddress(port);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return {};
  const ssize_t sent = ::send(socket.fd(), message.data(), message.size(), 0);
  if (sent < 0 || static_cast<size_t>(sent) != message.size()) return {};

  std::string own;
  const bool ownBuffer = replyBuffer.empty();
  if (ownBuffer) {
    own.resize(kDefaultReplyBufferSize);
    replyBuffer = own;
  }
  const ssize_t n = receiveWithin(socket.fd(), replyBuffer, timeout);
  if (n < 0) return {};
  if (ownBuffer) {
    own.resize(static_cast<size_t>(n));
    return {std::move(own), true};
  }
  return {std::string(replyBuffer.data(), static_cast<size_t>(n)), true};
}

UDPReply SendUDPMessage(int port, std::string_view message) { return SendUDP(port, message, {}, kDefaultTimeout); }

UDPReply SendUDPMessageString(int port, std::string_view text) { return SendUDPMessage(port, text); }

}  // namespace velanx::dgramkit
