// Test support for the reverse proxy tests: a scripted raw-socket backend, a log sink that keeps
// what it gets, and a sampler of the process's resident memory.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/logger.h"

namespace velanx::testing {

// One accepted connection of a RawBackend, as blocking reads and writes with a time-out.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // The next request's line and fields, up to and including the empty line.
  std::optional<std::string> ReadHead() { return ReadUntil("\r\n\r\n"); }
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
  // Whether the peer has closed its side with nothing more to read.
  bool AtEnd() { return buf_.empty() && !fill(); }
  // Whether the peer closes the connection (an end or a reset) before the read time-out passes;
  // bytes that come first are kept.
  bool WaitClosed() {
    for (;;) {
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || errno == ECONNRESET;
    }
  }
  // Everything until the peer closes the connection (an end or a reset): true, with the bytes;
  // false when the read time-out passes first.
  bool ReadUntilClosed(std::string& out) {
    const bool closed = WaitClosed();
    out = std::move(buf_);
    buf_.clear();
    return closed;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset rather than an orderly end.
  void Reset() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Close();
  }

 private:
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// A backend on 127.0.0.1 port 0 that runs a script for each connection it accepts, each on a
// thread of its own; the script gets the connection's number (0, 1, ...). A backlog and a pause
// after each accept make a backend that is slow to take new connections, with a small queue for
// them.
class RawBackend {
 public:
  using Script = std::function<void(RawConn&, int index)>;

  explicit RawBackend(Script script, int backlog = 64, std::chrono::milliseconds accept_pause = {})
      : script_(std::move(script)), accept_pause_(accept_pause) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawBackend() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }

  uint16_t Port() const { return port_; }
  // Connections accepted so far; a connection the kernel took may still wait to be accepted.
  int Connections() const { return accepted_.load(); }
  // Connections() once it has reached n (or after a time-out).
  int ConnectionsAtLeast(int n) const {
    for (int i = 0; i < 200 && accepted_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepted_.load();
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int index = accepted_++;
      {
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, fd, index] {
          RawConn c(fd);
          script_(c, index);
        });
      }
      if (accept_pause_.count() > 0) std::this_thread::sleep_for(accept_pause_);
    }
  }

  Script script_;
  std::chrono::milliseconds accept_pause_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Keeps every log record.
class CaptureSink final : public platform::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The records without their date-and-time prefix ("YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    const std::string all = Text();
    size_t pos = 0;
    while (pos < all.size()) {
      const size_t nl = all.find('\n', pos);
      const std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The process's resident set size in bytes.
inline int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Samples the resident set size every few milliseconds while it lives; Peak() is the highest.
class RssSampler {
 public:
  RssSampler() : base_(ResidentBytes()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int64_t now = ResidentBytes();
        int64_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  // How far the resident set grew above where it was at the start.
  int64_t Growth() const { return std::max<int64_t>(0, peak_.load() - base_); }

 private:
  int64_t base_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velanx::testing
