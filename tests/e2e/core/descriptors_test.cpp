// The real engine's descriptors: it raises its soft limit to the hard one, so that a service
// manager's 1024 does not cap its connections; and when the limit is reached all the same, it
// turns new clients away, logs that once, keeps its own files working and serves again as soon
// as descriptors are freed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "testing/hello_backend.h"
#include "testing/process.h"

namespace {

using velanx::testing::RunInNamespace;

// With VELANX_TEST_BACKEND_PORT set, this program is the local service behind the engine.
const int kBackend = velanx::testing::ServeHelloIfAsked();

// Started with VELANX_IDLE_TLS=<count>, this program opens that many TLS connections to
// 127.0.0.1:443 for shop.example, one after the other, and completes each handshake; it prints
// "ready <completed> refused <failed>" and then holds the completed ones, idle, until it is killed.
const int kIdleClients = [] {
  const char* count = std::getenv("VELANX_IDLE_TLS");
  if (count == nullptr) return 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  int completed = 0, failed = 0;
  std::vector<SSL*> held;
  for (int i = 0; i < std::atoi(count); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};  // a connection the engine neither takes nor sheds must not stall the run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL* ssl = nullptr;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "shop.example");
      if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
      }
    }
    ERR_clear_error();
    if (ssl != nullptr) {
      held.push_back(ssl);
      ++completed;
    } else {
      if (fd >= 0) ::close(fd);
      ++failed;
    }
  }
  std::printf("ready %d refused %d\n", completed, failed);
  std::fflush(stdout);
  for (;;) ::pause();
}();

std::string Self() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// A CA and a certificate for shop.example in the engine's cache, shop.example mapped to a local
// service on 8080, and helpers.
const std::string kWorld = R"sh(
set -e
mkdir -p /opt/t /opt/velanx/certs /opt/velanx/data; cd /opt/t
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ec ca.key; ec leaf.key
openssl req -x509 -new -key ca.key -subj '/CN=velanx test CA' -days 30 -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
openssl req -x509 -new -key leaf.key -CA ca.pem -CAkey ca.key -subj /CN=shop.example -days 30 \
  -addext basicConstraints=critical,CA:FALSE -addext subjectAltName=DNS:shop.example -out leaf.pem
cat leaf.key leaf.pem ca.pem > /opt/velanx/certs/shop.example+ecdsa.pem
chmod 600 /opt/velanx/certs/shop.example+ecdsa.pem
printf 'shop.example 8080' > /opt/velanx/data/forward_targets.txt
set +e
wait_check() {
  for i in $(seq 1 300); do [ "$($VELANX msg check 2>/dev/null)" = kcehc ] && return 0; sleep 0.01; done
  return 1
}
wait_port() {
  for i in $(seq 1 300); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.01; done
  return 1
}
wait_ready() {  # until the idle clients have printed their count, at most 60 s
  for i in $(seq 1 600); do grep -q '^ready' /opt/t/idle.out 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
request() {  # a legitimate HTTPS request: the body, or the failure
  curl -sS --max-time 5 --cacert /opt/t/ca.pem --resolve shop.example:443:127.0.0.1 https://shop.example/ 2>&1
}
engine_fds() { ls /proc/$engine/fd | wc -l; }
)sh";

TEST(DescriptorsE2eTest, UnderAServiceManagersSoftLimitTheEngineHoldsMoreThan1024IdleConnections) {
  const auto r = RunInNamespace(kWorld + "VELANX_TEST_BACKEND_PORT=8080 " + Self() + R"sh( &
prlimit --nofile=1024:8192 $VELANX serve > /opt/t/out 2>&1 &
engine=$!
wait_check || echo "FAILED: no engine"
wait_port 443 || echo "FAILED: no 443"
echo "soft limit: $(awk '/^Max open files/ {print $4}' /proc/$engine/limits)"
ulimit -n 8192
VELANX_IDLE_TLS=1100 )sh" + Self() + R"sh( > /opt/t/idle.out &
wait_ready || echo "FAILED: idle clients not ready"
cat /opt/t/idle.out
echo "engine descriptors above 1100: $([ $(engine_fds) -gt 1100 ] && echo yes || echo no)"
echo "request: $(request)"
echo "== log"; cat /opt/t/out
)sh",
                                std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("soft limit: 8192\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ready 1100 refused 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("engine descriptors above 1100: yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("request: hello from the backend\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Accept error"), std::string::npos) << out;
  EXPECT_EQ(out.find("limit on open files"), std::string::npos) << out;  // raising it is silent
  EXPECT_EQ(out.find("FAILED:"), std::string::npos) << out;
}

TEST(DescriptorsE2eTest, AtTheLimitNewClientsAreShedOnceLoggedFilesStillWorkAndServiceResumes) {
  const auto r = RunInNamespace(kWorld + "VELANX_TEST_BACKEND_PORT=8080 " + Self() + R"sh( &
prlimit --nofile=256:256 $VELANX serve > /opt/t/out 2>&1 &
engine=$!
wait_check || echo "FAILED: no engine"
wait_port 443 || echo "FAILED: no 443"
echo "before: $(request)"
base=$(engine_fds)
VELANX_IDLE_TLS=400 )sh" + Self() + R"sh( > /opt/t/idle.out &
idle=$!
wait_ready || echo "FAILED: idle clients not ready"
cat /opt/t/idle.out
echo "while full: $(request)"
$VELANX add other.example 9090
for i in $(seq 1 300); do grep -q 'other.example 9090' /opt/velanx/data/forward_targets.txt && break; sleep 0.01; done
echo "mappings: $(tr '\n' ' ' < /opt/velanx/data/forward_targets.txt)"
kill $idle; wait $idle 2>/dev/null
# Once the engine has closed their connections, the next client is served at once.
for i in $(seq 1 500); do [ $(engine_fds) -le $((base + 5)) ] && break; sleep 0.01; done
echo "after: $(curl -sS -w ' in %{time_total}' --max-time 5 --cacert /opt/t/ca.pem \
  --resolve shop.example:443:127.0.0.1 https://shop.example/ 2>&1)"
echo "== log"; cat /opt/t/out
)sh",
                                std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("before: hello from the backend\n"), std::string::npos) << out;
  // Some connections were taken until the reserve was reached; the rest were turned away.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("ready ([0-9]+) refused ([0-9]+)\n"))) << out;
  EXPECT_GT(std::stoi(m[1]), 20) << out;
  EXPECT_GT(std::stoi(m[2]), 100) << out;
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 400) << out;
  EXPECT_EQ(out.find("while full: hello"), std::string::npos) << out;
  // The mappings file was written while clients had every other descriptor.
  EXPECT_NE(out.find("mappings: shop.example 8080 other.example 9090\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not write"), std::string::npos) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("after: hello from the backend in ([0-9.]+)\n"))) << out;
  EXPECT_LT(std::stod(m[1]), 1.5) << out;  // a freed descriptor does not wait for a long pause
  // Hundreds of clients turned away, and only a line or two for it: one per burst.
  const std::regex acceptLine(
      "http: Accept error: accept tcp \\[::\\]:443: too few free descriptors \\(limit 256\\): "
      "connection shed; retrying in 5ms\n");
  const auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), acceptLine), std::sregex_iterator());
  EXPECT_GE(lines, 1) << out;
  EXPECT_LE(lines, 3) << out;
  size_t all = 0;
  for (size_t at = out.find("Accept error"); at != std::string::npos; at = out.find("Accept error", at + 1)) ++all;
  EXPECT_EQ(all, static_cast<size_t>(lines)) << out;
  EXPECT_EQ(out.find("FAILED:"), std::string::npos) << out;
}

}  // namespace
