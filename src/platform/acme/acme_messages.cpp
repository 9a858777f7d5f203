/*
 * Turns ACME response bodies into plain structs. Each body goes through parseObject, which bounds
 * its size and insists on a JSON object; the fields are then picked out with member and textOf,
 * which turn a missing or mistyped member into an empty value, and only what a caller cannot do
 * without is checked at the end. Problems are read by the same code whether they stand alone or
 * sit inside an order or challenge. ParseRetryAfter stands apart: it reads a header value, not
 * JSON.
 */
#include "platform/acme/acme_messages.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

using json = nlohmann::json;

// 604800 seconds. Besides capping both header forms, it bounds the digit loop in ParseRetryAfter.
constexpr std::chrono::seconds kMaxRetryAfter = std::chrono::hours(24 * 7);

// The body as a JSON object, or an error naming what was expected.
Result<json> parseObject(std::string_view body, std::string_view what) {
  // Checked before parsing, so an oversized body never costs the memory of a parsed tree.
  if (body.size() > kMaxResourceSize) return Error(text::Format("acme: %s too large", what));
  // The last argument turns exceptions off: malformed or empty input gives a discarded value,
  // tested next.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(text::Format("acme: %s is not a JSON object", what));
  return doc;
}

// The pointer leads into obj and is good only while obj lives unchanged; the parsers keep their
// document in a local for that reason. Accepting a non-object lets callers look inside "meta" or
// "identifier" without checking its type first.
const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string textOf(const json& obj, const char* name) {
  const json* m = member(obj, name);
  // The type test must come first, since get_ref throws on a mismatch.
  return m != nullptr && m->is_string() ? m->get_ref<const std::string&>() : std::string();
}

Problem problemFrom(const json& obj) {
  Problem p;
  p.type = textOf(obj, "type");
  p.detail = textOf(obj, "detail");
  if (const json* s = member(obj, "status"); s != nullptr && s->is_number_integer()) {
    const auto v = s->get<json::number_integer_t>();
    // Range-checked before narrowing to int; -1 or 1000 leaves status at 0.
    if (v >= 0 && v < 1000) p.status = static_cast<int>(v);
  }
  if (const json* subs = member(obj, "subproblems"); subs != nullptr && subs->is_array()) {
    for (const json& sub : *subs) {
      // Elements that are not objects are dropped, but an object without known members still adds
      // an entry with empty texts.
      if (!sub.is_object()) continue;
      Problem::Sub s{textOf(sub, "type"), textOf(sub, "detail"), {}};
      if (const json* id = member(sub, "identifier")) s.identifier = textOf(*id, "value");
      p.subproblems.push_back(std::move(s));
    }
  }
  return p;
}

// Unlike ParseProblem, accepts an error object without a type; Text then prints "unknown problem".
std::optional<Problem> errorMember(const json& obj) {
  const json* e = member(obj, "error");
  if (e == nullptr || !e->is_object()) return std::nullopt;
  return problemFrom(*e);
}

// Does not insist on a status. ParseChallenge does, so a challenge without one is kept inside an
// authorization but refused on its own.
Challenge challengeFrom(const json& obj) {
  return Challenge{textOf(obj, "type"), textOf(obj, "url"), textOf(obj, "status"), textOf(obj, "token"),
                   errorMember(obj)};
}

}  // namespace

std::string Problem::Text() const {
  std::string out = type.empty() ? std::string("unknown problem") : type;
  if (!detail.empty()) out += ": " + detail;
  for (const Sub& s : subproblems) {
    out += "; ";
    if (!s.identifier.empty()) out += s.identifier + ": ";
    out += s.type;
    if (!s.detail.empty()) out += ": " + s.detail;
  }
  return out;
}

// With the lengths equal, prefix and suffix cannot overlap or leave a gap, so no joined string is
// needed. "badNonce" matches only a type of 27 + 8 = 35 characters.
bool Problem::Is(std::string_view acmeName) const {
  return type.size() == kProblemPrefix.size() + acmeName.size() && type.starts_with(kProblemPrefix) &&
         type.ends_with(acmeName);
}

Result<Directory> ParseDirectory(std::string_view body) {
  Result<json> doc = parseObject(body, "directory");
  if (!doc.ok()) return doc.error();
  const json& d = doc.value();
  Directory dir{textOf(d, "newNonce"), textOf(d, "newAccount"), textOf(d, "newOrder"), {}};
  if (const json* meta = member(d, "meta")) dir.terms_of_service = textOf(*meta, "termsOfService");
  if (dir.new_nonce.empty() || dir.new_account.empty() || dir.new_order.empty()) {
    return Error("acme: directory lacks newNonce, newAccount or newOrder");
  }
  return dir;
}

Result<Order> ParseOrder(std::string_view body) {
  Result<json> doc = parseObject(body, "order");
  if (!doc.ok()) return doc.error();
  const json& d = doc.value();
  Order order;
  order.status = textOf(d, "status");
  order.finalize = textOf(d, "finalize");
  order.certificate = textOf(d, "certificate");
  order.error = errorMember(d);
  if (const json* authzs = member(d, "authorizations"); authzs != nullptr && authzs->is_array()) {
    for (const json& a : *authzs) {
      // Skipping non-strings means the list can be shorter than the array received.
      if (a.is_string()) order.authorizations.push_back(a.get_ref<const std::string&>());
    }
  }
  // Status alone is required; finalize and certificate may come back empty, and the caller has to
  // check them before use.
  if (order.status.empty()) return Error("acme: order without status");
  return order;
}

Result<Authorization> ParseAuthorization(std::string_view body) {
  Result<json> doc = parseObject(body, "authorization");
  if (!doc.ok()) return doc.error();
  const json& d = doc.value();
  Authorization authz;
  authz.status = textOf(d, "status");
  if (const json* id = member(d, "identifier")) {
    authz.identifier_type = textOf(*id, "type");
    authz.identifier_value = textOf(*id, "value");
  }
  if (const json* w = member(d, "wildcard"); w != nullptr && w->is_boolean()) authz.wildcard = w->get<bool>();
  if (const json* cs = member(d, "challenges"); cs != nullptr && cs->is_array()) {
    for (const json& c : *cs) {
      if (c.is_object()) authz.challenges.push_back(challengeFrom(c));
    }
  }
  if (authz.status.empty()) return Error("acme: authorization without status");
  return authz;
}

Result<Challenge> ParseChallenge(std::string_view body) {
  Result<json> doc = parseObject(body, "challenge");
  if (!doc.ok()) return doc.error();
  Challenge c = challengeFrom(doc.value());
  if (c.status.empty()) return Error("acme: challenge without status");
  return c;
}

Result<Problem> ParseProblem(std::string_view body) {
  Result<json> doc = parseObject(body, "problem");
  if (!doc.ok()) return doc.error();
  Problem p = problemFrom(doc.value());
  if (p.type.empty()) return Error("acme: problem document without type");
  return p;
}

Result<std::string> ParseAccountStatus(std::string_view body) {
  Result<json> doc = parseObject(body, "account");
  if (!doc.ok()) return doc.error();
  std::string status = textOf(doc.value(), "status");
  if (status.empty()) return Error("acme: account without status");
  return status;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Digits only: "-5" and "1.5" go on to the date branch and fail its length test.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    long long secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      // Tested after every digit, so secs is at most 604800 before the next multiplication and
      // cannot overflow, however long the value. "99999999" returns at its sixth digit.
      if (secs > kMaxRetryAfter.count()) return kMaxRetryAfter;
    }
    return std::chrono::seconds(secs);
  }
  // IMF-fixdate, the only date form that servers send today: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (value.size() != 29 || value.substr(25) != " GMT") return std::nullopt;
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(value);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  if (at <= now) return std::chrono::seconds(0);
  // Rounded up so that the wait does not end before the date: 6.6 seconds become 7.
  const auto delay = std::chrono::ceil<std::chrono::seconds>(at - now);
  return delay > kMaxRetryAfter ? kMaxRetryAfter : delay;
}

}  // namespace velanx::platform::acme
