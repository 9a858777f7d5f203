// A TLS connection that runs OpenSSL directly on the socket.
//
// boost::asio::ssl::stream keeps four 17 KiB buffers per connection (its own two and a BIO pair)
// for as long as the connection lives, which makes an idle keep-alive connection cost about
// 90 KiB. Here OpenSSL reads and writes the socket itself through a small BIO, reads ahead a
// whole record per system call, and gives its record buffers back while the connection is idle
// (SSL_MODE_RELEASE_BUFFERS), so an idle connection keeps only the SSL object.
//
// The stream is an Asio AsyncReadStream and AsyncWriteStream, usable with Beast and
// asio::async_write. One read-side operation (read, handshake) and one write-side operation
// (write, shutdown) may be in flight at the same time; all of them run on the socket's
// executor, one thread. Errors follow boost::asio::ssl::stream: OpenSSL failures in
// asio::error::get_ssl_category(), asio::error::eof for a close_notify, and
// asio::ssl::error::stream_truncated for a connection closed without one.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace velanx::platform::net {

class TlsStream : public boost::asio::ssl::stream_base {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;

  // Takes the connected socket; the SSL settings come from the context (which may go away
  // before the stream: the SSL object keeps what it needs).
  TlsStream(next_layer_type socket, boost::asio::ssl::context& context);
  TlsStream(next_layer_type socket, SSL_CTX* context);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream() = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  SSL* native_handle() noexcept { return ssl_.get(); }

  // What one attempt of an operation needs next.
  enum class Want { kDone, kRead, kWrite };
  struct Step {
    Want want = Want::kDone;
    boost::system::error_code ec;
    size_t bytes = 0;
  };
  Step TryHandshake();
  Step TryRead(void* data, size_t size);
  Step TryWrite(const void* data, size_t size);
  Step TryShutdown();
  // Bytes that were read from the socket before the stream took it: the handshake reads them
  // first. Call before the handshake.
  void Preface(std::string bytes);
  // Whether the last read from the socket took all it had (it came up short or found nothing):
  // the peer had sent nothing more by then.
  bool SocketDrained() const;

  // Waiting to read. Asio re-arms the poller (an epoll_ctl) for every async_wait, while a
  // receive that finds the socket empty just joins the queue for the next edge. So a read-side
  // wait is a receive into this small buffer of the stream's own, which OpenSSL reads before the
  // socket: start next_layer().async_receive(ReadRoom(), 0, ...) and hand its outcome to
  // Received(); the next TryRead takes the bytes or reports the end or the error. Small, because
  // an idle connection keeps it; the rest of a larger record is read from the socket. Only one
  // read-side operation may wait at a time.
  static constexpr size_t kReadRoomSize = 512;
  boost::asio::mutable_buffer ReadRoom();
  void Received(const boost::system::error_code& ec, size_t n);

  // Writes what the socket takes now, without waiting (see io_now.h): the bytes written, or
  // none when the socket would block; `ec` only for a failure.
  template <class ConstBufferSequence>
  size_t WriteNow(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    const Write w = Write::From(buffers);
    const Step st = w(*this);
    ec = st.ec;
    return st.want == Want::kDone && !st.ec ? st.bytes : 0;
  }

  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    if (type == client) SSL_set_connect_state(ssl_.get());
    return Run<void(boost::system::error_code)>(Handshake{}, std::forward<Token>(token));
  }
  // The handshake over bytes already read from the socket; completes with (error, bytes used).
  template <class ConstBufferSequence, class Token>
  auto async_handshake(handshake_type type, const ConstBufferSequence& buffers, Token&& token) {
    if (type == client) SSL_set_connect_state(ssl_.get());
    std::string bytes(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    const size_t used = bytes.size();
    Preface(std::move(bytes));
    return Run<void(boost::system::error_code, size_t)>(Handshake{used}, std::forward<Token>(token));
  }
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return Run<void(boost::system::error_code, size_t)>(Read{FirstBuffer(buffers)}, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return Run<void(boost::system::error_code, size_t)>(Write::From(buffers), std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Run<void(boost::system::error_code)>(Shutdown{}, std::forward<Token>(token));
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The attempts, each a small copyable object. Read-side ones wait with a receive into
  // ReadRoom(); write-side ones (which read only for a renegotiation or the peer's close_notify)
  // with a plain wait.
  struct Handshake {
    static constexpr bool kReadSide = true;
    size_t used = 0;
    Step operator()(TlsStream& s) const {
      Step st = s.TryHandshake();
      st.bytes = used;
      return st;
    }
  };
  struct Read {
    static constexpr bool kReadSide = true;
    boost::asio::mutable_buffer buf;
    Step operator()(TlsStream& s) const { return s.TryRead(buf.data(), buf.size()); }
  };
  // Several small buffers (a header and a body piece) go out as one record, not one each.
  struct Write {
    static constexpr bool kReadSide = false;
    boost::asio::const_buffer buf;
    std::string gathered;
    template <class ConstBufferSequence>
    static Write From(const ConstBufferSequence& buffers) {
      Write w;
      auto it = boost::asio::buffer_sequence_begin(buffers);
      const auto end = boost::asio::buffer_sequence_end(buffers);
      while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
      if (it == end) return w;
      w.buf = boost::asio::const_buffer(*it);
      if (w.buf.size() >= kGatherLimit) return w;
      auto next = std::next(it);
      while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
      if (next == end) return w;  // one buffer with data: no copy
      for (; it != end && w.gathered.size() < kGatherLimit; ++it) {
        const boost::asio::const_buffer b(*it);
        const size_t take = std::min(b.size(), kGatherLimit - w.gathered.size());
        w.gathered.append(static_cast<const char*>(b.data()), take);
      }
      return w;
    }
    Step operator()(TlsStream& s) const {
      if (!gathered.empty()) return s.TryWrite(gathered.data(), gathered.size());
      return s.TryWrite(buf.data(), buf.size());
    }
  };
  struct Shutdown {
    static constexpr bool kReadSide = false;
    Step operator()(TlsStream& s) const { return s.TryShutdown(); }
  };
  static constexpr size_t kRecordPlainSize = 16 * 1024;  // the most one TLS record carries
  static constexpr size_t kGatherLimit = kRecordPlainSize;

  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer FirstBuffer(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) return *it;
    }
    return {};
  }

  // Repeats the attempt, waiting for the socket in between, until it is done. A result known
  // at once is delivered through the executor, never from inside the initiating call.
  template <class Attempt, bool kWithBytes>
  struct Op {
    TlsStream* stream;
    Attempt attempt;
    bool started = false;
    std::optional<Step> result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (result) return Finish(self, *result);
      const bool initial = !started;
      started = true;
      if (ec) return Finish(self, Step{Want::kDone, ec, 0});
      Step st = attempt(*stream);
      if (st.want == Want::kRead) {
        if constexpr (Attempt::kReadSide) return stream->socket_.async_receive(stream->ReadRoom(), 0, std::move(self));
        return stream->socket_.async_wait(next_layer_type::wait_read, std::move(self));
      }
      if (st.want == Want::kWrite) return stream->socket_.async_wait(next_layer_type::wait_write, std::move(self));
      if (initial) {
        result = st;
        auto ex = stream->get_executor();
        return boost::asio::post(ex, std::move(self));
      }
      Finish(self, st);
    }
    // The receive into ReadRoom() ended. When it was cancelled, the stream may be gone.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, size_t n) {
      if (ec != boost::asio::error::operation_aborted) {
        stream->Received(ec, n);
        ec = {};
      }
      (*this)(self, ec);
    }
    template <class Self>
    static void Finish(Self& self, const Step& st) {
      if constexpr (kWithBytes) {
        self.complete(st.ec, st.bytes);
      } else {
        self.complete(st.ec);
      }
    }
  };

  template <class Signature, class Attempt, class Token>
  auto Run(Attempt attempt, Token&& token) {
    constexpr bool kWithBytes = std::is_same_v<Signature, void(boost::system::error_code, size_t)>;
    return boost::asio::async_compose<Token, Signature>(
        Op<Attempt, kWithBytes>{this, std::move(attempt), false, std::nullopt}, token, socket_);
  }

  next_layer_type socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace velanx::platform::net
