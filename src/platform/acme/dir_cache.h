// A directory of small files, each read and written whole: the certificate manager's cache.
//
// Keys are file names: they must be non-empty and hold no '/' and no leading '.'. The directory
// is created with mode 0700 (parents as needed) when the first entry is stored. Put writes the
// bytes under a temporary name, syncs them, and renames that over the entry, with mode 0600, so a
// reader sees either the old bytes or the new ones. Thread-safe: it keeps no state but the path.
// As a CertStore it answers at once, on the caller's thread, with the same calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/acme/cert_store.h"
#include "platform/base/result.h"

namespace velanx::platform::acme {

// Whether key may name an entry: non-empty, no '/', no NUL, no leading '.'.
bool ValidCacheKey(std::string_view key);

class DirCache final : public CertStore {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  // The entry's bytes; nullopt when there is none. Reading failures other than absence are errors.
  Result<std::optional<std::string>> Get(std::string_view key) const;
  Status Put(std::string_view key, std::string_view data) const;
  // Removing an absent entry is not an error.
  Status Delete(std::string_view key) const;

  boost::asio::awaitable<Result<std::optional<std::string>>> GetEntry(std::string key) override;
  boost::asio::awaitable<Status> PutEntry(std::string key, std::string data) override;
  boost::asio::awaitable<Status> DeleteEntry(std::string key) override;
  boost::asio::awaitable<Result<std::string>> AddEntry(std::string key, std::string data) override;

 private:
  std::string dir_;
};

}  // namespace velanx::platform::acme
