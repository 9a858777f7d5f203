// Where the certificate manager keeps whole entries (certificates, the account key) by name, as
// the manager's own thread sees them: one node's directory (DirCache), or a store shared by the
// nodes of a cluster. Entry names follow DirCache's rules.
//
// Each call runs on the calling coroutine's executor. Implementations are thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace velanx::platform::acme {

class CertStore {
 public:
  virtual ~CertStore() = default;

  // The entry's bytes as every user of the store sees them now; nullopt when there is none.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> GetEntry(std::string key) = 0;
  virtual boost::asio::awaitable<Status> PutEntry(std::string key, std::string data) = 0;
  // Removing an absent entry is not an error.
  virtual boost::asio::awaitable<Status> DeleteEntry(std::string key) = 0;
  // Stores data only when there is no entry yet; returns the entry as it is afterwards (data, or
  // what was there), so that users racing to create an entry all end up with the same one.
  virtual boost::asio::awaitable<Result<std::string>> AddEntry(std::string key, std::string data) = 0;
};

}  // namespace velanx::platform::acme
