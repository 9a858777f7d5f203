// The ACME resources the client reads (RFC 8555, section 7), parsed from response bodies.
//
// Every parser takes untrusted bytes and either fails with an error value or returns the fields
// it knows; unknown members are ignored, members of the wrong JSON type count as absent. Nothing
// here throws or keeps a reference to its input. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace velanx::platform::acme {

// Bodies larger than this are not ACME resources we want.
inline constexpr size_t kMaxResourceSize = 1 << 20;

inline constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::string terms_of_service;  // meta.termsOfService; informational
};

// An RFC 7807 problem document with ACME's subproblems.
struct Problem {
  std::string type;
  std::string detail;
  int status = 0;
  struct Sub {
    std::string type;
    std::string detail;
    std::string identifier;  // the value of the identifier it concerns, when named
  };
  std::vector<Sub> subproblems;

  // "<type>: <detail>", then each subproblem as "; <identifier>: <type>: <detail>".
  std::string Text() const;
  // Whether type is the ACME error with that short name ("badNonce", "accountDoesNotExist").
  bool Is(std::string_view acmeName) const;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string status;
  std::string token;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;
  std::string identifier_type;
  std::string identifier_value;
  bool wildcard = false;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
};

Result<Directory> ParseDirectory(std::string_view body);
Result<Order> ParseOrder(std::string_view body);
Result<Authorization> ParseAuthorization(std::string_view body);
Result<Challenge> ParseChallenge(std::string_view body);
// A problem document; fails when the body is not one (no "type" text).
Result<Problem> ParseProblem(std::string_view body);
// The account object's status ("valid", "deactivated", "revoked").
Result<std::string> ParseAccountStatus(std::string_view body);

// A Retry-After header value: delay-seconds, or an HTTP-date taken relative to now. nullopt when
// the value is neither. A date in the past gives zero; values are capped at a week.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace velanx::platform::acme
