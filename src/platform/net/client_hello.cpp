#include "platform/net/client_hello.h"

#include <algorithm>
#include <array>

namespace velanx::platform::net {
namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
constexpr size_t kMaxHostName = 255;

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtALPN = 16;
constexpr uint16_t kExtSupportedVersions = 43;

// A bounds-checked cursor over a byte range. A read past the end yields zeros and marks the
// cursor failed, so callers check ok() after a group of reads instead of after each.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool empty() const { return bytes_.empty(); }

  uint8_t U8() { return static_cast<uint8_t>(number(1)); }
  uint16_t U16() { return static_cast<uint16_t>(number(2)); }
  uint32_t U24() { return number(3); }

  std::string_view Bytes(size_t n) {
    if (!ok_ || bytes_.size() < n) return fail();
    const std::string_view v = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return v;
  }
  // The contents of a vector with a one- or two-byte length prefix.
  std::string_view Vector8() { return Bytes(U8()); }
  std::string_view Vector16() { return Bytes(U16()); }

 private:
  uint32_t number(size_t n) {
    const std::string_view b = Bytes(n);
    uint32_t v = 0;
    for (const char c : b) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
  }
  std::string_view fail() {
    ok_ = false;
    bytes_ = {};
    return {};
  }

  std::string_view bytes_;
  bool ok_ = true;
};

// A non-empty list of 16-bit values.
bool readU16List(std::string_view bytes, std::vector<uint16_t>& out) {
  if (bytes.empty() || bytes.size() % 2 != 0) return false;
  Reader list(bytes);
  out.reserve(out.size() + bytes.size() / 2);
  while (!list.empty()) out.push_back(list.U16());
  return list.ok();
}

bool parseServerName(std::string_view data, ClientHello& hello) {
  Reader ext(data);
  Reader list(ext.Vector16());
  if (!ext.ok() || !ext.empty() || list.empty()) return false;
  bool seenHost = false;
  while (!list.empty()) {
    const uint8_t type = list.U8();
    const std::string_view name = list.Vector16();
    if (!list.ok()) return false;
    if (type != 0) continue;  // only host_name is defined; other types are skipped
    // One host name, not empty, no NUL: a name that C code would read differently is refused.
    if (seenHost || name.empty() || name.size() > kMaxHostName || name.find('\0') != std::string_view::npos) {
      return false;
    }
    seenHost = true;
    hello.server_name = std::string(name);
  }
  return true;
}

bool parseALPN(std::string_view data, ClientHello& hello) {
  Reader ext(data);
  Reader list(ext.Vector16());
  if (!ext.ok() || !ext.empty() || list.empty()) return false;
  while (!list.empty()) {
    const std::string_view proto = list.Vector8();
    if (!list.ok() || proto.empty()) return false;
    hello.alpn.emplace_back(proto);
  }
  return true;
}

bool parseU16ListExtension(std::string_view data, std::optional<std::vector<uint16_t>>& out) {
  Reader ext(data);
  const std::string_view list = ext.Vector16();
  if (!ext.ok() || !ext.empty()) return false;
  out.emplace();
  return readU16List(list, *out);
}

bool parseSupportedVersions(std::string_view data, ClientHello& hello) {
  Reader ext(data);
  const std::string_view list = ext.Vector8();
  if (!ext.ok() || !ext.empty()) return false;
  return readU16List(list, hello.supported_versions);
}

// The body of a ClientHello handshake message (after its four-byte header).
std::string parseBody(std::string_view body, ClientHello& hello) {
  Reader r(body);
  hello.legacy_version = r.U16();
  r.Bytes(32);  // random
  const std::string_view sessionId = r.Vector8();
  const std::string_view suites = r.Vector16();
  const std::string_view compression = r.Vector8();
  if (!r.ok()) return "truncated client hello";
  if (sessionId.size() > 32) return "session id too long";
  if (!readU16List(suites, hello.cipher_suites)) return "bad cipher suite list";
  if (compression.empty()) return "no compression methods";
  if (r.empty()) return {};  // a hello without extensions is allowed

  Reader exts(r.Vector16());
  if (!r.ok() || !r.empty()) return "bad extensions block";
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    const uint16_t type = exts.U16();
    const std::string_view data = exts.Vector16();
    if (!exts.ok()) return "truncated extension";
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return "duplicate extension";
    seen.push_back(type);
    bool good = true;
    switch (type) {
      case kExtServerName:
        good = parseServerName(data, hello);
        break;
      case kExtALPN:
        good = parseALPN(data, hello);
        break;
      case kExtSignatureAlgorithms:
        good = parseU16ListExtension(data, hello.signature_algorithms);
        break;
      case kExtSupportedGroups:
        good = parseU16ListExtension(data, hello.supported_groups);
        break;
      case kExtSupportedVersions:
        good = parseSupportedVersions(data, hello);
        break;
      default:
        break;
    }
    if (!good) return "bad extension " + std::to_string(type);
  }
  return {};
}

ClientHelloParse needMore(size_t wanted) {
  ClientHelloParse p;
  p.wanted = wanted;
  return p;
}

ClientHelloParse invalid(std::string why) {
  ClientHelloParse p;
  p.status = HelloStatus::kInvalid;
  p.error = std::move(why);
  return p;
}

// The TLS 1.2 cipher suites with ECDSA server authentication that the server enables (ECDHE with
// AES-GCM or ChaCha20-Poly1305): a client that offers ECDSA only with others (CBC, CCM) cannot use
// an ECDSA certificate here and gets the RSA one.
constexpr std::array<uint16_t, 3> kECDSASuites = {
    0xC02B, 0xC02C,  // ECDHE-ECDSA-AES128-GCM-SHA256, ECDHE-ECDSA-AES256-GCM-SHA384
    0xCCA9,          // ECDHE-ECDSA-CHACHA20-POLY1305
};

bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool ClientHello::OffersTLS13() const { return contains(supported_versions, kTLS13); }

ClientHelloParse ParseClientHello(std::string_view bytes) {
  // Gather the handshake stream from consecutive handshake records until it holds the whole
  // first message.
  std::string handshake;
  size_t offset = 0;
  for (size_t records = 0;; ++records) {
    if (records == kMaxClientHelloRecords) return invalid("client hello spread over too many records");
    if (bytes.size() - offset < kRecordHeader) {
      // Decide on what is there already: a wrong first byte need not wait for more.
      if (offset < bytes.size() && static_cast<uint8_t>(bytes[offset]) != kRecordHandshake) {
        return invalid("not a TLS handshake record");
      }
      return needMore(offset + kRecordHeader);
    }
    Reader header(bytes.substr(offset, kRecordHeader));
    const uint8_t type = header.U8();
    const uint16_t version = header.U16();
    const uint16_t length = header.U16();
    if (type != kRecordHandshake) return invalid("not a TLS handshake record");
    if ((version >> 8) != 3) return invalid("unsupported record version");
    if (length == 0 || length > kMaxRecordPayload) return invalid("bad record length");
    if (bytes.size() - offset - kRecordHeader < length) return needMore(offset + kRecordHeader + length);
    handshake.append(bytes.substr(offset + kRecordHeader, length));
    offset += kRecordHeader + length;

    if (handshake.size() < kHandshakeHeader) continue;
    Reader msg(handshake);
    if (msg.U8() != kHandshakeClientHello) return invalid("first handshake message is not a client hello");
    const uint32_t msgLength = msg.U24();
    if (msgLength > kMaxClientHelloLength) return invalid("client hello too large");
    if (handshake.size() - kHandshakeHeader < msgLength) continue;

    ClientHelloParse p;
    const std::string why = parseBody(std::string_view(handshake).substr(kHandshakeHeader, msgLength), p.hello);
    if (!why.empty()) return invalid(why);
    p.status = HelloStatus::kComplete;
    p.consumed = offset;
    return p;
  }
}

bool SupportsECDSA(const ClientHello& hello) {
  const bool tls13 = hello.OffersTLS13();
  if (hello.signature_algorithms) {
    // TLS 1.3 ties the scheme to the curve; TLS 1.2 names only hash and signature.
    const auto& algs = *hello.signature_algorithms;
    const bool ok = tls13 ? contains(algs, kSigEcdsaSecp256r1Sha256)
                          : contains(algs, 0x0403) || contains(algs, 0x0503) || contains(algs, 0x0603);
    if (!ok) return false;
  } else if (tls13) {
    return false;
  }
  if (hello.supported_groups && !contains(*hello.supported_groups, kGroupSecp256r1)) return false;
  if (tls13) return true;
  return std::any_of(kECDSASuites.begin(), kECDSASuites.end(),
                     [&](uint16_t s) { return contains(hello.cipher_suites, s); });
}

bool IsPlainHTTPRequest(std::string_view first) {
  if (first.size() < kPlainHTTPPrefixLength) return false;
  static constexpr std::array<std::string_view, 5> kStarts = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  const std::string_view head = first.substr(0, kPlainHTTPPrefixLength);
  return std::find(kStarts.begin(), kStarts.end(), head) != kStarts.end();
}

}  // namespace velanx::platform::net
