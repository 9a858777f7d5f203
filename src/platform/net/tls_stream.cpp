#include "platform/net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/worker/worker_context.h"

namespace velanx::platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The BIO between OpenSSL and the socket: bytes read before the stream existed first, then bytes
// the reactor read while we waited (TlsStream::ReadRoom), then the socket itself, non-blocking. It
// records the last socket error for the error code.
struct SocketBio {
  int fd = -1;
  std::string preface;
  size_t preface_used = 0;
  int last_errno = 0;
  // The last read came up short, so the socket had nothing more: the next read goes straight to
  // the wait (whose receive tries the socket anyway when the poller has news since) rather than
  // asking the kernel for nothing.
  bool drained = false;
  bool eof = false;      // a read found the end of the stream
  bool more = false;     // more records of the same write follow this one
  int room_errno = 0;    // the reactor's read failed; the next read reports it
  size_t room_used = 0;  // bytes of `room` already given to OpenSSL
  size_t room_filled = 0;
  std::array<char, TlsStream::kReadRoomSize> room;
  // Records of a write of several, gathered to go out with one send (see RecordBatch); null
  // outside such a write.
  struct RecordBatch* batch = nullptr;
  // Bytes of gathered records that the socket did not take: they go before anything else. Empty
  // but while the socket is full; bounded by one batch.
  std::string unsent;
};

// A write of several records sends them together, with one system call per batch instead of one
// per record, which also wakes the peer once per batch. The records are gathered in the worker's
// one buffer: a write is encrypted and sent within one call on one thread, so a batch never
// outlives it, and an idle connection keeps nothing. Bounded at 128 KiB (eight records).
struct RecordBatch {
  static constexpr size_t kSize = 128 * 1024;
  std::unique_ptr<char[]> bytes{new char[kSize]};
  size_t used = 0;
};

// Sends `unsent` on; false while some of it is still waiting for the socket (or it failed).
bool sendUnsent(SocketBio* s) {
  if (s->unsent.empty()) return true;
  for (;;) {
    const ssize_t n = ::send(s->fd, s->unsent.data(), s->unsent.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      s->unsent.erase(0, static_cast<size_t>(n));
      if (!s->unsent.empty()) continue;
      std::string().swap(s->unsent);  // its memory goes too
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) s->last_errno = errno;
    return false;
  }
}

// Sends the batch and then `size` bytes of `data` (none: only the batch). Returns how many of
// `data` went, or -1 when none did (the socket full, or failed: last_errno). The batch is empty
// afterwards: what the socket did not take of it moved to `unsent`.
ssize_t sendBatch(SocketBio* s, const char* data, size_t size, bool more) {
  RecordBatch& b = *s->batch;
  iovec parts[2] = {{b.bytes.get(), b.used}, {const_cast<char*>(data), size}};  // NOLINT: iovec is not const
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = size > 0 ? 2 : 1;
  ssize_t n;
  do {
    n = ::sendmsg(s->fd, &msg, more ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) s->last_errno = errno;
    n = 0;
  }
  const auto sent = static_cast<size_t>(n);
  if (sent < b.used) s->unsent.assign(b.bytes.get() + sent, b.used - sent);
  const size_t of_data = sent > b.used ? sent - b.used : 0;
  b.used = 0;
  return of_data > 0 ? static_cast<ssize_t>(of_data) : -1;
}

int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!sendUnsent(s)) {
    if (s->last_errno == 0) BIO_set_retry_write(bio);
    return 0;
  }
  if (s->batch != nullptr) {
    RecordBatch& b = *s->batch;
    if (s->more && b.used + size <= RecordBatch::kSize) {
      std::memcpy(b.bytes.get() + b.used, data, size);
      b.used += size;
      *written = size;
      return 1;
    }
    if (b.used > 0) {
      const ssize_t n = sendBatch(s, data, size, s->more);
      if (n > 0) {
        *written = static_cast<size_t>(n);
        return 1;
      }
      if (s->last_errno == 0) BIO_set_retry_write(bio);
      return 0;
    }
  }
  for (;;) {
    const ssize_t n = ::send(s->fd, data, size, s->more ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      s->last_errno = errno;
    }
    return 0;
  }
}

int bioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s->preface_used < s->preface.size()) {
    const size_t n = std::min(size, s->preface.size() - s->preface_used);
    // A byte buffer, not a string: nothing to terminate.
    std::memcpy(data, s->preface.data() + s->preface_used, n);  // NOLINT(bugprone-not-null-terminated-result)
    s->preface_used += n;
    if (s->preface_used == s->preface.size()) {
      std::string().swap(s->preface);  // its memory goes too
      s->preface_used = 0;
    }
    *read = n;
    return 1;
  }
  if (s->room_used < s->room_filled) {
    const size_t n = std::min(size, s->room_filled - s->room_used);
    std::memcpy(data, s->room.data() + s->room_used, n);
    s->room_used += n;
    *read = n;
    return 1;
  }
  if (s->room_errno != 0) {
    s->last_errno = std::exchange(s->room_errno, 0);
    return 0;
  }
  if (s->eof) return 0;
  if (s->drained) {
    BIO_set_retry_read(bio);
    return 0;
  }
  for (;;) {
    const ssize_t n = ::recv(s->fd, data, size, 0);
    if (n > 0) {
      s->drained = static_cast<size_t>(n) < size;
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {  // the peer closed; OpenSSL tells a clean end from a cut one
      s->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      s->drained = true;
      BIO_set_retry_read(bio);
    } else {
      s->last_errno = errno;
    }
    return 0;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) {  // NOLINT(runtime/int): OpenSSL's signature
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velanx socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, bioWrite) != 1 || BIO_meth_set_read_ex(m, bioRead) != 1 ||
        BIO_meth_set_ctrl(m, bioCtrl) != 1 || BIO_meth_set_create(m, bioCreate) != 1 ||
        BIO_meth_set_destroy(m, bioDestroy) != 1) {
      std::abort();  // out of memory at start-up
    }
    return m;
  }();
  return method;
}

SocketBio* bioState(SSL* ssl) { return static_cast<SocketBio*>(BIO_get_data(SSL_get_rbio(ssl))); }

// The BIO reaches the socket by its descriptor number, which the kernel hands to the next socket
// once ours is closed: every operation takes it afresh from the socket, so that one on a closed
// stream fails (EBADF) instead of reading or writing another client's connection.
SocketBio* bioFor(SSL* ssl, asio::ip::tcp::socket& socket) {
  SocketBio* s = bioState(ssl);
  s->fd = socket.native_handle();  // -1 once closed
  return s;
}

}  // namespace

TlsStream::TlsStream(next_layer_type socket, asio::ssl::context& context)
    : TlsStream(std::move(socket), context.native_handle()) {}

TlsStream::TlsStream(next_layer_type socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  if (!ssl_) std::abort();  // out of memory
  // Usually set already by whoever read the ClientHello; each change is an ioctl.
  error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  BIO* bio = BIO_new(socketBioMethod());
  if (bio == nullptr) std::abort();
  auto* state = new SocketBio;
  state->fd = socket_.native_handle();
  BIO_set_data(bio, state);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  // Idle connections give their record buffers back; a whole record (or more) per recv.
  SSL_set_mode(ssl_.get(),
               SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_.get(), 1);
  // A renegotiation would make reads write and writes read; clients have no need for it.
  SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
}

void TlsStream::Preface(std::string bytes) {
  SocketBio* s = bioState(ssl_.get());
  s->preface = std::move(bytes);
  s->preface_used = 0;
  // Whoever read these read until the socket had no more.
  s->drained = true;
}

bool TlsStream::SocketDrained() const { return bioState(ssl_.get())->drained; }

boost::asio::mutable_buffer TlsStream::ReadRoom() {
  SocketBio* s = bioState(ssl_.get());
  return asio::buffer(s->room);
}

void TlsStream::Received(const error_code& ec, size_t n) {
  SocketBio* s = bioState(ssl_.get());
  if (!ec) {
    s->room_used = 0;
    s->room_filled = n;
    s->drained = n < s->room.size();
  } else if (ec == asio::error::eof) {
    s->eof = true;
  } else {
    s->room_errno = ec.category() == asio::error::get_system_category() ? ec.value() : EIO;
  }
}

namespace {

// The outcome of an SSL call that did not succeed, as boost::asio::ssl::stream reports it.
TlsStream::Step failed(SSL* ssl, int ret) {
  TlsStream::Step st;
  const int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ) {
    st.want = TlsStream::Want::kRead;
    return st;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    st.want = TlsStream::Want::kWrite;
    return st;
  }
  SocketBio* s = bioState(ssl);
  if (err == SSL_ERROR_ZERO_RETURN) {
    st.ec = asio::error::eof;
  } else if (err == SSL_ERROR_SYSCALL && s->last_errno != 0) {
    st.ec = error_code(s->last_errno, asio::error::get_system_category());
  } else if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
    const unsigned long e = ERR_peek_error();  // NOLINT(runtime/int): OpenSSL's type; the first error names the cause
    if (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      st.ec = asio::ssl::error::stream_truncated;
    } else {
      st.ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
  } else {
    st.ec = asio::ssl::error::unspecified_system_error;
  }
  ERR_clear_error();
  return st;
}

// SSL_get_error reads the thread's error queue, which must be empty before each call; clearing
// an empty queue costs more than the check (this runs for every record).
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

TlsStream::Step TlsStream::TryHandshake() {
  bioFor(ssl_.get(), socket_);
  clearErrors();
  const int ret = SSL_do_handshake(ssl_.get());
  if (ret == 1) return {};
  return failed(ssl_.get(), ret);
}

TlsStream::Step TlsStream::TryRead(void* data, size_t size) {
  if (size == 0) return {};
  bioFor(ssl_.get(), socket_);
  clearErrors();
  size_t n = 0;
  const int ret = SSL_read_ex(ssl_.get(), data, size, &n);
  if (ret == 1) return Step{Want::kDone, {}, n};
  return failed(ssl_.get(), ret);
}

TlsStream::Step TlsStream::TryWrite(const void* data, size_t size) {
  if (size == 0) return {};
  // Record by record (a partial write ends each SSL_write_ex after one), as far as the socket
  // takes them. Every record but the last goes with MSG_MORE: the kernel sends the write's
  // records together, and the peer is woken once for them rather than once per record. A record
  // held that way goes out with the next send, or with the acknowledgements of what is in flight
  // when the socket was full.
  SocketBio* s = bioFor(ssl_.get(), socket_);
  const auto* bytes = static_cast<const char*>(data);
  Step st{Want::kDone, {}, 0};
  if (size > kRecordPlainSize) s->batch = &worker::Current().Part<RecordBatch>();
  while (st.bytes < size) {
    const size_t piece = std::min(size - st.bytes, kRecordPlainSize);
    s->more = st.bytes + piece < size;
    clearErrors();
    size_t n = 0;
    const int ret = SSL_write_ex(ssl_.get(), bytes + st.bytes, piece, &n);
    if (ret != 1) {
      // What went out is reported; the next call meets the same condition again.
      if (st.bytes == 0) st = failed(ssl_.get(), ret);
      break;
    }
    st.bytes += n;
    if (n < piece) break;
  }
  s->more = false;
  // A write cut short leaves no record in the batch: what the socket does not take now waits in
  // `unsent`, before the next record.
  if (s->batch != nullptr && s->batch->used > 0) sendBatch(s, nullptr, 0, false);
  s->batch = nullptr;
  return st;
}

TlsStream::Step TlsStream::TryShutdown() {
  // Whether the peer sent anything more is asked of the socket itself, not of what the last
  // read suggested.
  bioFor(ssl_.get(), socket_)->drained = false;
  clearErrors();
  const int ret = SSL_shutdown(ssl_.get());
  if (ret == 1) return {};
  if (ret == 0) {
    // Our close_notify is out; wait for the peer's.
    Step st;
    st.want = Want::kRead;
    return st;
  }
  return failed(ssl_.get(), ret);
}

}  // namespace velanx::platform::net
