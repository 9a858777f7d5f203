#include "platform/net/client_hello.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace velanx::platform::net {
namespace {

// --- real ClientHellos, captured from openssl s_client ---------------------------------------

bool readExactly(int fd, std::string& out, size_t n) {
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[4096];
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// The first TLS record that `openssl s_client <args>` sends; empty on failure.
std::string captureClientHello(const std::vector<std::string>& args) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return {};
  }
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  argv.insert(argv.end(), args.begin(), args.end());
  std::thread client([argv] { (void)testing::Run(argv, std::chrono::seconds(20)); });

  std::string record;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) == 1) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      if (readExactly(conn, record, 5)) {
        const size_t body = (static_cast<uint8_t>(record[3]) << 8) | static_cast<uint8_t>(record[4]);
        if (!readExactly(conn, record, 5 + body)) record.clear();
      }
      ::close(conn);
    }
  }
  ::close(listener);
  client.join();
  return record;
}

bool has(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

TEST(ClientHelloCapturedTest, ModernClientOffersSniAlpnAndEcdsa) {
  const std::string bytes = captureClientHello({"-servername", "Shop.Test", "-alpn", "http/1.1,h2"});
  ASSERT_FALSE(bytes.empty());
  const ClientHelloParse p = ParseClientHello(bytes);
  ASSERT_EQ(p.status, HelloStatus::kComplete) << p.error;
  EXPECT_EQ(p.consumed, bytes.size());
  EXPECT_EQ(p.hello.server_name, "Shop.Test");  // as sent; lowering is the caller's business
  EXPECT_EQ(p.hello.alpn, (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(p.hello.legacy_version, kTLS12);
  EXPECT_TRUE(p.hello.OffersTLS13());
  ASSERT_TRUE(p.hello.signature_algorithms);
  EXPECT_TRUE(has(*p.hello.signature_algorithms, kSigEcdsaSecp256r1Sha256));
  ASSERT_TRUE(p.hello.supported_groups);
  EXPECT_TRUE(has(*p.hello.supported_groups, kGroupSecp256r1));
  EXPECT_TRUE(has(p.hello.cipher_suites, 0x1301));  // TLS_AES_128_GCM_SHA256
  EXPECT_TRUE(SupportsECDSA(p.hello));
}

TEST(ClientHelloCapturedTest, Tls12ClientsAreJudgedBySuitesAndSigalgs) {
  struct Case {
    std::vector<std::string> args;
    bool ecdsa;
  } cases[] = {
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs", "RSA+SHA256"}, false},
      // An ECDSA-capable signature list does not help a client without an ECDSA suite.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-curves", "X25519:secp384r1"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      // ECDSA only with suites the server does not enable (CCM, CBC): the RSA certificate.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-CCM"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-servername", "shop.test"});
    const std::string bytes = captureClientHello(args);
    ASSERT_FALSE(bytes.empty());
    const ClientHelloParse p = ParseClientHello(bytes);
    ASSERT_EQ(p.status, HelloStatus::kComplete) << p.error;
    EXPECT_FALSE(p.hello.OffersTLS13());
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(SupportsECDSA(p.hello), c.ecdsa) << what;
  }
}

TEST(ClientHelloCapturedTest, NoServerNameAndNoAlpn) {
  const std::string bytes = captureClientHello({"-noservername"});
  const ClientHelloParse p = ParseClientHello(bytes);
  ASSERT_EQ(p.status, HelloStatus::kComplete) << p.error;
  EXPECT_EQ(p.hello.server_name, "");
  EXPECT_TRUE(p.hello.alpn.empty());
}

// Every cut of a real hello is "need more", and never asks for fewer bytes than it has; the same
// hello cut into two records, at any point, parses to the same result.
TEST(ClientHelloCapturedTest, PrefixesNeedMoreAndAnyRecordSplitParses) {
  const std::string bytes = captureClientHello({"-servername", "shop.test", "-alpn", "h2"});
  ASSERT_GT(bytes.size(), 10u);
  for (size_t n = 0; n < bytes.size(); ++n) {
    const ClientHelloParse p = ParseClientHello(std::string_view(bytes).substr(0, n));
    ASSERT_EQ(p.status, HelloStatus::kNeedMore) << n;
    ASSERT_GT(p.wanted, n);
    ASSERT_LE(p.wanted, bytes.size());
  }
  const std::string body = bytes.substr(5);
  for (size_t cut = 1; cut < body.size(); ++cut) {
    auto record = [&](std::string_view payload) {
      std::string r = bytes.substr(0, 3);
      r += static_cast<char>(payload.size() >> 8);
      r += static_cast<char>(payload.size() & 0xff);
      return r + std::string(payload);
    };
    const std::string split =
        record(std::string_view(body).substr(0, cut)) + record(std::string_view(body).substr(cut));
    const ClientHelloParse p = ParseClientHello(split);
    ASSERT_EQ(p.status, HelloStatus::kComplete) << cut;
    ASSERT_EQ(p.hello.server_name, "shop.test");
    ASSERT_EQ(p.hello.alpn, std::vector<std::string>{"h2"});
    ASSERT_EQ(p.consumed, split.size());
    // The first record alone is not enough.
    ASSERT_EQ(ParseClientHello(split.substr(0, 5 + cut)).status, HelloStatus::kNeedMore);
  }
}

// --- hand-built hellos for the malformed cases -------------------------------------------------

std::string u16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string u24(size_t v) { return std::string(1, static_cast<char>(v >> 16)) + u16(v & 0xffff); }
std::string ext(uint16_t type, const std::string& data) { return u16(type) + u16(data.size()) + data; }
std::string sni(const std::string& name) {
  const std::string entry = std::string(1, '\0') + u16(name.size()) + name;
  return ext(0, u16(entry.size()) + entry);
}
std::string alpn(const std::vector<std::string>& protos) {
  std::string list;
  for (const auto& p : protos) list += static_cast<char>(p.size()) + p;
  return ext(16, u16(list.size()) + list);
}

std::string helloBody(const std::string& extensions) {
  return u16(0x0303) + std::string(32, 'r') + std::string(1, '\0') + u16(2) + u16(0xc02b) + std::string("\x01\x00", 2) +
         u16(extensions.size()) + extensions;
}
std::string handshake(const std::string& body, uint8_t type = 1) {
  return std::string(1, static_cast<char>(type)) + u24(body.size()) + body;
}
std::string record(const std::string& payload, uint8_t type = 22, uint16_t version = 0x0301) {
  return std::string(1, static_cast<char>(type)) + u16(version) + u16(payload.size()) + payload;
}

TEST(ClientHelloTest, MalformedInputIsInvalid) {
  const std::string good = handshake(helloBody(sni("a.test")));
  ASSERT_EQ(ParseClientHello(record(good)).status, HelloStatus::kComplete);

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"alert record", record(good, 21)},
      {"record version 2.x", record(good, 22, 0x0201)},
      {"empty record", record("") + record(good)},
      {"server hello first", record(handshake(helloBody(""), 2))},
      {"duplicate extension", record(handshake(helloBody(sni("a.test") + sni("b.test"))))},
      {"empty ALPN protocol", record(handshake(helloBody(alpn({"h2", ""}))))},
      {"NUL in host name", record(handshake(helloBody(sni(std::string("a\0b.test", 8)))))},
      {"host name too long", record(handshake(helloBody(sni(std::string(256, 'a')))))},
      {"extension longer than block", record(handshake(helloBody(u16(0) + u16(10) + "abc")))},
      {"odd cipher suite list", record(handshake(u16(0x0303) + std::string(32, 'r') + std::string(1, '\0') + u16(3) +
                                                 "abc" + std::string("\x01\x00", 2)))},
      {"trailing bytes in hello", record(handshake(helloBody("") + "x"))},
      {"hello too large", record(std::string("\x01\x01\x00\x01", 4))},
      {"too many records",
       [&] {
         std::string r;
         for (char c : good) r += record(std::string(1, c));
         return r;
       }()},
  };
  for (const auto& c : cases) {
    const ClientHelloParse p = ParseClientHello(c.bytes);
    EXPECT_EQ(p.status, HelloStatus::kInvalid) << c.what;
    EXPECT_FALSE(p.error.empty()) << c.what;
  }
}

// The acceptor reads at most kMaxClientHelloBytes before the handshake; the parser must never
// ask for more. Worst case: the largest hello, all but its last byte in the most records allowed
// before the last, and the last record as large as a record can be.
TEST(ClientHelloTest, NeverWaitsForMoreThanTheBound) {
  const std::string stream =
      std::string(1, '\x01') + u24(kMaxClientHelloLength) + std::string(kMaxClientHelloLength - 1, 'x');
  std::string bytes;
  const size_t pieces = kMaxClientHelloRecords - 1, step = stream.size() / pieces + 1;
  for (size_t i = 0; i < stream.size(); i += step) bytes += record(stream.substr(i, step));
  bytes += record(std::string(kMaxRecordPayload, 'y')).substr(0, 5);
  const ClientHelloParse p = ParseClientHello(bytes);
  ASSERT_EQ(p.status, HelloStatus::kNeedMore) << p.error;
  EXPECT_EQ(p.wanted, kMaxClientHelloBytes);
}

TEST(ClientHelloTest, NonTlsIsInvalidFromTheFirstByte) {
  EXPECT_EQ(ParseClientHello("G").status, HelloStatus::kInvalid);
  EXPECT_EQ(ParseClientHello("\x16").status, HelloStatus::kNeedMore);
  EXPECT_EQ(ParseClientHello("").status, HelloStatus::kNeedMore);
}

TEST(ClientHelloTest, HelloWithoutExtensionsAndUnknownNameTypes) {
  // An old-style hello with no extension block at all.
  const std::string bare =
      u16(0x0303) + std::string(32, 'r') + std::string(1, '\0') + u16(2) + u16(0xc02b) + std::string("\x01\x00", 2);
  ClientHelloParse p = ParseClientHello(record(handshake(bare)));
  ASSERT_EQ(p.status, HelloStatus::kComplete) << p.error;
  EXPECT_EQ(p.hello.server_name, "");
  EXPECT_FALSE(p.hello.signature_algorithms);

  // A server_name entry of another type is skipped, the host_name after it is taken.
  const std::string entries = std::string("\x07", 1) + u16(3) + "xyz" + std::string(1, '\0') + u16(6) + "b.test";
  p = ParseClientHello(record(handshake(helloBody(ext(0, u16(entries.size()) + entries)))));
  ASSERT_EQ(p.status, HelloStatus::kComplete) << p.error;
  EXPECT_EQ(p.hello.server_name, "b.test");
}

TEST(ClientHelloTest, SupportsEcdsa) {
  auto make = [](bool tls13, std::optional<std::vector<uint16_t>> sigs, std::optional<std::vector<uint16_t>> groups,
                 std::vector<uint16_t> suites) {
    ClientHello h;
    if (tls13) h.supported_versions = {kTLS13, kTLS12};
    h.signature_algorithms = std::move(sigs);
    h.supported_groups = std::move(groups);
    h.cipher_suites = std::move(suites);
    return h;
  };
  const std::vector<uint16_t> rsaSuite = {0xc02f}, ecdsaSuite = {0xc02f, 0xc02b}, tls13Suites = {0x1301};
  struct Case {
    const char* what;
    ClientHello hello;
    bool want;
  } cases[] = {
      {"1.3 with P-256 scheme", make(true, {{0x0804, 0x0403}}, {{0x001d, 0x0017}}, tls13Suites), true},
      {"1.3 with only P-384 scheme", make(true, {{0x0804, 0x0503}}, {{0x001d, 0x0017}}, tls13Suites), false},
      {"1.3 without P-256 group", make(true, {{0x0403}}, {{0x001d}}, tls13Suites), false},
      {"1.3 without signature list", make(true, std::nullopt, {{0x0017}}, tls13Suites), false},
      {"1.2 ECDSA suite and scheme", make(false, {{0x0401, 0x0503}}, {{0x0017}}, ecdsaSuite), true},
      {"1.2 RSA suite only", make(false, {{0x0403}}, {{0x0017}}, rsaSuite), false},
      {"1.2 RSA schemes only", make(false, {{0x0401, 0x0804}}, {{0x0017}}, ecdsaSuite), false},
      {"1.2 without extensions", make(false, std::nullopt, std::nullopt, ecdsaSuite), true},
  };
  for (const auto& c : cases) EXPECT_EQ(SupportsECDSA(c.hello), c.want) << c.what;
}

TEST(ClientHelloTest, PlainHttpStarts) {
  for (const char* yes : {"GET / HTTP/1.1", "HEAD /x", "POST /", "PUT /a", "OPTIONS * HTTP/1.1", "GET /"}) {
    EXPECT_TRUE(IsPlainHTTPRequest(yes)) << yes;
  }
  for (const char* no : {"GET", "get / ", "PUT x", "DELETE /", "GET http://x/", "\x16\x03\x01\x00\x10", ""}) {
    EXPECT_FALSE(IsPlainHTTPRequest(no)) << no;
  }
}

}  // namespace
}  // namespace velanx::platform::net
