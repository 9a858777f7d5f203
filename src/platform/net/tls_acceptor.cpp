#include "platform/net/tls_acceptor.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace velanx::platform::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kPlainHTTPReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr std::string_view kPlainHTTPError = "client sent an HTTP request to an HTTPS server";

// What is read before the handshake: the ClientHello records, growing from the first size up
// to what the parser may need.
constexpr size_t kFirstReadSize = 4096;
constexpr size_t kMaxPreRead = kMaxClientHelloBytes;

// After the 400 reply: how long and how much of the rest of the request to swallow, so that
// closing does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 64 * 1024;

// The decision for one handshake, read by the ClientHello callback inside OpenSSL. It lives in
// the handshake's coroutine frame; the SSL object points to it only during the handshake.
struct HelloGate {
  bool refuse = false;
  bool reached = false;
  std::string reason;
};

int gateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int onClientHello(SSL* ssl, int* alert, void*) {
  auto* gate = static_cast<HelloGate*>(SSL_get_ex_data(ssl, gateIndex()));
  if (gate == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  gate->reached = true;
  if (!gate->refuse) return SSL_CLIENT_HELLO_SUCCESS;
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

// The server's first protocol that the client offers. arg is the server's list in wire form.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const std::string& server = *static_cast<const std::string*>(arg);
  const std::string_view client(reinterpret_cast<const char*>(in), inlen);
  for (size_t i = 0; i < server.size(); i += 1 + static_cast<uint8_t>(server[i])) {
    const std::string_view mine = std::string_view(server).substr(i, 1 + static_cast<uint8_t>(server[i]));
    for (size_t j = 0; j < client.size(); j += 1 + static_cast<uint8_t>(client[j])) {
      if (client.substr(j, mine.size()) == mine) {
        *out = reinterpret_cast<const unsigned char*>(server.data() + i + 1);
        *outlen = static_cast<unsigned char>(mine.size() - 1);
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string wireALPN(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// The text of a failed handshake: OpenSSL's reason when it has one.
std::string tlsErrorText(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

// "ip:port", "[ip]:port" for IPv6; a client on a dual-stack socket shows as IPv4.
std::string endpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

// TLS 1.2 suites: forward secrecy (ECDHE) and AEAD only, ECDSA and RSA, in the server's order. No
// static-RSA key exchange and no CBC: every client that can do better gets it. The ECDSA ones are
// those that the choice of an ECDSA certificate counts on (client_hello.h).
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3: all three, AES-128 first (as fast as any and what clients put first themselves).
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The acceptor's settings on a new context; null when out of memory.
SSL_CTX* newServerContext(std::string* alpnWire) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  // TLS 1.2 and 1.3 only; the server's order of suites, except that a client which puts
  // ChaCha20 first (no AES hardware) keeps it.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_client_hello_cb(ctx, onClientHello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, alpnWire);
  return ctx;
}

SSL_CTX* newAcceptorContext(std::string* alpnWire) {
  SSL_CTX* ctx = newServerContext(alpnWire);
  if (ctx == nullptr) std::abort();  // out of memory, or an OpenSSL without these suites, at start-up
  return ctx;
}

// Room for what is read before the handshake, growing by whole copies of what it holds.
class PreRead {
 public:
  char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void Grow(size_t size) {
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    size_ = size;
  }

 private:
  size_t size_ = kFirstReadSize;
  std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(kFirstReadSize);
};

constexpr std::string_view kTimeoutText = "i/o timeout";

// The client's time for its part of one handshake: from the accept through the ClientHello, and
// from the chosen certificate to the handshake's end. The provider's work in between does not
// count (obtaining a certificate may take minutes, and bounds itself). Lives in the handshake's
// frame, on the connection's thread; one timer, armed once in the usual case.
//
// When time is up the socket is shut down both ways: the read or write waiting on it ends at once,
// and so does any the handshake would start after it (a plain cancel would miss one that is not
// waiting at that moment).
//
// The timer's handler points into the frame. A cancelled wait's handler touches nothing, so the
// frame may end after a cancel; one that completed before it could be cancelled is counted in
// pending_, and the frame must not end before it has run (Stop() says so, Settle waits).
class HandshakeClock {
 public:
  using Clock = std::chrono::steady_clock;

  HandshakeClock(tcp::socket& socket, std::chrono::milliseconds budget)
      : timer_(socket.get_executor()), socket_(&socket), on_(budget > std::chrono::milliseconds(0)) {
    if (!on_) return;
    deadline_ = Clock::now() + budget;
    arm();
  }
  HandshakeClock(const HandshakeClock&) = delete;
  HandshakeClock& operator=(const HandshakeClock&) = delete;

  bool Expired() const { return expired_; }
  // The socket moved (into the TLS stream): the one to shut down from now on.
  void Watch(tcp::socket& socket) { socket_ = &socket; }

  void Pause() {
    paused_ = true;
    pausedAt_ = Clock::now();
  }
  // The provider's time is given back. Re-arms only when that time was worth it, or when the timer
  // ran out meanwhile; a deadline that has passed all the same expires at once.
  void Resume() {
    if (!on_) return;
    paused_ = false;
    const auto now = Clock::now();
    const auto spent = now - pausedAt_;
    deadline_ += spent;
    if (waiting_ && spent < std::chrono::milliseconds(1)) return;
    if (deadline_ <= now) {
      pending_ -= timer_.cancel();
      waiting_ = false;
      expired_ = true;
      return;
    }
    arm();
  }

  // Ends the clock. True when a completed wait is still to run: then co_await Settle(*this)
  // before the frame ends.
  bool Stop() {
    done_ = true;
    if (!on_) return false;
    pending_ -= timer_.cancel();
    waiting_ = false;
    return pending_ > 0;
  }
  friend asio::awaitable<void> Settle(HandshakeClock& clock) {
    while (clock.pending_ > 0) co_await asio::post(clock.timer_.get_executor(), asio::use_awaitable);
  }

 private:
  void arm() {
    pending_ -= timer_.expires_at(deadline_);
    ++generation_;
    ++pending_;
    waiting_ = true;
    timer_.async_wait([this, gen = generation_](const boost::system::error_code& ec) { onTimer(ec, gen); });
  }
  void onTimer(const boost::system::error_code& ec, uint32_t gen) {
    if (ec == asio::error::operation_aborted) return;  // the frame may be gone: touch nothing
    --pending_;
    if (gen != generation_ || done_) return;  // an earlier arming, or the handshake is over
    waiting_ = false;
    if (paused_) return;  // Resume re-arms with the provider's time added
    expired_ = true;
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  Clock::time_point deadline_{};
  Clock::time_point pausedAt_{};
  size_t pending_ = 0;  // waits whose handler has not run and will not be told of a cancel
  uint32_t generation_ = 0;
  const bool on_;
  bool waiting_ = false;  // the current arming's wait has not completed
  bool paused_ = false;
  bool expired_ = false;
  bool done_ = false;
};

// Swallows what the client still sends, for a short while, then lets the socket close.
asio::awaitable<void> lingerThenClose(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kLingerTime);
  char sink[4096];
  size_t total = 0;
  while (total < kLingerBytes) {
    auto result = co_await (socket.async_read_some(asio::buffer(sink), kUseTuple) || timer.async_wait(kUseTuple));
    if (result.index() != 0) break;  // time is up
    const auto [ec, n] = std::get<0>(result);
    if (ec) break;
    total += n;
  }
  socket.close(ignored);
}

}  // namespace

struct TlsAcceptor::Impl {
  Impl(CertificateProvider& p, log::Logger& l, const TlsAcceptorSettings& s)
      : provider(p),
        logger(l),
        handshakeTimeout(s.handshake_timeout),
        alpnWire(wireALPN(s.alpn)),
        context(newAcceptorContext(&alpnWire)) {}

  // The context that serves cert, made on its first handshake and kept as long as the certificate
  // lives. A connection made from it starts with the certificate in place, which spares each
  // handshake the key, chain and security checks of putting one on. Null when none could be made;
  // the caller then puts the certificate on the connection itself. The caller holds cert, so the
  // context returned stays in the cache while the caller uses it.
  SSL_CTX* ContextFor(const CertifiedKeyPtr& cert) {
    std::lock_guard lock(contextsMu);
    const auto found = contexts.find(cert.get());
    // An entry whose certificate is gone may be at the address of a new one.
    if (found != contexts.end() && found->second.cert.lock() == cert) return found->second.context.get();
    // Bound: one entry per live certificate, and those that ended since the last one was added.
    std::erase_if(contexts, [](const auto& entry) { return entry.second.cert.expired(); });
    SSL_CTX* const made =
        contexts.insert_or_assign(cert.get(), ServingContext{cert, makeContext(*cert)}).first->second.context.get();
    return made;
  }

  // This acceptor's settings, and its session ticket keys, so that a ticket stays good whichever
  // certificate the next connection gets (after a renewal, say).
  SslCtxPtr makeContext(const CertifiedKey& cert) {
    SslCtxPtr ctx(newServerContext(&alpnWire));
    if (!ctx) return nullptr;
    unsigned char keys[80];  // name, HMAC secret and AES key, as OpenSSL lays them out
    const bool ok = SSL_CTX_get_tlsext_ticket_keys(context.native_handle(), keys, sizeof keys) == 1 &&
                    SSL_CTX_set_tlsext_ticket_keys(ctx.get(), keys, sizeof keys) == 1 &&
                    SSL_CTX_use_cert_and_key(ctx.get(), cert.Leaf(), cert.Key(), cert.Intermediates(), 1) == 1;
    OPENSSL_cleanse(keys, sizeof keys);
    if (ok) return ctx;
    ERR_clear_error();
    return nullptr;
  }

  struct ServingContext {
    std::weak_ptr<const CertifiedKey> cert;
    SslCtxPtr context;
  };

  CertificateProvider& provider;
  log::Logger& logger;
  const std::chrono::milliseconds handshakeTimeout;
  std::string alpnWire;  // the ALPN callbacks point here; it must not move
  asio::ssl::context context;
  // Handshakes on every worker thread look here; the lock is held for a look-up (a context is
  // made under it only on a certificate's first handshake).
  std::mutex contextsMu;
  std::unordered_map<const CertifiedKey*, ServingContext> contexts;
};

TlsAcceptor::TlsAcceptor(CertificateProvider& provider, log::Logger& logger, const TlsAcceptorSettings& settings)
    : impl_(std::make_unique<Impl>(provider, logger, settings)) {}

TlsAcceptor::~TlsAcceptor() = default;

namespace {

asio::awaitable<void> handshakeAndHandOver(TlsAcceptor* acceptor, tcp::socket socket, tcp::endpoint remote,
                                           HandshakeDone done) {
  Result<TlsConnection> conn = co_await acceptor->Handshake(std::move(socket), remote);
  if (conn.ok() && done) done(std::move(conn).value());
}

}  // namespace

void TlsAcceptor::Accept(tcp::socket socket, tcp::endpoint remote, HandshakeDone done) {
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, handshakeAndHandOver(this, std::move(socket), std::move(remote), std::move(done)),
                 asio::detached);
}

asio::awaitable<Result<TlsConnection>> TlsAcceptor::Handshake(tcp::socket socket, tcp::endpoint remote) {
  Impl& impl = *impl_;
  // Only failures name the peer: its text is made for them alone.
  const auto peer = [&remote] { return endpointText(remote); };
  HandshakeClock clock(socket, impl.handshakeTimeout);

  // Non-blocking from the start, for Asio's reads here and OpenSSL's own later: one ioctl.
  boost::system::error_code nbError;
  socket.non_blocking(true, nbError);

  // Read until the first bytes tell plain HTTP from TLS and the ClientHello is whole, or cannot
  // be one. The bytes stay here and are handed to the handshake. Only what was read is looked
  // at, so the room is not zero-filled: that would write a few kilobytes per connection.
  PreRead in;
  size_t have = 0;
  boost::system::error_code readEnd;  // how the reading ended, when it ended the connection
  ClientHelloParse parse;
  std::string failure;  // set when the handshake is over before it began
  for (;;) {
    if (have == in.size()) {
      if (in.size() == kMaxPreRead) {  // cannot happen while the parser keeps its bound
        parse.status = HelloStatus::kInvalid;
        parse.error = "client hello too large";
        break;
      }
      in.Grow(std::min(in.size() * 2, kMaxPreRead));
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(in.data() + have, in.size() - have), kUseTuple);
    have += n;
    if (clock.Expired()) {
      failure = kTimeoutText;
      break;
    }
    if (ec && have == 0) {
      // Gone before saying anything: there is no handshake to run, only the end to name.
      failure = ec == asio::error::eof ? std::string("EOF") : ec.message();
      break;
    }
    if (ec) {  // the handshake below meets the same end and names it
      readEnd = ec;
      break;
    }
    const std::string_view bytes(in.data(), have);
    if (IsPlainHTTPRequest(bytes)) {
      // The reply and the linger have bounds of their own.
      if (clock.Stop()) co_await Settle(clock);
      co_await asio::async_write(socket, asio::buffer(kPlainHTTPReply), kUseTuple);
      co_await lingerThenClose(std::move(socket));
      impl.logger.Printf("http: TLS handshake error from %s: %v", peer(), kPlainHTTPError);
      co_return Error(std::string(kPlainHTTPError));
    }
    if (have < parse.wanted) continue;
    parse = ParseClientHello(bytes);
    if (parse.status == HelloStatus::kComplete) break;
    // A short start that is not TLS may still be the beginning of an HTTP request.
    if (parse.status == HelloStatus::kInvalid && have >= kPlainHTTPPrefixLength) break;
  }

  HelloGate gate;
  CertifiedKeyPtr cert;
  if (!failure.empty()) {
    // Nothing more to do.
  } else if (parse.status == HelloStatus::kComplete) {
    clock.Pause();
    Result<CertifiedKeyPtr> got = co_await impl.provider.GetCertificate(std::move(parse.hello));
    clock.Resume();
    if (got.ok() && got.value()) {
      cert = std::move(got).value();
    } else {
      gate.refuse = true;
      gate.reason = got.ok() ? "no certificate" : got.error().Message();
    }
    if (clock.Expired()) failure = kTimeoutText;
  } else {
    // Not a ClientHello that we could read: OpenSSL gets the bytes and names the fault. Should
    // it accept them after all, the handshake is refused with our reason.
    gate.refuse = true;
    gate.reason = parse.error.empty() ? "incomplete client hello" : parse.error;
  }
  if (!failure.empty()) {
    if (clock.Stop()) co_await Settle(clock);
    impl.logger.Printf("http: TLS handshake error from %s: %v", peer(), failure);
    co_return Error(std::move(failure));
  }

  // Usually this acceptor's context for the certificate, which has it in place already. Should
  // there be none, the certificate is put on the connection.
  SSL_CTX* const serving = cert ? impl.ContextFor(cert) : nullptr;
  TlsStream stream(std::move(socket), serving != nullptr ? serving : impl.context.native_handle());
  clock.Watch(stream.next_layer());
  SSL* ssl = stream.native_handle();
  SSL_set_ex_data(ssl, gateIndex(), &gate);
  if (cert && serving == nullptr &&
      SSL_use_cert_and_key(ssl, cert->Leaf(), cert->Key(), cert->Intermediates(), 1) != 1) {
    ERR_clear_error();
    gate.refuse = true;
    gate.reason = "certificate not usable";
  }
  // The stream takes our reads as its own: their bytes, and the end when they met it (the socket
  // has no news to wake a wait for it).
  if (readEnd) stream.Received(readEnd, 0);
  auto [ec, used] = co_await stream.async_handshake(TlsStream::server, asio::buffer(in.data(), have), kUseTuple);
  SSL_set_ex_data(ssl, gateIndex(), nullptr);
  // Time may run out just as the handshake ends: the socket is shut down by then.
  const bool late = clock.Expired();
  if (clock.Stop()) co_await Settle(clock);
  if (ec || late) {
    const std::string text = late                          ? std::string(kTimeoutText)
                             : gate.reached && gate.refuse ? gate.reason
                                                           : tlsErrorText(ec);
    ERR_clear_error();
    impl.logger.Printf("http: TLS handshake error from %s: %v", peer(), text);
    co_return Error(text);
  }

  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  std::string alpn = proto != nullptr ? std::string(reinterpret_cast<const char*>(proto), protoLen) : std::string();
  co_return TlsConnection{std::move(stream), std::move(alpn)};
}

}  // namespace velanx::platform::net
