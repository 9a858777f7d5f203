// The real engine's fronts on ports 80 and 443 in private namespaces: what it binds, and what
// happens when another program holds either port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "testing/process.h"

namespace {

using velanx::testing::RunInNamespace;

// Started with VELANX_HOLD_TCP_PORT set, this program only listens on that TCP port (every IPv4
// address), like an unrelated web server.
const int kHolder = [] {
  const char* port = std::getenv("VELANX_HOLD_TCP_PORT");
  if (port == nullptr) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
  for (;;) ::pause();
}();

std::string Self() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

const std::string kHelpers = R"sh(
mkdir -p /opt/t
wait_check() {
  for i in $(seq 1 300); do [ "$($VELANX msg check 2>/dev/null)" = kcehc ] && return 0; sleep 0.01; done
  return 1
}
wait_port() {  # until something listens on TCP port $1, at most 3 s
  for i in $(seq 1 300); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.01; done
  return 1
}
)sh";

std::string StripPrefixes(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )", std::regex::multiline);
  return std::regex_replace(log, prefix, "");
}

TEST(FrontE2eTest, BindsBothPortsOnEveryAddressAfterTheControlPort) {
  const auto r = RunInNamespace(kHelpers + R"sh(
$VELANX serve > /opt/t/out 2>&1 &
wait_check || echo "no control"
wait_port 443 || echo "no 443"
wait_port 80 || echo "no 80"
ss -Hltn | awk '{print $4}' | sort
curl -sS http://127.0.0.1:443/
curl -sS -o /dev/null -w '%{http_code} %{redirect_url}\n' -H 'Host: shop.example' 'http://[::1]:80/a?b=1'
cat /opt/t/out
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_NE(out.find("*:443\n*:80\n"), std::string::npos) << out;  // dual-stack, every address
  EXPECT_NE(out.find("Client sent an HTTP request to an HTTPS server.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("307 https://shop.example/a?b=1\n"), std::string::npos) << out;
  // The control port comes first; the readiness probe's own "New UDP message" line may fall
  // between the two.
  const size_t udp = out.find("Started UDP server\n");
  const size_t redirect = out.find("Redirecting http to https\n");
  ASSERT_NE(udp, std::string::npos) << out;
  ASSERT_NE(redirect, std::string::npos) << out;
  EXPECT_LT(udp, redirect) << out;
  EXPECT_EQ(out.find("no "), std::string::npos) << out;
}

TEST(FrontE2eTest, HeldHttpsPortEndsServeWithStatus0AfterTheStartUpLines) {
  const auto r = RunInNamespace(kHelpers + "VELANX_HOLD_TCP_PORT=443 " + Self() + R"sh( &
wait_port 443
$VELANX serve > /opt/t/out 2>&1
echo "status=$?"
cat /opt/t/out
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_TRUE(
      out.starts_with("status=0\nLogging to stdout\nLoaded mappings from: /opt/velanx/data/forward_targets.txt\n"
                      "Started UDP server\n"))
      << out;
  EXPECT_EQ(out.find("Recieved"), std::string::npos) << out;
}

TEST(FrontE2eTest, HeldHttpPortIsLoggedAndTheRestCarriesOn) {
  const auto r = RunInNamespace(kHelpers + "VELANX_HOLD_TCP_PORT=80 " + Self() + R"sh( &
wait_port 80
$VELANX serve > /opt/t/out 2>&1 &
wait_check || echo "no control"
wait_port 443 || echo "no 443"
curl -sS http://127.0.0.1:443/
$VELANX add a.example 8080; $VELANX list
cat /opt/t/out
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_NE(out.find("Redirecting http to https\nlisten tcp :80: bind: address already in use\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Client sent an HTTP request to an HTTPS server.\na.example 8080\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("no "), std::string::npos) << out;
}

// A client that opens a connection to 443 and sends nothing has 10 s from the accept (which
// waits about a second for a first byte) before the engine closes it, with one log line. Every
// accepted connection of both fronts carries TCP keep-alive (60 s idle, then probes).
TEST(FrontE2eTest, SilentHttpsClientIsClosedAfterTheHandshakeTimeOutAndConnectionsKeepAlive) {
  const auto r = RunInNamespace(kHelpers + R"sh(
$VELANX serve > /opt/t/out 2>&1 &
wait_check || echo "FAILED: no control"
wait_port 443 || echo "FAILED: no 443"
wait_port 80 || echo "FAILED: no 80"
start=$(date +%s%N)
exec 3<>/dev/tcp/127.0.0.1/443
exec 4<>/dev/tcp/127.0.0.1/80
(timeout 30 cat <&3 > /dev/null; echo "closed_ms=$(( ($(date +%s%N) - start) / 1000000 ))" > /opt/t/closed) &
closer=$!
# Both are accepted within a few seconds; the server's side of each shows its keep-alive timer.
for i in $(seq 1 500); do
  [ $(ss -Htno state established '( sport = :443 or sport = :80 )' | grep -c 'timer:(keepalive') = 2 ] && break
  sleep 0.01
done
ss -Htno state established '( sport = :443 or sport = :80 )' | grep -o 'timer:(keepalive,[0-9.]*[a-z]*,0)' |
  sed 's/[0-9.]*[a-z]*,0)$/N)/' | sort | uniq -c | sed 's/^ */keepalive timers: /'
ss -Htno state established '( sport = :443 or sport = :80 )' | grep -o 'timer:(keepalive,[0-9]*sec' |
  sed 's/.*,//; s/sec//' | while read s; do [ "$s" -le 60 ] && [ "$s" -gt 45 ] || echo "FAILED: idle $s"; done
wait $closer
cat /opt/t/closed
cat /opt/t/out
)sh",
                                std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_NE(out.find("keepalive timers: 2 timer:(keepalive,N)\n"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("closed_ms=([0-9]+)\n"))) << out;
  const int closed = std::stoi(m[1]);
  EXPECT_GE(closed, 9000) << out;
  EXPECT_LE(closed, 12500) << out;
  EXPECT_TRUE(
      std::regex_search(out, std::regex("http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: i/o timeout\n")))
      << out;
  EXPECT_EQ(out.find("FAILED:"), std::string::npos) << out;
}

}  // namespace
