// The certificate manager's store and issuance coordinator for nodes that share an etcd cluster.
//
// Keys, under the prefix given (the cluster's):
//   certs/<entry>      an entry of the certificate cache (a certificate, the account key), as in
//                      the cache's files;
//   locks/<entry>      held by the node that orders that certificate: put with a lease of
//                      lock_ttl only when absent, kept alive every keep_alive while ordering,
//                      revoked when done; a node that dies holds it for lock_ttl at most;
//   challenges/<name>  the PEM of an open TLS-ALPN-01 validation certificate, with a lease of
//                      validation_ttl, so that one left behind by a dead node goes by itself.
// The store's reads answer from etcd only; writes go to etcd and then to this node's cache
// directory, which the manager's handshakes read. Nothing read from or written to etcd is logged.
//
// Threads: any, but FindValidation and the locks' keep-alive run on the caller's executor, which
// must be single-threaded (the manager's thread).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/acme/cert_store.h"
#include "platform/acme/dir_cache.h"
#include "platform/acme/issuance_coordinator.h"

namespace velanx::platform::etcd {
class Client;
}

namespace velanx::platform::acme {

struct ClusterCertSettings {
  std::shared_ptr<etcd::Client> client;
  std::string prefix = "/velanx/";
  std::string cache_dir;  // this node's certificate cache
  std::chrono::seconds lock_ttl{30};
  std::chrono::seconds keep_alive{10};
  std::chrono::seconds validation_ttl{600};
  std::chrono::milliseconds lock_poll{500};  // how often a waiting node looks at a held lock
  std::string node;                          // the lock's value, for operators; empty: host name and pid
};

class ClusterCertStore final : public CertStore {
 public:
  explicit ClusterCertStore(ClusterCertSettings settings);

  boost::asio::awaitable<Result<std::optional<std::string>>> GetEntry(std::string key) override;
  boost::asio::awaitable<Status> PutEntry(std::string key, std::string data) override;
  boost::asio::awaitable<Status> DeleteEntry(std::string key) override;
  boost::asio::awaitable<Result<std::string>> AddEntry(std::string key, std::string data) override;

 private:
  ClusterCertSettings settings_;
  DirCache local_;
};

class ClusterIssuance final : public IssuanceCoordinator {
 public:
  explicit ClusterIssuance(ClusterCertSettings settings);

  boost::asio::awaitable<Result<std::unique_ptr<IssuanceLock>>> TryLock(std::string entry) override;
  boost::asio::awaitable<Status> WaitUnlocked(std::string entry,
                                              std::chrono::steady_clock::time_point deadline) override;
  boost::asio::awaitable<Status> PublishValidation(std::string name, std::string pem) override;
  boost::asio::awaitable<Status> WithdrawValidation(std::string name, std::string pem) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> FindValidation(
      std::string name, std::chrono::steady_clock::time_point deadline) override;

 private:
  ClusterCertSettings settings_;
};

}  // namespace velanx::platform::acme
