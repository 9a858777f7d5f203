// Certificates for TLS tests, made with the openssl command at test start: a CA, an ECDSA P-256
// and an RSA 2048 leaf signed by it for the given names, and a self-signed ECDSA certificate of
// the kind used for ACME TLS-ALPN-01 validations. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::testing {

struct TestPki {
  std::string ca_file;         // the CA certificate, to verify against
  std::string ecdsa_pem;       // private key, leaf, CA: the form CertifiedKey::FromPEM reads
  std::string rsa_pem;         // the same with an RSA key
  std::string validation_pem;  // private key and self-signed certificate, CN "acme validation"
};

// Names go into the leaves' subjectAltName. Fails the current test when openssl fails.
inline TestPki MakeTestPki(const TempDir& dir, const std::vector<std::string>& names) {
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
  const std::string script =
      "set -e\ncd '" + dir.path() +
      "'\n"
      "ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n"
      "ec ca.key\n"
      "openssl req -x509 -new -key ca.key -subj '/CN=velanx test CA' -days 30 -out ca.pem "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
      "ec ecdsa.key\n"
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null\n"
      "for k in ecdsa rsa; do\n"
      "  openssl req -x509 -new -key $k.key -CA ca.pem -CAkey ca.key -subj \"/CN=$k leaf\" -days 30 "
      "-addext basicConstraints=critical,CA:FALSE -addext '" +
      san +
      "' -out $k.crt\n"
      "  cat $k.key $k.crt ca.pem > $k.pem\n"
      "done\n"
      "ec validation.key\n"
      "openssl req -x509 -new -key validation.key -subj '/CN=acme validation' -days 30 -addext '" +
      san +
      "' -out validation.crt\n"
      "cat validation.key validation.crt > validation.pem\n";
  const ProcessResult r = Run({"bash", "-c", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return TestPki{dir / "ca.pem", ReadFile(dir / "ecdsa.pem"), ReadFile(dir / "rsa.pem"),
                 ReadFile(dir / "validation.pem")};
}

}  // namespace velanx::testing
