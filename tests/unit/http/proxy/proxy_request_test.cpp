/*
 * Checks how a client's request is turned into the one sent upstream, and the small parsers that
 * this rests on. Most tests build a Request from a field list, pass it through RewriteRequest with
 * a fixed fallback host, and inspect the fields, framing, target and upgrade of the
 * OutboundRequest. One goes on to the serialized bytes. The remaining tests call the helpers
 * directly, with tables of inputs and expected results.
 */
#include "platform/http/proxy/proxy_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velanx::platform::http {
namespace {

// A GET from 203.0.113.5 with the given fields (Host from the fields, as a server fills it).
Request request(const std::vector<std::pair<std::string, std::string>>& fields, std::string method = "GET",
                std::optional<uint64_t> length = 0) {
  Request r;
  r.method = std::move(method);
  r.target = "/p?q=1";
  r.remote_addr = "203.0.113.5:41234";
  // The length is kept apart from the header fields: 0 means no body, and nullopt means that the
  // length is unknown. Tests can so make the two disagree.
  r.content_length = length;
  for (auto& [name, value] : fields) {
    if (EqualFold(name, "Host")) r.host = value;
    r.header.Add(name, value);
  }
  return r;
}

// The fallback host is the same for all callers and shows in the result only if the request has no
// host. A failed rewrite is recorded without ending the test.
OutboundRequest rewrite(const Request& r) {
  OutboundRequest out;
  EXPECT_TRUE(RewriteRequest(r, "localhost:8080", out).ok());
  return out;
}

// Keeps order and duplicates, so a comparison also catches a field that moved or was sent twice.
std::vector<std::string> names(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.emplace_back(f.name);
  return out;
}

TEST(RewriteRequest, DropsHopByHopFieldsAndThoseTheConnectionFieldNames) {
  // The Connection value has a stray space and an empty element on purpose: X-Secret must still be
  // recognised as a name to remove, and the empty element must do no harm.
  const Request r = request({{"Host", "shop.example"},
                             {"Connection", "keep-alive, X-Secret ,, close"},
                             {"X-Secret", "s"},
                             {"Keep-Alive", "timeout=5"},
                             {"Proxy-Connection", "keep-alive"},
                             {"Proxy-Authenticate", "Basic"},
                             {"Proxy-Authorization", "Basic eA=="},
                             {"Te", "gzip"},
                             {"Trailer", "X-Sum"},
                             {"Transfer-Encoding", "chunked"},
                             {"Upgrade", "websocket"},
                             {"Accept", "text/html"},
                             {"Accept-Encoding", "br"},
                             {"X-Other", "o"}});
  const OutboundRequest out = rewrite(r);
  // Surviving fields keep their order and the proxy's own follow them. Accept-Encoding stays
  // because it is about the content, not the connection.
  EXPECT_EQ(names(out.header), (std::vector<std::string>{"Host", "Accept", "Accept-Encoding", "X-Other",
                                                         "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}));
  EXPECT_EQ(out.header.Get("Host"), "shop.example");
  EXPECT_TRUE(out.upgrade.empty());  // "Upgrade" without the Connection token is no switch request
  EXPECT_FALSE(out.added_gzip);
}

TEST(RewriteRequest, KeepsTheTeTrailersTokenAndTheSwitchRequest) {
  const Request r = request({{"Host", "h"},
                             {"Connection", "Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Te", "deflate"},
                             {"TE", "trailers, gzip"}});
  const OutboundRequest out = rewrite(r);
  // Both spellings of the field are read together: "deflate" and "gzip" go, and a single
  // "trailers" is left.
  EXPECT_EQ(out.header.Values("Te"), (std::vector<std::string_view>{"trailers"}));
  EXPECT_EQ(out.header.Values("Connection"), (std::vector<std::string_view>{"Upgrade"}));
  EXPECT_EQ(out.header.Get("Upgrade"), "websocket");
  EXPECT_EQ(out.upgrade, "websocket");

  // The token must match whole; "trailersx" merely begins with it, so no Te field is sent.
  const OutboundRequest plain = rewrite(request({{"Host", "h"}, {"Te", "deflate, trailersx"}}));
  EXPECT_FALSE(plain.header.Has("Te"));
}

TEST(RewriteRequest, RefusesASwitchToAProtocolThatIsNotPrintableAscii) {
  // One value for each kind of bad byte: a control character, bytes above ASCII, and DEL (0x7f),
  // which is ASCII but not printable.
  for (const std::string& bad : {std::string("web\x01socket"), std::string("caf\xc3\xa9"), std::string("a\x7f")}) {
    OutboundRequest ignored;
    const Status out =
        RewriteRequest(request({{"Host", "h"}, {"Connection", "upgrade"}, {"Upgrade", bad}}), "x", ignored);
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_EQ(out.error().Message().rfind("client tried to switch to invalid protocol \"", 0), 0u)
        << out.error().Message();
  }
  OutboundRequest plain;
  // The same kind of bad value is harmless without the Connection token: no switch is asked for,
  // so the request passes.
  const Status no_switch = RewriteRequest(request({{"Host", "h"}, {"Upgrade", "caf\xc3\xa9"}}), "x", plain);
  EXPECT_TRUE(no_switch.ok());
}

TEST(RewriteRequest, XForwardedForEndsWithTheClientAddress) {
  struct Case {
    std::string remote;
    std::vector<std::string> prior;
    std::string want;
  };
  // Earlier values are joined with ", " in the order they came, and the peer's address goes last
  // without port or brackets. Two prior fields and the peer in the fourth row thus become one list
  // of four addresses.
  const std::vector<Case> cases = {
      {"203.0.113.5:41234", {}, "203.0.113.5"},
      {"[2001:db8::1]:443", {}, "2001:db8::1"},
      {"203.0.113.5:41234", {"198.51.100.1"}, "198.51.100.1, 203.0.113.5"},
      {"203.0.113.5:41234", {"10.0.0.1, 10.0.0.2", "10.0.0.3"}, "10.0.0.1, 10.0.0.2, 10.0.0.3, 203.0.113.5"},
      {"not-an-address", {"10.0.0.1"}, "10.0.0.1"},  // no IP to add: the client's value passes
  };
  for (const auto& c : cases) {
    Request r = request({{"Host", "h"}});
    r.remote_addr = c.remote;
    // Added in lower case and read back in mixed case, so the merge must ignore case; the size
    // check below proves that no second field remains.
    for (const auto& p : c.prior) r.header.Add("x-forwarded-for", p);
    const OutboundRequest out = rewrite(r);
    const auto values = out.header.Values("X-Forwarded-For");
    ASSERT_EQ(values.size(), 1u) << c.remote;
    EXPECT_EQ(values.front(), c.want) << c.remote;
  }
}

TEST(RewriteRequest, SetsTheForwardedHostAndProtocolItselfAndAddsNoUserAgent) {
  // What the client claims of its way here is replaced by what the proxy saw, or dropped.
  for (const bool tls : {true, false}) {
    Request r = request({{"Host", "h"},
                         {"Forwarded", "for=1.2.3.4;proto=https"},
                         {"x-forwarded-host", "evil.example"},
                         {"X-Forwarded-Proto", "https"},
                         {"X-Forwarded-Host", "evil2.example"}});
    r.tls = tls;
    const OutboundRequest out = rewrite(r);
    EXPECT_FALSE(out.header.Has("Forwarded"));
    // Two client fields in different case went in, and exactly one value, the request's own host,
    // may come out.
    EXPECT_EQ(out.header.Values("X-Forwarded-Host"), (std::vector<std::string_view>{"h"}));
    EXPECT_EQ(out.header.Values("X-Forwarded-Proto"), (std::vector<std::string_view>{tls ? "https" : "http"}));
    EXPECT_FALSE(out.header.Has("User-Agent"));
  }
}

TEST(RewriteRequest, AsksForGzipOnlyWhenTheClientLeftTheEncodingOpen) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want_encoding;
    bool added;
  };
  // An absent field reads as "". Range and HEAD each keep gzip from being added. In the last row
  // Connection names Accept-Encoding, so the client's "br" is removed first; the field then counts
  // as missing and "gzip" takes its place.
  const std::vector<Case> cases = {
      {"GET", {}, "gzip", true},
      {"POST", {}, "gzip", true},
      {"GET", {{"Accept-Encoding", "br"}}, "br", false},
      {"GET", {{"Accept-Encoding", "identity"}}, "identity", false},
      {"GET", {{"Range", "bytes=0-9"}}, "", false},
      {"HEAD", {}, "", false},
      {"GET", {{"Connection", "Accept-Encoding"}, {"Accept-Encoding", "br"}}, "gzip", true},
  };
  for (const auto& c : cases) {
    auto fields = c.fields;
    fields.insert(fields.begin(), {"Host", "h"});
    const OutboundRequest out = rewrite(request(fields, c.method));
    EXPECT_EQ(out.header.Get("Accept-Encoding"), c.want_encoding) << c.method << " " << c.fields.size();
    EXPECT_EQ(out.added_gzip, c.added) << c.method << " " << c.fields.size();
  }
}

TEST(RewriteRequest, FramesTheBodyByTheDeclaredLength) {
  struct Case {
    std::string method;
    std::optional<uint64_t> length;
    BodyFraming framing;
    std::string content_length;
    std::string transfer_encoding;
  };
  // Without a body, POST and PUT still send "Content-Length: 0" while GET and DELETE send nothing.
  // A known length of 12 is written as is, and an unknown one leads to chunked framing. The 99
  // given below as a field must never show up.
  const std::vector<Case> cases = {
      {"GET", 0, BodyFraming::kNone, "", ""},       {"DELETE", 0, BodyFraming::kNone, "", ""},
      {"POST", 0, BodyFraming::kNone, "0", ""},     {"PUT", 0, BodyFraming::kNone, "0", ""},
      {"POST", 12, BodyFraming::kLength, "12", ""}, {"POST", std::nullopt, BodyFraming::kChunked, "", "chunked"},
  };
  for (const auto& c : cases) {
    // The client's own framing fields never pass as they are.
    Request r =
        request({{"Host", "h"}, {"Content-Length", "99"}, {"Transfer-Encoding", "gzip, chunked"}}, c.method, c.length);
    const OutboundRequest out = rewrite(r);
    EXPECT_EQ(out.framing, c.framing) << c.method;
    EXPECT_EQ(out.header.Get("Content-Length"), c.content_length) << c.method;
    EXPECT_EQ(out.header.Get("Transfer-Encoding"), c.transfer_encoding) << c.method;
    // Get gives "" both for an absent field and for an empty one, so the count tells whether the
    // field was sent at all.
    EXPECT_EQ(out.header.Values("Content-Length").size(), c.content_length.empty() ? 0u : 1u);
  }
  // Trailer is dropped as a hop-by-hop field when there is no body, but a body of unknown length
  // goes out chunked and can carry trailers, so the announcement is kept.
  Request chunked = request({{"Host", "h"}, {"Trailer", "X-Sum, X-Time"}}, "POST", std::nullopt);
  EXPECT_EQ(rewrite(chunked).header.Get("Trailer"), "X-Sum, X-Time");
}

TEST(RewriteRequest, SendsTheClientsHostOrElseTheTargetsAndTheTargetInOriginForm) {
  // The Host field wins over the host in the absolute target and keeps its case and port. Only
  // path and query are taken from the target, with "/../" not resolved and "%41" not decoded.
  Request r = request({{"Host", "Shop.Example:443"}});
  r.target = "http://other.example:80/a/../b?x=%41";
  OutboundRequest out = rewrite(r);
  EXPECT_EQ(out.header.Get("Host"), "Shop.Example:443");
  EXPECT_EQ(out.target, "/a/../b?x=%41");

  Request bare = request({});
  bare.version = 10;
  EXPECT_EQ(rewrite(bare).header.Get("Host"), "localhost:8080");
}

TEST(OriginFormTarget, Table) {
  // Scheme and host are cut off, and a missing path becomes "/", also before a query. "//double"
  // already starts with a slash, so "double" is not taken for a host. Anything else gets a slash
  // in front, as "*" does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/a/b?x=1&y", "/a/b?x=1&y"},
      {"//double", "//double"},
      {"/%2F?%20", "/%2F?%20"},
      {"http://h", "/"},
      {"http://h:8080?x=1", "/?x=1"},
      {"https://h/p/q?r", "/p/q?r"},
      {"*", "/*"},
      {"relative?x", "/relative?x"},
      {"", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OriginFormTarget(in), want) << in;
}

TEST(ClientIP, Table) {
  // A port is required: a bare "::1" or "[::1]" yields no address. Brackets are removed, but an
  // IPv6 zone such as "%eth0" stays.
  EXPECT_EQ(ClientIP("127.0.0.1:5"), "127.0.0.1");
  EXPECT_EQ(ClientIP("[::1]:443"), "::1");
  EXPECT_EQ(ClientIP("[fe80::1%eth0]:443"), "fe80::1%eth0");
  EXPECT_EQ(ClientIP("::1"), std::nullopt);
  EXPECT_EQ(ClientIP("[::1]"), std::nullopt);
  EXPECT_EQ(ClientIP("noport"), std::nullopt);
}

TEST(SerializeRequestHead, RequestLineThenFieldsInOrder) {
  // The line break in the value would otherwise start a field of its own. CR and LF each turn into
  // a space, hence the two spaces in the expected text.
  Request r = request({{"Host", "h"}, {"X-A", "1\r\nInjected: yes"}}, "POST", 3);
  const OutboundRequest out = rewrite(r);
  EXPECT_EQ(SerializeRequestHead(out),
            "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nX-A: 1  Injected: yes\r\nX-Forwarded-For: 203.0.113.5\r\n"
            "X-Forwarded-Host: h\r\nX-Forwarded-Proto: http\r\nAccept-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
}

TEST(RemoveHopByHopHeaders, ConnectionTokensAreNamesToRemove) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields fields;
    std::vector<std::string> kept;
  };
  // Tokens from both Connection fields count, trimmed and without regard to case, so " x-b "
  // removes X-B. Trailer goes too, but the X-C it names stays: only names listed in Connection are
  // removed.
  const Case cases[] = {
      {{{"Connection", "X-A"}, {"connection", " x-b "}, {"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}, {"Trailer", "X-C"}},
       {"X-C"}},
      // A list of names that go anyway, as in the usual reply.
      {{{"Server", "s"},
        {"Keep-Alive", "timeout=5"},
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "h2c"},
        {"Content-Length", "2"}},
       {"Server", "Content-Length"}},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [name, value] : c.fields) h.Add(name, value);
    RemoveHopByHopHeaders(h);
    EXPECT_EQ(names(h), c.kept);
  }
}

TEST(IsEventStream, Table) {
  // Only the part before ";" is compared, trimmed and without regard to case, and it must match
  // whole: one extra "s" makes it another type.
  EXPECT_TRUE(IsEventStream("text/event-stream"));
  EXPECT_TRUE(IsEventStream("Text/Event-Stream; charset=utf-8"));
  EXPECT_TRUE(IsEventStream(" text/event-stream ;x"));
  EXPECT_FALSE(IsEventStream("text/event-streams"));
  EXPECT_FALSE(IsEventStream("text/plain"));
  EXPECT_FALSE(IsEventStream(""));
}

TEST(DeclaredTrailerNames, JoinsEveryListedName) {
  Headers h;
  h.Add("Trailer", "X-A,X-B");
  h.Add("trailer", " X-C ");
  // Names from both fields come out as one list with uniform ", " separators, whatever spacing
  // they had.
  EXPECT_EQ(DeclaredTrailerNames(h), "X-A, X-B, X-C");
  EXPECT_EQ(DeclaredTrailerNames(Headers{}), "");
}

}  // namespace
}  // namespace velanx::platform::http
