// Server side of TLS on an accepted TCP connection, with the certificate chosen per handshake.
//
// For each connection the acceptor reads the client's first bytes itself. A plain HTTP request
// gets a fixed 400 reply and the connection is closed. Otherwise it waits for the whole
// ClientHello, asks the CertificateProvider for a certificate (suspending only this connection),
// and then runs the TLS handshake over the bytes already read. A refused handshake ends with the
// alert internal_error. Every failure is written to the logger as one line,
//   http: TLS handshake error from <ip:port>: <text>
// and the connection is closed; the caller sees only the successes.
//
// ALPN: the first protocol of the acceptor's list that the client also offers; none when there
// is no overlap (the handshake goes on without ALPN). TLS 1.2 and 1.3 only; TLS 1.2 with ECDHE and
// AEAD suites only (AES-GCM, ChaCha20-Poly1305), in the server's order. Groups are OpenSSL's
// defaults.
//
// Lifetime and threads: the acceptor is shared by all worker threads and must outlive every
// connection it is handling. Each connection runs on its socket's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/certificate_provider.h"
#include "platform/net/tls_stream.h"

namespace velanx::platform::net {

struct TlsAcceptorSettings {
  // Application protocols, in the server's order of preference.
  std::vector<std::string> alpn{"h2", "http/1.1", "acme-tls/1"};
  // The client's part of the handshake, from the accept (the ClientHello's reading included) to
  // its end; the wait for the certificate provider is bounded by the provider itself and does not
  // count. When it runs out the connection is closed and the log line's text is "i/o timeout".
  // Zero: no limit. (A plain HTTP request's 400 reply and linger have bounds of their own.)
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

// A connection whose handshake has completed.
struct TlsConnection {
  TlsStream stream;
  std::string alpn;  // the negotiated protocol; empty when none
};

// Gets each successful connection, on the connection's executor. It owns the connection from
// then on and should return soon (start a coroutine for the session).
using HandshakeDone = std::function<void(TlsConnection)>;

class TlsAcceptor {
 public:
  TlsAcceptor(CertificateProvider& provider, log::Logger& logger, const TlsAcceptorSettings& settings = {});
  ~TlsAcceptor();
  TlsAcceptor(const TlsAcceptor&) = delete;
  TlsAcceptor& operator=(const TlsAcceptor&) = delete;

  // Starts the handshake on the socket's executor and returns at once; done is called only on
  // success. remote is the client's address, for the log.
  void Accept(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint remote, HandshakeDone done);

  // The same as a coroutine: the connection, or the error text that was logged.
  boost::asio::awaitable<Result<TlsConnection>> Handshake(boost::asio::ip::tcp::socket socket,
                                                          boost::asio::ip::tcp::endpoint remote);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velanx::platform::net
