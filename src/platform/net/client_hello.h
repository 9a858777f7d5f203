// Inspection of the first bytes a client sends on a TLS port: the ClientHello and plain HTTP.
//
// ParseClientHello is a pure function over raw bytes (TLS records, as read from the socket). It
// never reads past the given bytes and keeps nothing from them after it returns: every field of
// the result is an owned copy. Call it again with more bytes when it answers kNeedMore; a
// ClientHello may be split over several records and over several reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velanx::platform::net {

// Code points of the TLS registries that the inspection looks at.
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;
inline constexpr uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kSigEcdsaSecp256r1Sha256 = 0x0403;

// The largest ClientHello handshake message accepted. Real ones are a few kilobytes, even with
// post-quantum key shares.
inline constexpr size_t kMaxClientHelloLength = 64 * 1024;
// Clients put the hello in one record, rarely two; a hello cut into more records than this is
// refused, since tiny records only cost parsing time.
inline constexpr size_t kMaxClientHelloRecords = 32;
inline constexpr size_t kMaxRecordPayload = 16384;
// The most bytes ParseClientHello ever waits for: the records before the last one carry less than
// the whole message, and the last one may be a full record.
inline constexpr size_t kMaxClientHelloBytes =
    (4 + kMaxClientHelloLength - 1) + (kMaxClientHelloRecords - 1) * 5 + 5 + kMaxRecordPayload;

struct ClientHello {
  uint16_t legacy_version = 0;
  std::vector<uint16_t> cipher_suites;
  // The host_name entry of the server_name extension, as sent; empty when there is none.
  std::string server_name;
  // Protocol names of the ALPN extension, in the client's order; empty when not offered.
  std::vector<std::string> alpn;
  // Absent extensions stay nullopt: their absence means something different from an empty list.
  std::optional<std::vector<uint16_t>> signature_algorithms;
  std::optional<std::vector<uint16_t>> supported_groups;
  std::vector<uint16_t> supported_versions;

  // True when the client offers TLS 1.3 in its supported_versions extension.
  bool OffersTLS13() const;
};

enum class HelloStatus { kComplete, kNeedMore, kInvalid };

struct ClientHelloParse {
  HelloStatus status = HelloStatus::kNeedMore;
  ClientHello hello;    // meaningful only when status is kComplete
  std::string error;    // why the bytes are not a ClientHello, when status is kInvalid
  size_t consumed = 0;  // bytes of the records that carried the hello, when kComplete
  size_t wanted = 0;    // when kNeedMore: parsing again makes no progress before this many bytes
};

ClientHelloParse ParseClientHello(std::string_view bytes);

// Whether the client can verify an ECDSA P-256 certificate: it must accept an ECDSA signature
// scheme usable with P-256, list P-256 among its groups (when it sends the list) and, when it
// cannot do TLS 1.3, offer one of the ECDSA cipher suites the server enables (ECDHE-ECDSA with
// AES-GCM or ChaCha20-Poly1305).
bool SupportsECDSA(const ClientHello& hello);

// Number of leading bytes that decide IsPlainHTTPRequest.
inline constexpr size_t kPlainHTTPPrefixLength = 5;

// True when the bytes begin like a plain HTTP/1.x request ("GET /", "HEAD ", "POST ", "PUT /" or
// "OPTIO"). Needs at least kPlainHTTPPrefixLength bytes; fewer give false.
bool IsPlainHTTPRequest(std::string_view first);

}  // namespace velanx::platform::net
