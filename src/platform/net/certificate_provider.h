// Where the TLS acceptor gets the certificate for one handshake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/base/result.h"
#include "platform/net/certified_key.h"
#include "platform/net/client_hello.h"

namespace velanx::platform::net {

class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;

  // Called once per handshake, after the whole ClientHello has arrived and before the TLS stack
  // sees it, on the connection's executor. It may suspend for as long as it needs (obtaining a
  // certificate can take minutes); other connections on the same thread go on meanwhile. An
  // error refuses the handshake: the client gets the alert internal_error and the error's text
  // goes to the log. Must be callable from several threads at once.
  virtual boost::asio::awaitable<Result<CertifiedKeyPtr>> GetCertificate(ClientHello hello) = 0;
};

}  // namespace velanx::platform::net
