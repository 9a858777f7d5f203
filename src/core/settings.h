// The engine's fixed settings. velanx has no configuration file and reads no environment: every
// path and port is one of these constants. Components take them as parameters so that tests can
// run them on temporary directories and ephemeral ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velanx::core {

inline constexpr std::string_view kAppDir = "/opt/velanx";
inline constexpr std::string_view kMappingsFileName = "forward_targets.txt";
inline constexpr std::string_view kLogFileRelative = "logs/velanx.log";
inline constexpr std::string_view kCertsDirName = "certs";
inline constexpr uint16_t kControlPort = 40608;
inline constexpr uint16_t kHttpsPort = 443;
inline constexpr uint16_t kHttpPort = 80;
// The ACME CA that certificates come from.
inline constexpr std::string_view kAcmeDirectoryUrl = "https://acme-v02.api.letsencrypt.org/directory";

inline constexpr std::string_view kVersion = "0.2.0";

// How long a client may take, phase by phase, before its connection is closed. The engine faces
// the internet directly: without these, connections that went silent (or a client that vanished
// without closing) would hold their descriptors and buffers for the life of the process.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};      // accept to the handshake's end
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};    // the whole request head
inline constexpr std::chrono::seconds kKeepAliveIdleTimeout{75};  // between requests / no open stream
inline constexpr std::chrono::seconds kBodyIdleTimeout{60};       // no byte of a request body
inline constexpr std::chrono::seconds kWriteIdleTimeout{60};      // no progress writing a reply
// TCP keep-alive on every accepted connection, so that a client gone without a word (powered
// off, its NAT state dropped) is noticed even where no time-out applies (relays, event streams).
inline constexpr std::chrono::seconds kClientKeepAliveIdle{60};
inline constexpr std::chrono::seconds kClientKeepAliveInterval{15};
inline constexpr int kClientKeepAliveProbes = 4;

}  // namespace velanx::core
