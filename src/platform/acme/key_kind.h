// The two kinds of certificate key that the certificate manager obtains and serves.
#pragma once

#include <string_view>

namespace velanx::platform::acme {

// ECDSA: key on curve P-256. RSA: 2048-bit key.
enum class KeyKind { kECDSA, kRSA };

// "ecdsa" or "rsa".
std::string_view KeyKindName(KeyKind kind);

}  // namespace velanx::platform::acme
