// What the certificate manager agrees on with the other nodes of a cluster serving the same
// names: who orders a certificate, and which validation certificates are open, so that the CA's
// TLS-ALPN-01 validation may reach any node. Null in the manager's settings on a single node.
//
// Each call runs on the calling coroutine's executor; implementations are thread-safe. An error
// means the cluster could not be asked; the manager then orders nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace velanx::platform::acme {

// A held issuance lock; it lapses by itself when its holder dies. Release it on the executor it
// was taken on.
class IssuanceLock {
 public:
  virtual ~IssuanceLock() = default;
  virtual boost::asio::awaitable<void> Release() = 0;
};

class IssuanceCoordinator {
 public:
  virtual ~IssuanceCoordinator() = default;

  // The lock of one cache entry, taken; null when another node holds it.
  virtual boost::asio::awaitable<Result<std::unique_ptr<IssuanceLock>>> TryLock(std::string entry) = 0;
  // Returns once the entry's lock is free (released, or its holder's lease ran out), or at the
  // deadline (not an error: the caller looks again either way).
  virtual boost::asio::awaitable<Status> WaitUnlocked(std::string entry,
                                                      std::chrono::steady_clock::time_point deadline) = 0;

  // Validation certificates in PEM form (key, then certificate), by name in lookup form.
  virtual boost::asio::awaitable<Status> PublishValidation(std::string name, std::string pem) = 0;
  // Withdraws the one published with this PEM only: a later publication for the name stays.
  virtual boost::asio::awaitable<Status> WithdrawValidation(std::string name, std::string pem) = 0;
  // The published one; nullopt when there is none. Gives up (an error) at the deadline.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> FindValidation(
      std::string name, std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace velanx::platform::acme
