// The engine's fixed settings. velanx has no configuration file and reads no environment: every
// path and port is one of these constants. Components take them as parameters so that tests can
// run them on temporary directories and ephemeral ports.
#pragma once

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

inline constexpr std::string_view kVersion = "0.2.0";

}  // namespace velanx::core
