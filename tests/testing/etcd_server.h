// A single-member etcd for tests: Debian's etcd in a fresh temporary directory on free loopback
// ports, over plain HTTP or over TLS (optionally requiring client certificates), with the
// certificates made by openssl at start. Ready when Start returns; killed when the object goes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "testing/pebble_ca.h"
#include "testing/temp_dir.h"

namespace velanx::testing {

struct EtcdServerOptions {
  // https on the client port, with a certificate for 127.0.0.1 and localhost; the member also
  // listens on 127.0.0.2, which the certificate does not name.
  bool tls = false;
  bool client_cert_auth = false;  // with tls: clients must present a certificate of the CA
};

class EtcdServer {
 public:
  EtcdServer() = default;
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  ~EtcdServer() { Stop(); }

  // Starts etcd and waits until it answers a read (up to a minute).
  Status Start(EtcdServerOptions options = {});
  void Stop() { process_.Stop(); }

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& Endpoint() const { return endpoint_; }
  uint16_t ClientPort() const { return clientPort_; }

  // With tls: the CA of the member's and the clients' certificates, a client certificate and key
  // it issued, and a client certificate and key from another CA, which the member refuses.
  std::string CaFile() const { return dir_ / "ca.pem"; }
  std::string ClientCertFile() const { return dir_ / "client.crt"; }
  std::string ClientKeyFile() const { return dir_ / "client.key"; }
  std::string StrangerCertFile() const { return dir_ / "stranger.crt"; }
  std::string StrangerKeyFile() const { return dir_ / "stranger.key"; }

  // POSTs a JSON body to the gateway with curl (and the client certificate under TLS): a second,
  // independent way into the store, for what the client under test does not offer (compaction).
  ProcessResult Curl(const std::string& path, const std::string& body) const;

  std::string Log() const { return ReadFile(dir_ / "etcd.log"); }

 private:
  Status makeCertificates();

  TempDir dir_;
  BackgroundProcess process_;
  EtcdServerOptions options_;
  std::string endpoint_;
  uint16_t clientPort_ = 0;
};

}  // namespace velanx::testing
