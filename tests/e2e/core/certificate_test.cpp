// The real binary obtains its certificates from the ACME CA it was built for. Its directory URL is
// fixed, so the scenario builds a small world in which that name leads to a local pebble: the CA
// runs in a network namespace of its own behind a veth pair, the engine's namespace resolves the
// production host name to it through /etc/hosts and trusts its API through the system bundle.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "testing/hello_backend.h"
#include "testing/process.h"

namespace {

using velanx::testing::RunInNamespace;

// With VELANX_TEST_BACKEND_PORT set, this program is the local service behind the engine.
const int kBackend = velanx::testing::ServeHelloIfAsked();

std::string Self() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The CA's world. The engine's namespace is 10.77.0.1 on the veth pair, the CA's 10.77.0.2; the
// CA's DNS (pebble-challtestsrv) sends every name to the engine. pebble serves its directory at
// /dir on port 14000, so a static copy of it answers the production URL on port 443: every other
// URL the client uses comes from that directory.
const std::string kWorld = R"sh(
set -e
W=/opt/ca; mkdir -p $W; cd $W
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out api-ca.key 2>/dev/null
openssl req -x509 -new -key api-ca.key -subj '/CN=test ACME API CA' -days 2 -out api-ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out api.key 2>/dev/null
openssl req -x509 -new -key api.key -CA api-ca.pem -CAkey api-ca.key -subj /CN=acme-v02.api.letsencrypt.org \
  -days 2 -addext 'subjectAltName=DNS:acme-v02.api.letsencrypt.org' -out api.pem
mkdir -p /run/netns; mount -t tmpfs tmpfs /run/netns
ip netns add ca
ip link add v0 type veth peer name v1 netns ca
ip addr add 10.77.0.1/24 dev v0; ip link set v0 up
ip netns exec ca sh -c 'ip link set lo up; ip addr add 10.77.0.2/24 dev v1; ip link set v1 up'
cat > pebble.json <<J
{"pebble": {"listenAddress": "10.77.0.2:14000", "managementListenAddress": "10.77.0.2:15000",
 "certificate": "$W/api.pem", "privateKey": "$W/api.key", "httpPort": 5002, "tlsPort": 443,
 "ocspResponderURL": "", "externalAccountBindingRequired": false}}
J
ip netns exec ca pebble-challtestsrv -dns01 127.0.0.1:8053 -management 127.0.0.1:8055 -defaultIPv4 10.77.0.1 \
  -defaultIPv6 "" -http01 "" -https01 "" -tlsalpn01 "" > chall.log 2>&1 &
for i in $(seq 200); do ip netns exec ca ss -Hlun 'sport = :8053' | grep -q . && break; sleep 0.05; done
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
  ip netns exec ca pebble -config pebble.json -dnsserver 127.0.0.1:8053 > pebble.log 2>&1 &
echo "10.77.0.2 acme-v02.api.letsencrypt.org" > hosts; cat /etc/hosts >> hosts; mount --bind hosts /etc/hosts
cat /etc/ssl/certs/ca-certificates.crt api-ca.pem > bundle.pem; mount --bind bundle.pem /etc/ssl/certs/ca-certificates.crt
for i in $(seq 200); do curl -sf https://acme-v02.api.letsencrypt.org:14000/dir > dir.json && break; sleep 0.05; done
mkdir -p www; cp dir.json www/directory
(cd www && exec ip netns exec ca openssl s_server -quiet -accept 10.77.0.2:443 -cert $W/api.pem -key $W/api.key -WWW) \
  > sserver.log 2>&1 &
for i in $(seq 200); do curl -sf -o /dev/null https://acme-v02.api.letsencrypt.org/directory && break; sleep 0.05; done
curl -sSf https://acme-v02.api.letsencrypt.org:15000/roots/0 > root.pem
set +e
mkdir -p /opt/t
wait_check() {
  for i in $(seq 300); do [ "$($VELANX msg check 2>/dev/null)" = kcehc ] && return 0; sleep 0.01; done
  return 1
}
)sh";

TEST(CertificateE2eTest, FirstRequestsObtainEcdsaAndRsaCertificatesFromTheCaAndTheNextEngineReusesThem) {
  const auto r = RunInNamespace(kWorld + "VELANX_TEST_BACKEND_PORT=8080 " + Self() + R"sh( &
$VELANX serve > /opt/t/first.out 2>&1 &
wait_check || echo "no engine"
$VELANX add shop.example 8080
echo "ecdsa: $(curl -sS --cacert $W/root.pem --resolve shop.example:443:127.0.0.1 https://shop.example/)"
# An RSA-only client: TLS 1.2 with RSA key exchange signatures only.
echo | openssl s_client -connect 127.0.0.1:443 -servername shop.example -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 \
  -CAfile $W/root.pem -verify_return_error -verify_hostname shop.example 2>/dev/null > /opt/t/rsa.out
echo "rsa status $?"
grep -o 'Server public key is [0-9]* bit' /opt/t/rsa.out
grep -o 'Verify return code: [0-9]*' /opt/t/rsa.out
ls /opt/velanx/certs
# A second engine takes over and serves both kinds from the cache, without a new order.
$VELANX serve > /opt/t/second.out 2>&1 &
sleep 0.3; wait_check || echo "no second engine"
echo "again: $(curl -sS --cacert $W/root.pem --resolve shop.example:443:127.0.0.1 https://shop.example/)"
echo | openssl s_client -connect 127.0.0.1:443 -servername shop.example -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 \
  -CAfile $W/root.pem -verify_return_error 2>/dev/null | grep -o 'Verify return code: [0-9]*' | sed 's/^/again /'
echo "orders: $(grep -c 'POST /order-plz' $W/pebble.log)"
echo "accounts: $(grep -c 'POST /sign-me-up' $W/pebble.log)"
echo "== first"; cat /opt/t/first.out
echo "== second"; cat /opt/t/second.out
)sh",
                                std::chrono::seconds(90));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("ecdsa: hello from the backend\n"), std::string::npos) << out << r.err;
  EXPECT_NE(out.find("rsa status 0\nServer public key is 2048 bit\nVerify return code: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("acme_account.key\nshop.example+ecdsa.pem\nshop.example+rsa.pem\n"), std::string::npos) << out;
  EXPECT_NE(out.find("again: hello from the backend\nagain Verify return code: 0\n"), std::string::npos) << out;
  // One order per kind, and the second engine asked the CA for nothing: pebble logs each
  // newAccount (the second engine only would look its account up when it had to order).
  EXPECT_NE(out.find("orders: 2\naccounts: 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("no "), std::string::npos) << out;
  EXPECT_EQ(out.find("TLS handshake error"), std::string::npos) << out;
  // The first engine's log tells that each kind was obtained, and the second's that none was.
  const std::string first = out.substr(out.find("== first"), out.find("== second") - out.find("== first"));
  const std::string second = out.substr(out.find("== second"));
  for (const char* kind : {"ecdsa", "rsa"}) {
    const std::regex line(std::string("acme: obtained the ") + kind +
                          " certificate for shop\\.example in [0-9.]+(ns|µs|ms|s); it expires \\d{4}-\\d\\d-\\d\\d "
                          "\\d\\d:\\d\\d:\\d\\d UTC\n");
    EXPECT_TRUE(std::regex_search(first, line)) << kind << "\n" << first;
  }
  EXPECT_EQ(second.find("acme: obtained"), std::string::npos) << second;
}

}  // namespace
