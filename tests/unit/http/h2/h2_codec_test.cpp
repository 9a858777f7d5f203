// The HTTP/2 codec against nghttp2's own client session, byte for byte in memory.
#include "platform/http/h2/h2_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/h2_client.h"

namespace velanx::platform::http {
namespace {

using testing::H2Client;
using testing::H2Fields;

// Records every event; hands request body back at once unless told not to.
class Recorder final : public H2Events {
 public:
  void OnRequest(int32_t id, H2Request&& request) override {
    requests[id] = std::move(request);
    if (on_request) on_request(id);
  }
  void OnRequestData(int32_t id, std::string_view piece) override {
    bodies[id] += piece;
    if (consume) {
      codec->Consume(id, piece.size());
    } else {
      unconsumed[id] += piece.size();
    }
  }
  void OnRequestEnd(int32_t id, Headers t) override {
    ended.insert(id);
    trailers[id] = std::move(t);
  }
  void OnBodyTaken(int32_t) override { ++taken; }
  void OnReplySent(int32_t id) override { sent.push_back(id); }
  void OnStreamClosed(int32_t id, uint32_t code) override { closed[id] = code; }

  // Hands back everything received so far.
  void ConsumeAll() {
    for (auto& [id, n] : unconsumed) codec->Consume(id, n);
    unconsumed.clear();
  }

  H2Codec* codec = nullptr;
  bool consume = true;
  std::function<void(int32_t)> on_request;
  std::map<int32_t, H2Request> requests;
  std::map<int32_t, std::string> bodies;
  std::map<int32_t, size_t> unconsumed;
  std::map<int32_t, Headers> trailers;
  std::set<int32_t> ended;
  std::map<int32_t, uint32_t> closed;
  std::vector<int32_t> sent;
  int taken = 0;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class H2CodecTest : public ::testing::Test {
 protected:
  explicit H2CodecTest(H2Settings settings = {}, H2Client::Options client = H2Client::Options{65535, false, 65535})
      : client_(client), codec_(events_, settings) {
    events_.codec = &codec_;
  }

  // Moves bytes both ways until neither side has anything to say.
  void Exchange() {
    for (int round = 0; round < 10000; ++round) {
      std::string out;
      for (;;) {
        auto chunk = codec_.TakeOutput();
        ASSERT_TRUE(chunk.ok()) << chunk.error().Message();
        if (chunk.value().empty()) break;
        out += chunk.value();
      }
      if (!out.empty()) client_ok_ = client_.Receive(out) && client_ok_;
      const std::string in = client_.TakeOutput();
      if (!in.empty()) {
        const Status st = codec_.Receive(in);
        ASSERT_TRUE(st.ok()) << st.error().Message();
      }
      if (out.empty() && in.empty()) return;
    }
    FAIL() << "the two sides never went quiet";
  }

  static H2Fields Get(const std::string& path, H2Fields extra = {}) {
    H2Fields f{{":method", "GET"}, {":scheme", "https"}, {":authority", "shop.example"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }
  static H2Fields Post(const std::string& path, H2Fields extra = {}) {
    H2Fields f{{":method", "POST"}, {":scheme", "https"}, {":authority", "shop.example"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }

  Recorder events_;
  H2Client client_;
  H2Codec codec_;
  bool client_ok_ = true;
};

TEST_F(H2CodecTest, RequestAndReplyTravelWithBodiesAndTrailers) {
  const int32_t id = client_.Request(
      Post("/a?b=1", {{"cookie", "a=1"}, {"x-kept", "v"}, {"cookie", "b=2"}, {"te", "trailers"}}), "hello", false);
  client_.EndBody(id, {{"x-sum", "5"}});
  Exchange();

  ASSERT_EQ(events_.requests.count(id), 1u);
  const H2Request& r = events_.requests[id];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.authority, "shop.example");
  EXPECT_EQ(r.path, "/a?b=1");
  EXPECT_FALSE(r.end_stream);
  // Cookie crumbs become the one field an HTTP/1.1 peer expects.
  EXPECT_EQ(r.fields.Values("cookie"), std::vector<std::string_view>{"a=1; b=2"});
  EXPECT_EQ(r.fields.Get("x-kept"), "v");
  EXPECT_EQ(r.fields.Get("te"), "trailers");
  EXPECT_EQ(events_.bodies[id], "hello");
  ASSERT_TRUE(events_.ended.count(id));
  EXPECT_EQ(events_.trailers[id].Get("x-sum"), "5");

  Headers reply;
  for (const char* name : {"Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade", "Proxy-Connection", "TE"}) {
    reply.Add(name, "x");
  }
  reply.Add("X-Mixed-Case", "  padded\tvalue \r\n");
  reply.Add("Bad Name", "dropped");
  reply.Add("X-Controls",
            "a\x01"
            "b\x7f"
            "c");
  // Names short and long, with token characters other than letters, digits and dashes, and with
  // bytes no name may hold, in the first word and past it.
  reply.Add("X_Under.Score-Name", "kept");
  reply.Add("Very-Long-Bad(Name)", "dropped");
  reply.Add("Long-Name-Caf\xc3\xa9", "dropped");
  reply.Add("Sp ce", "dropped");
  reply.Add("X-Six!", "kept");
  reply.Add("Trailer", "X-Total");
  codec_.SubmitContinue(id);
  codec_.SubmitReply(id, 203, reply, true);
  // Taken over while nothing waits, added to what waits after that.
  codec_.AppendOwnedBody(id, std::string("a"));
  codec_.AppendOwnedBody(id, std::string("b"));
  Exchange();
  EXPECT_FALSE(client_.Reply(id).ended);
  codec_.AppendBody(id, "c");
  Headers trailers;
  trailers.Add("X-Total", "42");
  trailers.Add("Connection", "dropped too");
  codec_.EndBody(id, trailers);
  Exchange();

  const auto& got = client_.Reply(id);
  EXPECT_TRUE(client_ok_);
  EXPECT_EQ(got.interim, std::vector<int>{100});
  EXPECT_EQ(got.status, 203);
  EXPECT_EQ(got.header, (H2Fields{{"x-mixed-case", "padded\tvalue"},
                                  {"x-controls", "a b c"},
                                  {"x_under.score-name", "kept"},
                                  {"x-six!", "kept"},
                                  {"trailer", "X-Total"}}));
  EXPECT_EQ(got.body, "abc");
  EXPECT_EQ(got.trailer, (H2Fields{{"x-total", "42"}}));
  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.reset);
  EXPECT_EQ(events_.sent, std::vector<int32_t>{id});
  EXPECT_EQ(events_.closed[id], kH2NoError);
  EXPECT_GT(events_.taken, 0);
}

TEST_F(H2CodecTest, MalformedRequestsAreResetAndTheConnectionGoesOn) {
  struct Case {
    std::string name;
    H2Fields fields;
    std::optional<std::string> body;
    bool head_event;  // the header block itself is fine; only what follows breaks the rules
  };
  const std::vector<Case> cases = {
      {"missing :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}, std::nullopt, false},
      {"missing :method", {{":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, std::nullopt, false},
      {"upper-case name", Get("/", {{"X-Upper", "1"}}), std::nullopt, false},
      {"connection field", Get("/", {{"connection", "keep-alive"}}), std::nullopt, false},
      {"te other than trailers", Get("/", {{"te", "gzip"}}), std::nullopt, false},
      {"pseudo field after a regular one",
       {{":method", "GET"}, {":scheme", "https"}, {"x-a", "1"}, {":path", "/"}},
       std::nullopt,
       false},
      {"body longer than its length", Post("/", {{"content-length", "2"}}), "abc", true},
  };
  std::vector<int32_t> ids;
  for (const auto& c : cases) ids.push_back(client_.Request(c.fields, c.body));
  const int32_t good = client_.Request(Get("/fine"));
  events_.on_request = [this, good](int32_t id) {
    if (id == good) codec_.SubmitReply(id, 200, Headers(), false);
  };
  Exchange();

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& got = client_.Reply(ids[i]);
    EXPECT_EQ(got.reset, kH2ProtocolError) << cases[i].name;
    EXPECT_EQ(events_.requests.count(ids[i]), cases[i].head_event ? 1u : 0u) << cases[i].name;
    EXPECT_FALSE(events_.ended.count(ids[i])) << cases[i].name;
  }
  EXPECT_EQ(client_.Reply(good).status, 200);
  EXPECT_TRUE(client_.Reply(good).ended);
  EXPECT_FALSE(client_.GoawayCode());
  EXPECT_TRUE(codec_.WantRead());
}

TEST_F(H2CodecTest, BadPrefaceGetsGoawayAndEndsTheConnection) {
  Recorder events;
  H2Codec codec(events);
  const Status st = codec.Receive("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "http2: bad connection preface");
  EXPECT_FALSE(codec.WantRead());
  EXPECT_FALSE(codec.Receive(kPreface).ok());

  // Frames out: the server's SETTINGS and WINDOW_UPDATE, then GOAWAY PROTOCOL_ERROR.
  std::string out;
  while (codec.WantWrite()) {
    auto chunk = codec.TakeOutput();
    ASSERT_TRUE(chunk.ok());
    if (chunk.value().empty()) break;
    out += chunk.value();
  }
  std::vector<int> types;
  uint32_t goaway_code = 99;
  for (size_t at = 0; at + 9 <= out.size();) {
    const size_t len = (uint8_t(out[at]) << 16) | (uint8_t(out[at + 1]) << 8) | uint8_t(out[at + 2]);
    types.push_back(uint8_t(out[at + 3]));
    if (types.back() == 7 && len >= 8) {
      goaway_code = (uint8_t(out[at + 13]) << 24) | (uint8_t(out[at + 14]) << 16) | (uint8_t(out[at + 15]) << 8) |
                    uint8_t(out[at + 16]);
    }
    at += 9 + len;
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), 7) << "GOAWAY last";
  EXPECT_EQ(goaway_code, kH2ProtocolError);
  EXPECT_FALSE(codec.WantWrite());
}

class H2CodecWindowTest : public H2CodecTest {
 protected:
  static H2Settings Small() {
    H2Settings s;
    s.stream_window = 64 * 1024;
    s.connection_window = 96 * 1024;
    return s;
  }
  H2CodecWindowTest() : H2CodecTest(Small()) {}
};

TEST_F(H2CodecWindowTest, RequestBodyComesOnlyAsFastAsItIsConsumed) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  events_.consume = false;
  const int32_t id = client_.Request(Post("/up"), big);
  Exchange();
  const size_t first = events_.bodies[id].size();
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, 64u * 1024) << "no more than the stream's window before anything was read";

  // A second upload shares what is left of the connection's window.
  const int32_t other = client_.Request(Post("/up2"), std::string(100 * 1024, 'x'));
  Exchange();
  EXPECT_LE(events_.bodies[id].size() + events_.bodies[other].size(), 96u * 1024);

  for (int i = 0; i < 1000 && !(events_.ended.count(id) && events_.ended.count(other)); ++i) {
    events_.ConsumeAll();
    Exchange();
  }
  EXPECT_TRUE(events_.bodies[id] == big);
  EXPECT_EQ(events_.bodies[other], std::string(100 * 1024, 'x'));
}

TEST_F(H2CodecWindowTest, BodiesOfStreamsThatEndedEarlyDoNotShutTheConnection) {
  // The server refuses each upload as soon as it sees the request, or the client gives up on it;
  // their bodies, several times the connection's window in all, must not use it up.
  events_.on_request = [this](int32_t id) {
    if (events_.requests[id].path == "/refused") codec_.Reset(id, kH2RefusedStream);
  };
  for (int i = 0; i < 6; ++i) {
    const int32_t refused = client_.Request(Post("/refused"), std::string(200 * 1024, 'r'));
    const int32_t cancelled = client_.Request(Post("/cancelled"), std::string(40 * 1024, 'c'), false);
    Exchange();
    EXPECT_EQ(client_.Reply(refused).reset, kH2RefusedStream);
    client_.Reset(cancelled, kH2Cancel);
    client_.AppendBody(cancelled, std::string(100 * 1024, 'c'));
    Exchange();
    EXPECT_EQ(events_.closed[cancelled], kH2Cancel);
  }
  const int32_t last = client_.Request(Post("/last"), std::string(90 * 1024, 'l'));
  Exchange();
  EXPECT_TRUE(events_.ended.count(last));
  EXPECT_EQ(events_.bodies[last].size(), 90u * 1024);
}

class H2CodecSlowClientTest : public H2CodecTest {
 protected:
  H2CodecSlowClientTest() : H2CodecTest(H2Settings{}, H2Client::Options{16 * 1024, true, 65535}) {}
};

TEST_F(H2CodecSlowClientTest, ReplyBodyWaitsInItsBufferForTheClientsWindow) {
  const int32_t id = client_.Request(Get("/down"));
  Exchange();
  codec_.SubmitReply(id, 200, Headers(), true);
  Exchange();
  // Nothing to send yet: the header block goes out, the body waits for data.
  EXPECT_EQ(client_.Reply(id).status, 200);
  EXPECT_EQ(codec_.Buffered(id), 0u);

  codec_.AppendBody(id, std::string(100 * 1024, 'd'));
  Exchange();
  EXPECT_EQ(client_.Reply(id).body.size(), 16u * 1024);
  EXPECT_EQ(codec_.Buffered(id), 84u * 1024);
  EXPECT_EQ(codec_.BufferedTotal(), 84u * 1024);
  EXPECT_TRUE(codec_.WaitsForWindow(id));
  codec_.EndBody(id, Headers());
  while (!client_.Reply(id).ended && codec_.Buffered(id) > 0) {
    const size_t before = client_.Reply(id).body.size();
    client_.Consume(id, 16 * 1024);
    Exchange();
    ASSERT_GT(client_.Reply(id).body.size(), before);
  }
  Exchange();
  client_.Consume(id, 16 * 1024);
  Exchange();
  EXPECT_EQ(codec_.BufferedTotal(), 0u);
  EXPECT_FALSE(codec_.WaitsForWindow(id));
  EXPECT_EQ(client_.Reply(id).body, std::string(100 * 1024, 'd'));
  EXPECT_TRUE(client_.Reply(id).ended);
  EXPECT_EQ(events_.sent, std::vector<int32_t>{id});
}

// Either window can hold a reply back: the stream's or the connection's. Bytes that wait only for
// their turn in the output do not count as waiting for the client.
TEST(H2CodecWindowsTest, ReplyWaitsForWhicheverWindowIsShut) {
  struct Case {
    std::string name;
    H2Client::Options client;
  };
  const std::vector<Case> cases = {
      {"stream window", H2Client::Options{16 * 1024, true, 1 << 30}},
      {"connection window", H2Client::Options{1 << 30, true, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder events;
    H2Client client(c.client);
    H2Codec codec(events);
    events.codec = &codec;
    auto exchange = [&](size_t limit) {
      for (int round = 0; round < 100; ++round) {
        std::string out;
        ASSERT_TRUE(codec.TakeOutput(out, limit).ok());
        if (!out.empty()) {
          ASSERT_TRUE(client.Receive(out));
        }
        const std::string in = client.TakeOutput();
        if (!in.empty()) {
          ASSERT_TRUE(codec.Receive(in).ok());
        }
        if (out.empty() && in.empty()) return;
        if (limit != SIZE_MAX) return;
      }
    };
    const int32_t id = client.Request({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}});
    exchange(SIZE_MAX);
    codec.SubmitReply(id, 200, Headers(), true);
    codec.AppendBody(id, std::string(200 * 1024, 'x'));
    // Taken a part at a time, as by a busy socket: what is left waits for its turn, not the client.
    exchange(1);
    EXPECT_GT(codec.Buffered(id), 0u);
    EXPECT_FALSE(codec.WaitsForWindow(id));
    exchange(SIZE_MAX);
    EXPECT_GT(codec.Buffered(id), 0u);
    EXPECT_TRUE(codec.WaitsForWindow(id));
    EXPECT_EQ(codec.BufferedTotal(), codec.Buffered(id));
    EXPECT_EQ(codec.Buffered(id) + client.Reply(id).body.size(), 200u * 1024);
    // A reset drops what waited.
    codec.Reset(id, kH2Cancel);
    EXPECT_EQ(codec.BufferedTotal(), 0u);
    EXPECT_FALSE(codec.WaitsForWindow(id));
  }
}

class H2CodecWideOpenClientTest : public H2CodecTest {
 protected:
  H2CodecWideOpenClientTest() : H2CodecTest(H2Settings{}, H2Client::Options{1 << 30, false, 1 << 30}) {}
};

TEST_F(H2CodecWideOpenClientTest, StreamsWithBodiesShareTheConnectionInTurn) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client_.Request(Get("/" + std::to_string(i))));
  Exchange();
  for (int32_t id : ids) {
    codec_.SubmitReply(id, 200, Headers(), true);
    codec_.AppendBody(id, std::string(300 * 1024, 'x'));
  }
  // A part of the output, as one write to a busy socket would take it: every stream is in it.
  std::string out;
  while (out.size() < 200 * 1024) {
    auto chunk = codec_.TakeOutput();
    ASSERT_TRUE(chunk.ok());
    if (chunk.value().empty()) break;
    out += chunk.value();
  }
  ASSERT_TRUE(client_.Receive(out));
  for (int32_t id : ids) EXPECT_GT(client_.Reply(id).body.size(), 32u * 1024) << id;
}

// Reply body goes from the stream's buffer straight into the caller's output, a frame at a time:
// the output stops within a frame of its limit. A frame left waiting there has already taken its
// share of the client's windows, so it still goes out, with the right bytes, when the stream is
// reset meanwhile, and the connection carries on.
TEST_F(H2CodecTest, OutputStopsNearItsLimitAndAWaitingFrameGoesOutThroughAReset) {
  std::string body(100 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  constexpr size_t kLimit = 20 * 1024;
  constexpr size_t kLargestFrame = 9 + 16 * 1024;
  for (int round = 0; round < 5; ++round) {
    const int32_t id = client_.Request(Get("/big"));
    Exchange();
    codec_.SubmitReply(id, 200, Headers(), true);
    codec_.AppendBody(id, body);
    std::string out;
    ASSERT_TRUE(codec_.TakeOutput(out, kLimit).ok());
    EXPECT_GE(out.size(), kLimit);
    EXPECT_LE(out.size(), kLimit + kLargestFrame);

    codec_.Reset(id, kH2Cancel);
    ASSERT_TRUE(codec_.TakeOutput(out, SIZE_MAX).ok());
    ASSERT_TRUE(client_.Receive(out));
    Exchange();
    const testing::H2Reply& reply = client_.Reply(id);
    EXPECT_EQ(reply.reset, kH2Cancel);
    EXPECT_GT(reply.body.size(), 2u * 16 * 1024);  // the frame that waited came too
    EXPECT_EQ(reply.body, body.substr(0, reply.body.size()));
  }
  const int32_t last = client_.Request(Get("/last"));
  Exchange();
  codec_.SubmitReply(last, 200, Headers(), true);
  codec_.AppendBody(last, body);
  codec_.EndBody(last, Headers());
  Exchange();
  EXPECT_EQ(client_.Reply(last).body, body);
  EXPECT_TRUE(client_.Reply(last).ended);
}

class H2CodecLimitsTest : public H2CodecTest {
 protected:
  static H2Settings Limits() {
    H2Settings s;
    s.max_concurrent_streams = 10;
    s.max_header_bytes = 4096;
    return s;
  }
  H2CodecLimitsTest() : H2CodecTest(Limits()) {}
};

TEST_F(H2CodecLimitsTest, StreamsBeyondTheLimitAreRefused) {
  // Sent before the client could know the server's limit.
  std::vector<int32_t> ids;
  for (int i = 0; i < 14; ++i) ids.push_back(client_.Request(Get("/" + std::to_string(i))));
  ASSERT_TRUE(codec_.Receive(client_.TakeOutput()).ok());
  Exchange();
  EXPECT_EQ(client_.ServerSettings().at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 10u);
  EXPECT_EQ(events_.requests.size(), 10u);
  int refused = 0;
  for (int32_t id : ids) {
    if (!events_.requests.count(id)) {
      EXPECT_TRUE(client_.Reply(id).reset) << id;
      ++refused;
    }
  }
  EXPECT_EQ(refused, 4);
  for (const auto& [id, r] : events_.requests) codec_.SubmitReply(id, 204, Headers(), false);
  Exchange();
  EXPECT_FALSE(client_.GoawayCode());
}

// ---- hand-made frames: what a hostile client can make the codec do ------------------------------

namespace frames = testing::h2frames;

// A raw client: the preface and an empty SETTINGS, then whatever a test sends.
class H2CodecRawTest : public ::testing::Test {
 protected:
  void Open(const H2Settings& settings) {
    codec_ = std::make_unique<H2Codec>(events_, settings);
    events_.codec = codec_.get();
    ASSERT_TRUE(codec_->Receive(std::string(kPreface) + frames::Frame(frames::kSettings, 0, 0, "")).ok());
    Drain();
  }
  // The codec's output so far, parsed; it collects every frame seen.
  std::vector<frames::Parsed> Drain() {
    std::string out;
    for (;;) {
      auto chunk = codec_->TakeOutput();
      if (!chunk.ok() || chunk.value().empty()) break;
      out += chunk.value();
    }
    auto got = frames::Parse(out);
    seen_.insert(seen_.end(), got.begin(), got.end());
    return got;
  }
  // The error code of the GOAWAY the codec sent, if any.
  std::optional<uint32_t> Goaway() const {
    for (const auto& f : seen_) {
      if (f.type == frames::kGoaway && f.payload.size() >= 8) {
        return (uint8_t(f.payload[4]) << 24) | (uint8_t(f.payload[5]) << 16) | (uint8_t(f.payload[6]) << 8) |
               uint8_t(f.payload[7]);
      }
    }
    return std::nullopt;
  }
  size_t Count(uint8_t type) const {
    return std::count_if(seen_.begin(), seen_.end(), [type](const frames::Parsed& f) { return f.type == type; });
  }

  Recorder events_;
  std::unique_ptr<H2Codec> codec_;
  std::vector<frames::Parsed> seen_;
};

// One 4 KB table entry named 12,000 times by one byte each: 48 MB of fields from 16 KB. Decoding
// stops at the limit and the connection ends; a PING behind the block is never answered, so
// nothing after the block was looked at either. Blocks each just below the limit end the
// connection once the connection's budget of decoded bytes is spent.
TEST_F(H2CodecRawTest, HeaderListsPastTheirBoundsEndTheConnection) {
  H2Settings settings;
  settings.max_header_bytes = 64 * 1024;
  settings.header_bytes_burst = 1 << 20;
  settings.header_bytes_per_second = 1;  // no refill to speak of while the test runs
  {
    Open(settings);
    std::string block = frames::GetBlock() + frames::Indexed("x-a", std::string(4000, 'v'));
    for (int i = 0; i < 12000; ++i) block += frames::Ref(62);
    ASSERT_LE(block.size(), 16384u);
    const Status st =
        codec_->Receive(frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, 1, block) +
                        frames::Frame(frames::kPing, 0, 0, "12345678"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "http2: header list too large");
    Drain();
    EXPECT_EQ(Goaway(), kH2EnhanceYourCalm);
    EXPECT_EQ(Count(frames::kPing), 0u);
    EXPECT_TRUE(events_.requests.empty());
    EXPECT_FALSE(codec_->WantRead());
  }
  {
    seen_.clear();
    events_.requests.clear();
    Open(settings);
    // 15 references of 4,035 bytes each (name, value and 32), about 60 KB a block: 17 blocks
    // leave some of the connection's 1 MiB, the 18th takes the rest and more, and the 19th is
    // refused before it is decoded.
    std::string blocks;
    for (uint32_t i = 0; i < 40; ++i) {
      std::string block = frames::GetBlock();
      if (i == 0) block += frames::Indexed("x-a", std::string(4000, 'v'));
      for (int k = 0; k < 15; ++k) block += frames::Ref(62);
      blocks += frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, 1 + 2 * i, block);
    }
    const Status st = codec_->Receive(blocks);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "http2: too many header bytes on the connection");
    Drain();
    EXPECT_EQ(Goaway(), kH2EnhanceYourCalm);
    EXPECT_EQ(events_.requests.size(), 18u);
  }
}

// Streams reset before their reply ended come out of a budget; past it the connection ends.
// Resets after the reply (the client no longer sends a body the server did not need) are free.
TEST_F(H2CodecRawTest, ClientResetsBeyondTheirBudgetEndTheConnection) {
  H2Settings settings;
  settings.client_reset_burst = 10;
  settings.client_resets_per_second = 1;
  Open(settings);
  // Uploads answered at once, then reset by the client: not counted.
  events_.on_request = [this](int32_t id) { codec_->SubmitReply(id, 200, Headers(), false); };
  uint32_t id = 1;
  for (int i = 0; i < 30; ++i, id += 2) {
    ASSERT_TRUE(codec_->Receive(frames::Frame(frames::kHeaders, frames::kEndHeaders, id, frames::GetBlock())).ok());
    Drain();
    ASSERT_TRUE(codec_->Receive(frames::Frame(frames::kRstStream, 0, id, frames::U32(kH2Cancel))).ok()) << i;
  }
  EXPECT_EQ(events_.requests.size(), 30u);
  // Requests reset while they wait for their reply: the 11th is one too many.
  events_.on_request = nullptr;
  std::string rapid;
  for (int i = 0; i < 20; ++i, id += 2) {
    rapid += frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, id, frames::GetBlock());
    rapid += frames::Frame(frames::kRstStream, 0, id, frames::U32(kH2Cancel));
  }
  const Status st = codec_->Receive(rapid);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "http2: too many streams reset by the client");
  Drain();
  EXPECT_EQ(Goaway(), kH2EnhanceYourCalm);
  EXPECT_EQ(events_.requests.size(), 30u + 11u);
}

// What the linked nghttp2 enforces by itself (the distribution's build, not only its headers):
// CONTINUATION floods, floods of frames that it must acknowledge while the client reads nothing,
// and resets past its own limit, with the codec's reset budget out of the way.
TEST_F(H2CodecRawTest, TheLinkedLibraryEndsFloodingConnections) {
  struct Case {
    std::string name;
    std::function<std::string(uint32_t)> unit;  // one unit of the flood, for the n-th time
    int most;                                   // units taken at most before the connection ends
    bool read_output;                           // the client takes the server's frames as they come
    std::optional<uint32_t> goaway;             // the code, when the library's is the one to expect
  };
  const std::vector<Case> cases = {
      {"CONTINUATION flood",
       [](uint32_t n) {
         return n == 0 ? frames::Frame(frames::kHeaders, 0, 1, frames::GetBlock())
                       : frames::Frame(frames::kContinuation, 0, 1, "");
       },
       20, true, kH2EnhanceYourCalm},
      {"PING flood", [](uint32_t) { return frames::Frame(frames::kPing, 0, 0, "12345678"); }, 1100, false,
       kH2EnhanceYourCalm},
      {"SETTINGS flood", [](uint32_t) { return frames::Frame(frames::kSettings, 0, 0, ""); }, 1100, false,
       kH2EnhanceYourCalm},
      {"rapid reset",
       [](uint32_t n) {
         return frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, 1 + 2 * n,
                              frames::GetBlock()) +
                frames::Frame(frames::kRstStream, 0, 1 + 2 * n, frames::U32(kH2Cancel));
       },
       1100, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    H2Settings settings;
    settings.client_reset_burst = 1000000;
    Open(settings);
    // Ten times what it may take, so that a library that ends the flood later still fails here.
    int sent = 0;
    bool failed = false;
    for (; sent < 10 * c.most && !failed && codec_->WantRead(); ++sent) {
      failed = !codec_->Receive(c.unit(uint32_t(sent))).ok();
      if (c.read_output) Drain();
    }
    Drain();
    EXPECT_LE(sent, c.most);
    ASSERT_TRUE(Goaway().has_value());
    if (c.goaway) {
      EXPECT_EQ(Goaway(), *c.goaway);
    }
    EXPECT_FALSE(codec_->WantRead());
  }
}

// ---- frames on streams that are no longer open ---------------------------------------------------

// What the codec answers for frames on a stream by the state the stream is in (RFC 9113 section
// 5.1), whether the frames come one by one, in one read or a byte at a time. Every request's block
// indexes "x-t: 1" and every trailer block "x-t: 2", so that the next request, which names the
// newest table entry, shows whether an ignored block was decoded all the same.
TEST_F(H2CodecRawTest, FramesOnStreamsNoLongerOpenGetTheAnswerOfTheirState) {
  using frames::Frame;
  using frames::kData;
  using frames::kEndHeaders;
  using frames::kEndStream;
  using frames::kHeaders;
  const std::string request = frames::GetBlock() + frames::Indexed("x-t", "1");
  const std::string trailers = frames::Indexed("x-t", "2");
  const std::string rst = Frame(frames::kRstStream, 0, 1, frames::U32(kH2Cancel));
  auto headers = [](uint32_t id, bool end, const std::string& block) {
    return Frame(kHeaders, kEndHeaders | (end ? kEndStream : 0), id, block);
  };
  enum class Server { kNothing, kReply, kReset };  // what the server does with each request at once
  struct Case {
    std::string name;
    Server server;
    std::vector<std::string> frames;
    std::optional<uint32_t> goaway;  // the code the connection ends with; otherwise it goes on, and
    bool reset = false;              // stream 1 gets RST_STREAM STREAM_CLOSED, once
    std::string indexed;             // the newest table entry's value then
    // Whether it holds for frames that come in one read with the request too. A stream whose reset
    // is still on its way is open: nghttp2 ignores every frame for it, its own way.
    bool in_one_read = true;
  };
  const std::vector<Case> cases = {
      {"DATA after the client reset the stream",
       Server::kNothing,
       {headers(1, false, request), rst, Frame(kData, 0, 1, "abc"), Frame(kData, kEndStream, 1, "def")},
       std::nullopt,
       true,
       "1"},
      {"trailers after the client reset the stream",
       Server::kNothing,
       {headers(1, false, request), rst, headers(1, true, trailers), Frame(kData, 0, 1, "abc")},
       std::nullopt,
       true,
       "2"},
      {"DATA after both sides ended the stream",
       Server::kReply,
       {headers(1, true, request), Frame(kData, 0, 1, "abc")},
       kH2StreamClosed,
       false,
       ""},
      {"HEADERS after both sides ended the stream",
       Server::kReply,
       {headers(1, true, request), headers(1, true, trailers)},
       kH2StreamClosed,
       false,
       ""},
      {"DATA after the server reset the stream",
       Server::kReset,
       {headers(1, false, request), Frame(kData, 0, 1, "abc"), Frame(kData, kEndStream, 1, "def")},
       std::nullopt,
       false,
       "1"},
      {"trailers after the server reset the stream",
       Server::kReset,
       {headers(1, false, request), Frame(kData, 0, 1, "abc"), headers(1, true, trailers)},
       std::nullopt,
       false,
       "2"},
      {"a second header block after the server reset the stream",
       Server::kReset,
       {headers(1, false, request), headers(1, true, trailers), headers(1, true, trailers)},
       kH2StreamClosed,
       false,
       "",
       false},
      {"HEADERS with an id below one opened",
       Server::kNothing,
       {headers(5, true, request), headers(3, true, request)},
       kH2ProtocolError,
       false,
       ""},
      {"HEADERS with an id below one opened, named by PRIORITY before",
       Server::kNothing,
       {Frame(frames::kPriority, 0, 3, frames::U32(0) + "\x10"), headers(5, true, request), headers(3, true, request)},
       kH2ProtocolError,
       false,
       ""},
      {"DATA on a stream id skipped",
       Server::kNothing,
       {headers(5, false, request), Frame(kData, 0, 3, "abc")},
       kH2StreamClosed,
       false,
       ""},
      // The section's other cases nghttp2 answers itself: pinned here for the library linked.
      {"DATA on an idle stream", Server::kNothing, {Frame(kData, 0, 1, "abc")}, kH2ProtocolError, false, ""},
      {"RST_STREAM on an idle stream", Server::kNothing, {rst}, kH2ProtocolError, false, ""},
      {"WINDOW_UPDATE on an idle stream",
       Server::kNothing,
       {Frame(frames::kWindowUpdate, 0, 1, frames::U32(100))},
       kH2ProtocolError,
       false,
       ""},
      {"CONTINUATION on an idle stream",
       Server::kNothing,
       {Frame(frames::kContinuation, kEndHeaders, 1, request)},
       kH2ProtocolError,
       false,
       ""},
      {"HEADERS with an even stream id", Server::kNothing, {headers(2, true, request)}, kH2ProtocolError, false, ""},
      {"DATA after the client ended its request",
       Server::kNothing,
       {headers(1, true, request), Frame(kData, 0, 1, "abc")},
       kH2StreamClosed,
       false,
       ""},
      {"HEADERS after the client ended its request",
       Server::kNothing,
       {headers(1, true, request), headers(1, true, trailers)},
       kH2StreamClosed,
       false,
       ""},
      {"CONTINUATION after the client reset the stream",
       Server::kNothing,
       {headers(1, false, request), rst, Frame(frames::kContinuation, kEndHeaders, 1, trailers)},
       kH2ProtocolError,
       false,
       ""},
      {"CONTINUATION after both sides ended the stream",
       Server::kReply,
       {headers(1, true, request), Frame(frames::kContinuation, kEndHeaders, 1, trailers)},
       kH2ProtocolError,
       false,
       ""},
  };
  enum class Feed { kFrames, kOneRead, kBytes };
  for (const Feed feed : {Feed::kFrames, Feed::kOneRead, Feed::kBytes}) {
    for (const Case& c : cases) {
      if (feed == Feed::kOneRead && !c.in_one_read) continue;
      SCOPED_TRACE(c.name + (feed == Feed::kFrames    ? ", frame by frame"
                             : feed == Feed::kOneRead ? ", in one read"
                                                      : ", a byte at a time"));
      events_ = Recorder();
      seen_.clear();
      Open(H2Settings{});
      events_.on_request = [this, &c](int32_t id) {
        if (c.server == Server::kReply) codec_->SubmitReply(id, 204, Headers(), false);
        if (c.server == Server::kReset) codec_->Reset(id, kH2Cancel);
      };
      std::vector<std::string> pieces;
      if (feed == Feed::kFrames) pieces = c.frames;
      if (feed == Feed::kOneRead) {
        pieces.emplace_back();
        for (const std::string& f : c.frames) pieces.back() += f;
      }
      if (feed == Feed::kBytes) {
        for (const std::string& f : c.frames) {
          for (char b : f) pieces.emplace_back(1, b);
        }
      }
      bool ok = true;
      for (size_t i = 0; i < pieces.size() && ok; ++i) {
        ok = codec_->Receive(pieces[i]).ok();
        Drain();
      }
      size_t closed_resets = 0;
      for (const auto& f : seen_) {
        if (f.type == frames::kRstStream && frames::RstCode(f) == kH2StreamClosed) {
          EXPECT_EQ(f.stream, 1u);
          ++closed_resets;
        }
      }
      EXPECT_EQ(closed_resets, c.reset ? 1u : 0u);
      EXPECT_FALSE(events_.requests.count(3)) << "a stream opened below the highest id";
      if (c.goaway) {
        // Receive fails for the answers the codec gives itself; nghttp2 only stops reading.
        EXPECT_EQ(Goaway(), c.goaway);
        EXPECT_FALSE(codec_->WantRead());
        continue;
      }
      ASSERT_TRUE(ok);
      EXPECT_FALSE(Goaway().has_value());
      if (c.reset) {
        // Nothing that came after the client's reset became an event.
        EXPECT_EQ(events_.bodies[1], "");
        EXPECT_FALSE(events_.ended.count(1));
      }
      ASSERT_TRUE(codec_->Receive(headers(9, true, frames::GetBlock() + frames::Ref(62))).ok());
      Drain();
      ASSERT_TRUE(events_.requests.count(9));
      EXPECT_EQ(events_.requests[9].fields.Get("x-t"), c.indexed);
    }
  }
}

// A header block that is ignored (the trailers of a stream the server reset) is decoded all the
// same, and costs the server as much: it comes out of the connection's budget of header bytes, at
// 8 times its size. Here each block names a 4 KB table entry 16,000 times.
TEST_F(H2CodecRawTest, IgnoredHeaderBlocksComeOutOfTheHeaderBudget) {
  using frames::Frame;
  H2Settings settings;
  settings.header_bytes_burst = 1 << 20;
  settings.header_bytes_per_second = 1;  // no refill to speak of while the test runs
  Open(settings);
  events_.on_request = [this](int32_t id) { codec_->Reset(id, kH2Cancel); };
  const std::string bomb =
      Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, 0, std::string(16000, '\xbe'));
  int accepted = 0;
  bool ok = true;
  for (uint32_t id = 1; ok && id < 100; id += 2) {
    std::string block = frames::GetBlock();
    if (id == 1) block += frames::Indexed("x-a", std::string(4000, 'v'));
    ok = codec_->Receive(Frame(frames::kHeaders, frames::kEndHeaders, id, block)).ok();
    Drain();
    if (!ok) break;
    std::string trailers = bomb;
    trailers[8] = char(id);
    ok = codec_->Receive(trailers).ok();
    Drain();
    accepted += ok;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(Goaway(), kH2EnhanceYourCalm);
  // 1 MiB less the requests' own fields, at 128,000 a block: the ninth leaves the budget spent.
  EXPECT_EQ(accepted, 9);
}

// DATA that is ignored took its share of the connection's window all the same: the window opens
// again for it, however much comes, and the connection goes on carrying other bodies.
TEST_F(H2CodecRawTest, IgnoredDataStillOpensTheConnectionWindow) {
  using frames::Frame;
  for (const bool by_client : {false, true}) {
    SCOPED_TRACE(by_client ? "reset by the client" : "reset by the server");
    events_ = Recorder();
    seen_.clear();
    H2Settings settings;
    settings.connection_window = 128 * 1024;
    Open(settings);
    // What the client may still send on the connection, from the server's WINDOW_UPDATEs.
    int64_t sent = 0;
    auto room = [&] {
      int64_t window = 65535;
      for (const auto& f : seen_) {
        if (f.type == frames::kWindowUpdate && f.stream == 0) window += frames::WindowIncrement(f);
      }
      return window - sent;
    };
    auto send = [&](uint32_t id, uint8_t flags, size_t n) {
      for (int i = 0; i < 100 && room() < int64_t(n); ++i) Drain();
      ASSERT_GE(room(), int64_t(n)) << "the connection's window stayed shut after " << sent << " bytes";
      ASSERT_TRUE(codec_->Receive(Frame(frames::kData, flags, id, std::string(n, 'd'))).ok());
      sent += int64_t(n);
      Drain();
    };
    events_.on_request = [this, by_client](int32_t id) {
      if (!by_client && id == 1) codec_->Reset(id, kH2Cancel);
    };
    ASSERT_TRUE(codec_->Receive(Frame(frames::kHeaders, frames::kEndHeaders, 1, frames::GetBlock())).ok());
    if (by_client) {
      ASSERT_TRUE(codec_->Receive(Frame(frames::kRstStream, 0, 1, frames::U32(kH2Cancel))).ok());
    }
    Drain();
    // Eight times the connection's window, none of it read by anyone.
    for (int i = 0; i < 64; ++i) send(1, 0, 16 * 1024);
    ASSERT_TRUE(codec_->Receive(Frame(frames::kHeaders, frames::kEndHeaders, 3, frames::GetBlock())).ok());
    send(3, frames::kEndStream, 16 * 1024);
    EXPECT_EQ(events_.bodies[3].size(), 16u * 1024);
    EXPECT_TRUE(events_.ended.count(3));
    EXPECT_EQ(events_.bodies[1], "");
    EXPECT_FALSE(Goaway().has_value());
  }
}

// CONNECT asks for a tunnel, which this server does not make: the stream is reset before anyone
// downstream hears of it, whatever form the request takes, and the connection goes on.
TEST_F(H2CodecTest, ConnectIsResetWithoutAnEvent) {
  struct Case {
    std::string name;
    H2Fields fields;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "db.internal:5432"}}, std::nullopt},
      {"CONNECT with tunnel bytes", {{":method", "CONNECT"}, {":authority", "db.internal:5432"}}, "\x16\x03\x01"},
      {"CONNECT with a path",
       {{":method", "CONNECT"}, {":scheme", "https"}, {":authority", "a:443"}, {":path", "/"}},
       std::nullopt},
      {"extended CONNECT",
       {{":method", "CONNECT"},
        {":protocol", "websocket"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/chat"}},
       std::nullopt},
  };
  std::vector<int32_t> ids;
  for (const Case& c : cases) ids.push_back(client_.Request(c.fields, c.body, false));
  const int32_t good = client_.Request(Get("/after"));
  events_.on_request = [this](int32_t id) { codec_.SubmitReply(id, 204, Headers(), false); };
  Exchange();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(client_.Reply(ids[i]).reset, kH2ProtocolError) << cases[i].name;
    EXPECT_EQ(client_.Reply(ids[i]).status, 0) << cases[i].name;
    EXPECT_FALSE(events_.requests.count(ids[i])) << cases[i].name;
  }
  EXPECT_EQ(events_.requests.size(), 1u);
  EXPECT_EQ(client_.Reply(good).status, 204);
  EXPECT_FALSE(client_.GoawayCode());
}

// A reply that breaks off: the body buffered so far goes out, as the client's windows allow, and
// only then the reset, with nothing after it.
TEST_F(H2CodecSlowClientTest, ResetAfterBodyFollowsTheBufferedBody) {
  std::string body(40 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const int32_t id = client_.Request(Get("/broken"));
  const int32_t none = client_.Request(Get("/nothing-buffered"));
  Exchange();
  codec_.SubmitReply(id, 200, Headers(), true);
  codec_.AppendBody(id, body);
  codec_.ResetAfterBody(id, kH2InternalError);
  codec_.AppendBody(id, "late");
  codec_.EndBody(id, Headers());
  codec_.SubmitReply(none, 200, Headers(), true);
  codec_.ResetAfterBody(none, kH2InternalError);
  Exchange();
  // The client's window of 16 KiB holds the rest back, and the reset with it.
  EXPECT_EQ(client_.Reply(id).body, body.substr(0, 16 * 1024));
  EXPECT_FALSE(client_.Reply(id).reset);
  EXPECT_TRUE(codec_.WaitsForWindow(id));
  EXPECT_EQ(client_.Reply(none).status, 200);
  EXPECT_EQ(client_.Reply(none).reset, kH2InternalError);
  for (int i = 0; i < 10 && !client_.Reply(id).reset; ++i) {
    client_.Consume(id, 16 * 1024);
    Exchange();
  }
  EXPECT_EQ(client_.Reply(id).status, 200);
  EXPECT_EQ(client_.Reply(id).body, body);
  EXPECT_EQ(client_.Reply(id).reset, kH2InternalError);
  EXPECT_FALSE(client_.Reply(id).ended);
  EXPECT_EQ(codec_.BufferedTotal(), 0u);
  EXPECT_EQ(events_.closed[id], kH2InternalError);
  EXPECT_TRUE(events_.sent.empty()) << "no reply ended";
  EXPECT_FALSE(client_.GoawayCode());
}

}  // namespace
}  // namespace velanx::platform::http
