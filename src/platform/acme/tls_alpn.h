// The certificate that answers an ACME TLS-ALPN-01 validation (RFC 8737).
#pragma once

#include <chrono>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/certified_key.h"

namespace velanx::platform::acme {

// The acmeIdentifier extension.
inline constexpr const char* kAcmeIdentifierOID = "1.3.6.1.5.5.7.1.31";

// A self-signed certificate with a fresh P-256 key, exactly one DNS name (the given one) in its
// subjectAltName and the critical acmeIdentifier extension, whose value is the DER OCTET STRING
// of the SHA-256 of the key authorization. Valid from a day before now for a week. Thread-safe.
Result<net::CertifiedKeyPtr> MakeValidationCertificate(std::string_view name, std::string_view keyAuthorization,
                                                       std::chrono::system_clock::time_point now);

}  // namespace velanx::platform::acme
