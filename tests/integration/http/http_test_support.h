// Test support for the HTTP server tests: a plain HTTP server on 127.0.0.1 port 0 running a
// given handler, and a blocking raw-socket client that reads replies byte-exact.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/h1/http1_server.h"
#include "platform/http/headers.h"
#include "platform/net/listener.h"
#include "platform/net/worker_pool.h"

namespace velanx::testing {

// ServePlainHTTP on its own thread; stopped on destruction.
class PlainServer {
 public:
  explicit PlainServer(platform::http::Handler& handler, platform::http::ServerOptions options = {}, size_t workers = 2)
      : pool_(workers) {
    auto l = platform::net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(l).value();
    done_ = std::async(std::launch::async, [this, &handler, options = std::move(options)]() mutable {
      return platform::http::ServePlainHTTP(*listener_, pool_, handler, std::move(options), logger_);
    });
  }
  ~PlainServer() {
    listener_->Close();
    done_.wait();
    pool_.Stop();
  }

  uint16_t Port() const { return listener_->Port(); }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }

 private:
  platform::log::Logger logger_;
  platform::net::WorkerPool pool_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::future<Status> done_;
};

struct RawResponse {
  std::string status_line;  // without CRLF
  int status = 0;
  platform::http::Headers header;
  std::string body;
  platform::http::Headers trailer;
  bool chunked = false;
};

// A blocking client socket with a receive time-out, so that a server that never answers fails
// the test instead of hanging it.
class RawClient {
 public:
  // receive_buffer: SO_RCVBUF set before connecting (0: the system's), so that a client that
  // stops reading holds up the server's writes after little data.
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    EXPECT_TRUE(connected_);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends everything; false when the server no longer takes bytes.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes the socket now; reset: with a reset rather than the usual end.
  void Close(bool reset = false) {
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

  // How the server's side ended, if it did.
  enum class End {
    kOpen,    // no end (bytes came, or nothing within the wait)
    kClosed,  // end of stream
    kReset,   // the connection was reset
  };
  // Reads until the server's end or until nothing has come for `quiet`; bytes read are kept.
  End WaitForEnd(std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) return End::kOpen;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return End::kClosed;
      if (n < 0) return errno == ECONNRESET ? End::kReset : End::kOpen;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Whether the server has ended its side, without waiting; bytes read are kept.
  bool EndedNow() { return WaitForEnd(std::chrono::milliseconds(0)) != End::kOpen; }
  // Bytes read and not yet taken by another call.
  const std::string& Buffered() const { return buf_; }
  // One read of at most max bytes, kept with the others; 0 at the end or after the time-out.
  size_t ReceiveSome(size_t max) {
    std::string tmp(max, '\0');
    const ssize_t n = ::recv(fd_, tmp.data(), max, 0);
    if (n <= 0) return 0;
    buf_.append(tmp.data(), static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }

  // Reads until the buffered input holds marker; returns everything up to and including it.
  // nullopt on end of stream or time-out.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      const size_t at = buf_.find(marker);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> ReadExactly(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Everything until the server closes (or the time-out).
  std::string ReadToEnd() {
    while (fill()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }
  // Whether the server has closed the connection with nothing more to read.
  bool AtEnd() { return buf_.empty() && !fill(); }

  // One reply, framed by its header (Content-Length, chunked, or until close). head: the reply
  // to a HEAD request, which has no body whatever its header says.
  std::optional<RawResponse> ReadResponse(bool head = false) {
    auto block = ReadUntil("\r\n\r\n");
    if (!block) return std::nullopt;
    RawResponse r;
    std::string_view rest(*block);
    rest.remove_suffix(2);
    r.status_line = std::string(rest.substr(0, rest.find("\r\n")));
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    rest.remove_prefix(r.status_line.size() + 2);
    parseFields(rest, r.header);
    if (head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304) return r;
    if (platform::http::EqualFold(r.header.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        auto size_line = ReadUntil("\r\n");
        if (!size_line) return std::nullopt;
        const size_t n = std::stoul(*size_line, nullptr, 16);
        if (n == 0) break;
        auto data = ReadExactly(n + 2);
        if (!data) return std::nullopt;
        r.body += data->substr(0, n);
      }
      // Trailer fields, one per line, up to an empty line.
      for (;;) {
        auto line = ReadUntil("\r\n");
        if (!line) return std::nullopt;
        if (*line == "\r\n") break;
        std::string_view t(*line);
        t.remove_suffix(2);
        parseFields(t, r.trailer);
      }
      return r;
    }
    if (r.header.Has("Content-Length")) {
      auto body = ReadExactly(std::stoul(std::string(r.header.Get("Content-Length"))));
      if (!body) return std::nullopt;
      r.body = *body;
      return r;
    }
    r.body = ReadToEnd();
    return r;
  }

 private:
  static void parseFields(std::string_view block, platform::http::Headers& out) {
    while (!block.empty()) {
      const size_t eol = block.find("\r\n");
      const std::string_view line = block.substr(0, eol);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        out.Add(line.substr(0, colon), value);
      }
      if (eol == std::string_view::npos) break;
      block.remove_prefix(eol + 2);
    }
  }

  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace velanx::testing
