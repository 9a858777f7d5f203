// The cluster file: whether this node shares its mappings, certificates and issuance with other
// nodes through an etcd cluster, and how it reaches that cluster. `velanx cluster join` writes it
// into the data directory and `velanx cluster leave` removes it; the engine reads it once at start.
// Without the file the engine is a single node, exactly as before.
//
// Keys in etcd, all under kClusterPrefix:
//   mappings             the whole target table, in the mappings file's own form and order
//   certs/<cache entry>  the certificate cache's entries ("<name>+ecdsa.pem", "acme_account.key")
//   locks/<cache entry>  the lease-backed lock of the node that orders that certificate
//   challenges/<name>    the TLS-ALPN-01 validation certificate while a challenge is open
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/etcd/etcd_client.h"

namespace velanx::core {

inline constexpr std::string_view kClusterFileName = "cluster.conf";
inline constexpr std::string_view kClusterPrefix = "/velanx/";

struct ClusterConfig {
  std::vector<std::string> endpoints;  // etcd client URLs
  std::string ca_file;                 // trust root of the members' certificates
  std::string cert_file, key_file;     // this node's client certificate and key
};

// nullopt when there is no file; an error when it exists but cannot be read or is malformed.
Result<std::optional<ClusterConfig>> LoadClusterConfig(const std::string& path);
Status WriteClusterConfig(const std::string& path, const ClusterConfig& config);

// The etcd client's settings for this cluster (the client's defaults for the rest).
platform::etcd::ClientSettings ClientSettingsFor(const ClusterConfig& config);

}  // namespace velanx::core
