// Certificate signing requests for new certificates, and the chain a CA sends back.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/key_kind.h"
#include "platform/base/result.h"
#include "platform/net/certified_key.h"

namespace velanx::platform::acme {

// A DER certificate signing request for the one DNS name (in the subjectAltName, and as the
// common name), signed with SHA-256 by the key.
Result<std::string> MakeCSR(EVP_PKEY* key, std::string_view name);

// The certificates of a PEM chain ("application/pem-certificate-chain"), in order. Fails when
// there is none or any of them is damaged; at most 10 are taken.
Result<std::vector<net::X509Ptr>> ParseCertificateChain(std::string_view pem);

}  // namespace velanx::platform::acme
