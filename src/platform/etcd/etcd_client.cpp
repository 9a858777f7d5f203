/*
 * Talks to an etcd cluster through its JSON gateway, by POST over HTTP/1.1, plain or TLS.
 * Client::Make checks the settings and fills a ClientState, of which only the preferred endpoint
 * index changes afterwards. Except for Watch, the methods of GatewayClient build a JSON body and
 * pass it to call, which tries the endpoints in turn; each try is an exchange that opens its own
 * connection through connectTo and drops it after the reply. Watch walks the endpoints itself and
 * runs two coroutines over one connection: readWatch splits the stream into JSON lines, and
 * pollStop closes the socket when the caller wants out.
 */
#include "platform/etcd/etcd_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "platform/text/format.h"

namespace velanx::platform::etcd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Operations awaited with this token return their error code as the first member of a tuple
// instead of throwing, which is why the I/O calls below unpack an error code and test it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The gateway's reply headers are a handful of short fields.
constexpr size_t kMaxHeader = 16 * 1024;
// How often a running watch asks its caller whether to stop.
constexpr auto kStopPoll = std::chrono::milliseconds(250);
// Bytes taken from the watch stream per read; the events in flight live in the line buffer,
// which max_reply bounds.
constexpr size_t kWatchChunk = 16 * 1024;

// ---- base64 (the gateway's form of bytes fields) ----

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits, padding the
// last group with '='. The single byte 'M' (0x4d) gives v = 0x4d0000, whose first two digits are
// 19 and 16, so the result is "TQ==". Empty input gives an empty string.
std::string encode64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Undoes encode64 and refuses a length that is not a multiple of four, a character outside the
// alphabet (line breaks included), and '=' anywhere but in the last two places of the last group.
// For "TQ==" the digits 19, 16, 0, 0 give v = 0x4d0000 and pad = 2, so only the top byte, 'M', is
// kept.
std::optional<std::string> decode64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      uint32_t d = 0;
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;  // data after padding
        const size_t at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        d = static_cast<uint32_t>(at);
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// ---- the gateway's JSON: int64s as strings, bytes as base64, zero values left out ----

int64_t int64Of(const json& object, const char* name) {
  // A missing field, one of another type, text with anything after the digits and a number outside
  // int64_t all come out as 0, so callers cannot tell these from a real zero. "42" gives 42 and
  // "42x" gives 0. An object that is really some other JSON type also gives 0, as find then
  // returns end.
  const auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

bool boolOf(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string stringOf(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> bytesOf(const json& object, const char* name) {
  // An absent field reads as an empty string, which decodes to empty bytes: the gateway leaves out
  // an empty value, so this is no error.
  std::optional<std::string> bytes = decode64(stringOf(object, name));
  if (!bytes) return Error(text::Format("etcd: field %s is not base64", name));
  return std::move(*bytes);
}

int64_t headerRevision(const json& object) {
  const auto it = object.find("header");
  return it != object.end() && it->is_object() ? int64Of(*it, "revision") : 0;
}

Result<KeyValue> keyValueOf(const json& j) {
  if (!j.is_object()) return Error("etcd: a key-value is not an object");
  KeyValue kv;
  Result<std::string> key = bytesOf(j, "key");
  if (!key.ok()) return key.error();
  Result<std::string> value = bytesOf(j, "value");
  if (!value.ok()) return value.error();
  kv.key = std::move(key).value();
  kv.value = std::move(value).value();
  kv.create_revision = int64Of(j, "create_revision");
  kv.mod_revision = int64Of(j, "mod_revision");
  kv.version = int64Of(j, "version");
  kv.lease = int64Of(j, "lease");
  return kv;
}

Result<RangeResult> rangeOf(const json& j, int64_t fallbackRevision) {
  RangeResult out;
  out.revision = headerRevision(j);
  // The fallback serves a range inside a transaction, whose own header may lack a revision; Txn
  // passes the revision of the whole reply.
  if (out.revision == 0) out.revision = fallbackRevision;
  // A missing kvs means that no key matched, while one bad entry fails the whole result.
  if (const auto it = j.find("kvs"); it != j.end()) {
    if (!it->is_array()) return Error("etcd: kvs is not a list");
    for (const json& item : *it) {
      Result<KeyValue> kv = keyValueOf(item);
      if (!kv.ok()) return kv.error();
      out.kvs.push_back(std::move(kv).value());
    }
  }
  return out;
}

// Without range_end etcd addresses the single key; with it, the keys from key up to but not
// including range_end. Leaving the field out for an empty rangeEnd therefore keeps a Delete to one
// key.
json keyRange(const std::string& key, const std::string& rangeEnd) {
  json j = {{"key", encode64(key)}};
  if (!rangeEnd.empty()) j["range_end"] = encode64(rangeEnd);
  return j;
}

json opJson(const TxnOp& op) {
  switch (op.kind) {
    case TxnOp::Kind::kPut: {
      json put = {{"key", encode64(op.key)}, {"value", encode64(op.value)}};
      // Written as a decimal string, the JSON form of an int64, and left out at 0, which means no
      // lease.
      if (op.lease != 0) put["lease"] = std::to_string(op.lease);
      return {{"request_put", std::move(put)}};
    }
    case TxnOp::Kind::kDelete:
      return {{"request_delete_range", keyRange(op.key, op.range_end)}};
    case TxnOp::Kind::kRange:
      return {{"request_range", keyRange(op.key, op.range_end)}};
  }
  return {};
}

// The target decides which field carries the expected value, and the comparison is for equality in
// each case. With kCreateRevision and number 0 the condition holds only while the key does not
// exist, since etcd gives an absent key the create revision 0.
json compareJson(const Compare& c) {
  json j = {{"key", encode64(c.key)}, {"result", "EQUAL"}};
  switch (c.target) {
    case Compare::Target::kCreateRevision:
      j["target"] = "CREATE";
      j["create_revision"] = std::to_string(c.number);
      break;
    case Compare::Target::kModRevision:
      j["target"] = "MOD";
      j["mod_revision"] = std::to_string(c.number);
      break;
    case Compare::Target::kVersion:
      j["target"] = "VERSION";
      j["version"] = std::to_string(c.number);
      break;
    case Compare::Target::kValue:
      j["target"] = "VALUE";
      j["value"] = encode64(c.value);
      break;
  }
  return j;
}

// The text of an error object ({"error": "...", "message": "...", "code": n}); streamed replies
// carry it one level down ({"error": {"message": ...}}).
std::string errorMessageOf(const json& j) {
  if (!j.is_object()) return {};
  std::string message = stringOf(j, "message");
  if (message.empty()) message = stringOf(j, "error");
  if (message.empty()) {
    if (const auto it = j.find("error"); it != j.end() && it->is_object()) return errorMessageOf(*it);
  }
  return message;
}

// ---- endpoints ----

struct Endpoint {
  std::string url;  // as given, for messages
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  bool hostIsAddress = false;
};

bool isLoopback(const Endpoint& e) {
  if (e.host == "localhost") return true;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(e.host, ec);
  return !ec && address.is_loopback();
}

Result<Endpoint> parseEndpoint(const std::string& url) {
  Endpoint e;
  e.url = url;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    e.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Error(text::Format("etcd endpoint %q: not an http or https URL", url));
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return Error(text::Format("etcd endpoint %q: only scheme, host and port are allowed", url));
  }
  std::string_view host = rest;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error(text::Format("etcd endpoint %q: bad host", url));
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error(text::Format("etcd endpoint %q: bad host", url));
      port = after.substr(1);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error(text::Format("etcd endpoint %q: no host", url));
  if (port.empty()) port = "2379";
  int portNumber = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // Testing end refuses trailing text such as "2379x", of which from_chars would read 2379 and
  // report success.
  if (ec != std::errc() || end != port.data() + port.size() || portNumber < 1 || portNumber > 65535) {
    return Error(text::Format("etcd endpoint %q: bad port", url));
  }
  // The host is later written into the Host header as it stands, where a space or a line break
  // would spoil the request.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return Error(text::Format("etcd endpoint %q: bad host", url));
  }
  e.host = std::string(host);
  e.port = std::string(port);
  boost::system::error_code addressError;
  (void)asio::ip::make_address(e.host, addressError);
  e.hostIsAddress = !addressError;
  return e;
}

std::string ioErrorText(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// One connection to one member: plain TCP or TLS over it.
struct Connection {
  // Exactly one of plain and tls is set, by connectTo, before the Connection is used; tcp relies
  // on it, dereferencing plain whenever tls is empty.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;  // bytes read past a reply's end; a reply's header bounds it

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void Close() {
    boost::system::error_code ignored;
    tcp().socket().close(ignored);
  }
};

// What a member answered.
struct Reply {
  int status = 0;
  std::string body;
};

// Whether another member may do better: the member is cut off from its cluster or has no leader.
bool memberUnavailable(const Reply& reply, const json& body) {
  // A status below 500 is never a reason to move on, whatever its text. A 503 counts whatever body
  // says, so a body that did not parse may be passed; its look-ups then yield 0 and empty text.
  if (reply.status < 500) return false;
  if (reply.status == 503 || int64Of(body, "code") == 14) return true;  // gRPC UNAVAILABLE
  const std::string message = errorMessageOf(body);
  return message.find("no leader") != std::string::npos || message.find("leader changed") != std::string::npos ||
         message.find("unavailable") != std::string::npos;
}

// Shared by all calls on the client. endpoints and tlsContext are fixed once Make returns, so a
// reference to an Endpoint stays valid across co_await for the client's life. preferred is only a
// hint: whichever concurrent call stores last wins, and the index it holds is below
// endpoints.size().
struct ClientState {
  ClientSettings settings;
  std::vector<Endpoint> endpoints;
  std::optional<asio::ssl::context> tlsContext;
  std::atomic<size_t> preferred{0};  // the endpoint that last answered
};

// A connected (and, for https, verified) connection to e, or why not; done by the deadline.
asio::awaitable<Result<std::unique_ptr<Connection>>> connectTo(ClientState& state, const Endpoint& e,
                                                               Clock::time_point deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto conn = std::make_unique<Connection>();
  if (e.tls) {
    conn->tls.emplace(executor, *state.tlsContext);
  } else {
    conn->plain.emplace(executor);
  }
  // The resolver has no time-out of its own: the deadline races it.
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  // The || operator cancels the branch that loses and waits for it to end, so both may refer to
  // locals of this frame. Index 0 is the resolver; as the token does not throw, a failed look-up
  // also arrives there, with rec set.
  auto resolved = co_await (resolver.async_resolve(e.host, e.port, kUseTuple) || timer.async_wait(kUseTuple));
  if (resolved.index() != 0) co_return Error(text::Format("%s: look-up timed out", e.url));
  auto [rec, addresses] = std::get<0>(std::move(resolved));
  if (rec) co_return Error(text::Format("%s: look-up: %s", e.url, ioErrorText(rec)));

  beast::tcp_stream& tcpStream = conn->tcp();
  // The expiry is an absolute time that also covers the TLS handshake below, so connect and
  // handshake share what the look-up left of the deadline.
  tcpStream.expires_at(deadline);
  auto [cec, connected] = co_await tcpStream.async_connect(addresses, kUseTuple);
  if (cec) co_return Error(text::Format("%s: connect: %s", e.url, ioErrorText(cec)));
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);
  // A watch may sit idle for hours; keep-alive probes find a member that vanished.
  tcpStream.socket().set_option(asio::socket_base::keep_alive(true), ignored);
  if (!e.tls) co_return std::move(conn);

  SSL* ssl = conn->tls->native_handle();
  // Chain verification alone would accept a trusted certificate issued for some other host; this
  // ties it to e.host. An address goes into the verify parameters and sends no server name, as SNI
  // carries only DNS names; a name is set both for SNI and for the check.
  const bool named =
      e.hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str()) == 1
                      : SSL_set_tlsext_host_name(ssl, e.host.c_str()) == 1 && SSL_set1_host(ssl, e.host.c_str()) == 1;
  if (!named) {
    ERR_clear_error();
    co_return Error(text::Format("%s: TLS set-up failed", e.url));
  }
  auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) {
    std::string reason = ioErrorText(hec);
    const long verify = SSL_get_verify_result(ssl);
    // The handshake error says only that verification failed; the verify result adds the cause,
    // such as an expired certificate.
    if (verify != X509_V_OK) reason += text::Format(" (%s)", X509_verify_cert_error_string(verify));
    ERR_clear_error();
    co_return Error(text::Format("%s: TLS handshake: %s", e.url, reason));
  }
  co_return std::move(conn);
}

http::request<http::string_body> makeRequest(const Endpoint& e, std::string_view path, std::string body) {
  http::request<http::string_body> req{http::verb::post, path, 11};
  // The port is left out only when it is the scheme's default: an https endpoint on 443 sends
  // "etcd1", while on 2379 it sends "etcd1:2379".
  req.set(http::field::host, e.port == (e.tls ? "443" : "80") ? e.host : e.host + ":" + e.port);
  req.set(http::field::content_type, "application/json");
  req.keep_alive(false);
  req.body() = std::move(body);
  // Must come after the body is set, since it derives Content-Length from it.
  req.prepare_payload();
  return req;
}

// Shared by plain and TLS connections, hence the Stream parameter. It sets no time limit itself
// and relies on the expiry that exchange put on the underlying tcp_stream. path is a view and e a
// reference, so what they refer to must live until the coroutine ends. An HTTP error status is
// still a Reply; a failed write or read, or a reply over the limits, gives an Error.
template <class Stream>
asio::awaitable<Result<Reply>> exchangeOn(Stream& stream, Connection& conn, const Endpoint& e, std::string_view path,
                                          std::string body, size_t maxReply) {
  http::request<http::string_body> req = makeRequest(e, path, std::move(body));
  auto [wec, written] = co_await http::async_write(stream, req, kUseTuple);
  if (wec) co_return Error(text::Format("%s%s: %s", e.url, path, ioErrorText(wec)));
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(maxReply);  // a longer reply fails
  auto [rec, read] = co_await http::async_read(stream, conn.buffer, parser, kUseTuple);
  if (rec) co_return Error(text::Format("%s%s: %s", e.url, path, ioErrorText(rec)));
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

// One request to one member, all of it (look-up, connect, handshake, exchange) by the deadline.
asio::awaitable<Result<Reply>> exchange(ClientState& state, const Endpoint& e, std::string_view path, std::string body,
                                        Clock::time_point deadline) {
  Result<std::unique_ptr<Connection>> made = co_await connectTo(state, e, deadline);
  if (!made.ok()) co_return made.error();
  std::unique_ptr<Connection> conn = std::move(made).value();
  conn->tcp().expires_at(deadline);
  if (conn->tls) {
    Result<Reply> reply = co_await exchangeOn(*conn->tls, *conn, e, path, std::move(body), state.settings.max_reply);
    co_return reply;
  }
  Result<Reply> reply = co_await exchangeOn(*conn->plain, *conn, e, path, std::move(body), state.settings.max_reply);
  co_return reply;
}

// ---- the watch stream ----

// Why a watch stream stopped, shared by the reader and the stop poll.
struct WatchRun {
  // The run lives in Watch's frame, which stays suspended until both coroutines have ended; that
  // keeps the pointers valid. stopped turns the error caused by closing the socket into Ok, and
  // tryNext tells Watch whether to go on to the next endpoint.
  Connection* conn = nullptr;
  std::function<bool()> stop;
  std::atomic<size_t>* preferred = nullptr;  // told of this member once it streams
  size_t index = 0;
  bool stopped = false;
  bool tryNext = false;  // the member failed before the stream began: another may do
};

// Takes one streamed object: Ok to read on, an error when the server ended the watch.
Status takeWatchObject(const std::string& line, const Client::OnEvents& onEvents) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("etcd watch: a streamed reply is not JSON");
  if (j.contains("error")) return Error(text::Format("etcd watch: %s", errorMessageOf(j)));
  const auto resultIt = j.find("result");
  if (resultIt == j.end() || !resultIt->is_object()) return Error("etcd watch: a streamed reply has no result");
  const json& result = *resultIt;
  // Tested before created, so a reply carrying both flags ends the watch instead of passing for a
  // successful start.
  if (boolOf(result, "canceled")) {
    if (const int64_t compacted = int64Of(result, "compact_revision"); compacted > 0) {
      return Error(text::Format("etcd watch: the start revision was compacted (the oldest kept is %d)", compacted));
    }
    const std::string reason = stringOf(result, "cancel_reason");
    return Error(text::Format("etcd watch: cancelled by the server%s", reason.empty() ? "" : ": " + reason));
  }
  if (boolOf(result, "created")) return Ok();
  // The batch is collected in full before onEvents sees it, so a malformed event fails the watch
  // without a part of its batch being delivered.
  std::vector<WatchEvent> events;
  if (const auto it = result.find("events"); it != result.end()) {
    if (!it->is_array()) return Error("etcd watch: events is not a list");
    for (const json& item : *it) {
      WatchEvent event;
      // PUT is the enum's zero value, which the gateway leaves out; a missing type therefore
      // counts as a put.
      event.type = stringOf(item, "type") == "DELETE" ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
      const auto kvIt = item.find("kv");
      if (kvIt == item.end()) return Error("etcd watch: an event without kv");
      Result<KeyValue> kv = keyValueOf(*kvIt);
      if (!kv.ok()) return kv.error();
      event.kv = std::move(kv).value();
      events.push_back(std::move(event));
    }
  }
  // An empty batch is a progress notification: the store reached this revision with nothing new.
  onEvents(events, headerRevision(result));
  return Ok();
}

// Reads in two phases: the response header under the request time-out, then the body with no time
// limit, cut into one JSON object per line. It returns Ok only after a stop; any other end is an
// error. tryNext is set only for failures before the stream has begun, since a restart on another
// member would go back to start_revision and repeat events already delivered.
template <class Stream>
asio::awaitable<Status> readWatch(Stream& stream, WatchRun& run, const Endpoint& e, const ClientSettings& settings,
                                  const Client::OnEvents& onEvents) {
  Connection& conn = *run.conn;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(boost::none);  // the stream lasts as long as the watch; each object is bounded below
  // The header comes at once: the member answers as soon as it has created the watch.
  conn.tcp().expires_after(settings.request_timeout);
  auto [hec, headerBytes] = co_await http::async_read_header(stream, conn.buffer, parser, kUseTuple);
  if (hec) {
    run.tryNext = true;
    co_return Error(text::Format("%s/v3/watch: %s", e.url, ioErrorText(hec)));
  }
  // Without this the header's time-out would still apply and end a quiet watch.
  conn.tcp().expires_never();
  if (parser.get().result_int() != 200) {
    // An error reply is short; read it whole, within the same bounds as any other.
    std::string body;
    std::array<char, kWatchChunk> chunk;
    conn.tcp().expires_after(settings.request_timeout);
    while (!parser.is_done() && body.size() < settings.max_reply) {
      // The parser writes into chunk and lowers size by what it stored: with 16000 of 16384 left,
      // 384 bytes have arrived. need_buffer only reports that chunk is full, so it counts as
      // progress, not as a failure.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [bec, n] = co_await http::async_read_some(stream, conn.buffer, parser, kUseTuple);
      if (bec && bec != http::error::need_buffer) break;
      body.append(chunk.data(), chunk.size() - parser.get().body().size);
    }
    const json j = json::parse(body, nullptr, false);
    const int status = static_cast<int>(parser.get().result_int());
    run.tryNext = memberUnavailable(Reply{status, {}}, j);
    co_return Error(text::Format("etcd watch: %s: %s (HTTP %d)", e.url, errorMessageOf(j), status));
  }
  run.preferred->store(run.index);

  // Bytes of the object being received: at most max_reply, checked after each read of at most
  // kWatchChunk.
  std::string pending;
  std::array<char, kWatchChunk> chunk;
  for (;;) {
    if (parser.is_done()) co_return Error(text::Format("etcd watch: %s ended the stream", e.url));
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [rec, n] = co_await http::async_read_some(stream, conn.buffer, parser, kUseTuple);
    // Must precede the error test: pollStop closes the socket, so a stopped read normally comes
    // back with an error.
    if (run.stopped) co_return Ok();
    if (rec && rec != http::error::need_buffer) {
      co_return Error(text::Format("etcd watch: %s: %s", e.url, ioErrorText(rec)));
    }
    const size_t got = chunk.size() - parser.get().body().size;
    size_t from = 0;
    // A read may hold several objects, or only a piece of one. With got = 10 and a line break at
    // index 6, bytes 0 to 5 complete pending, from becomes 7, and the 3 bytes left over begin the
    // next object after the loop.
    for (size_t i = 0; i < got; ++i) {
      if (chunk[i] != '\n') continue;
      pending.append(chunk.data() + from, i - from);
      from = i + 1;
      if (pending.find_first_not_of(" \r\t") == std::string::npos) {
        pending.clear();
        continue;
      }
      Status taken = takeWatchObject(pending, onEvents);
      pending.clear();
      if (!taken.ok()) co_return taken;
      // Asked after each object as well as by the timer, so that objects still waiting in this
      // chunk are not delivered once the caller wants to stop.
      if (run.stop()) {
        run.stopped = true;
        co_return Ok();
      }
    }
    pending.append(chunk.data() + from, got - from);
    if (pending.size() > settings.max_reply) {
      co_return Error(text::Format("etcd watch: a streamed reply exceeds %d bytes", settings.max_reply));
    }
  }
}

// Asks the caller every kStopPoll whether to stop; closing the socket ends the reader's wait.
asio::awaitable<void> pollStop(WatchRun& run) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kStopPoll);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;  // the reader ended first
    if (run.stop()) {
      run.stopped = true;
      run.conn->Close();
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<Status> runWatch(Stream& stream, WatchRun& run, const Endpoint& e, const ClientSettings& settings,
                                 const Client::OnEvents& onEvents) {
  // Whichever coroutine ends first cancels the other. A stop shows either as index 1 or as stopped
  // being set; both return Ok, whatever error the closed socket gave the reader.
  auto ended = co_await (readWatch(stream, run, e, settings, onEvents) || pollStop(run));
  if (ended.index() == 1 || run.stopped) co_return Ok();
  co_return std::get<0>(std::move(ended));
}

class GatewayClient final : public Client {
 public:
  explicit GatewayClient(std::unique_ptr<ClientState> state) : state_(std::move(state)) {}

  asio::awaitable<Result<RangeResult>> Range(std::string key, std::string range_end) override {
    json body = keyRange(key, range_end);
    Result<json> reply = co_await call("/v3/kv/range", std::move(body));
    if (!reply.ok()) co_return reply.error();
    co_return rangeOf(reply.value(), 0);
  }

  asio::awaitable<Result<int64_t>> Put(std::string key, std::string value, int64_t lease) override {
    json body = {{"key", encode64(key)}, {"value", encode64(value)}};
    if (lease != 0) body["lease"] = std::to_string(lease);
    Result<json> reply = co_await call("/v3/kv/put", std::move(body));
    if (!reply.ok()) co_return reply.error();
    co_return headerRevision(reply.value());
  }

  asio::awaitable<Result<int64_t>> Delete(std::string key, std::string range_end) override {
    json body = keyRange(key, range_end);
    Result<json> reply = co_await call("/v3/kv/deleterange", std::move(body));
    if (!reply.ok()) co_return reply.error();
    co_return headerRevision(reply.value());
  }

  asio::awaitable<Result<TxnResult>> Txn(std::vector<Compare> compare, std::vector<TxnOp> success,
                                         std::vector<TxnOp> failure) override {
    json body = {{"compare", json::array()}, {"success", json::array()}, {"failure", json::array()}};
    for (const Compare& c : compare) body["compare"].push_back(compareJson(c));
    for (const TxnOp& op : success) body["success"].push_back(opJson(op));
    for (const TxnOp& op : failure) body["failure"].push_back(opJson(op));
    Result<json> reply = co_await call("/v3/kv/txn", std::move(body));
    if (!reply.ok()) co_return reply.error();
    const json& j = reply.value();
    TxnResult out;
    out.succeeded = boolOf(j, "succeeded");
    out.revision = headerRevision(j);
    if (const auto it = j.find("responses"); it != j.end() && it->is_array()) {
      for (const json& response : *it) {
        // Puts and deletes are skipped, so ranges is numbered by range operations alone: for a
        // branch of put, range, delete, range it has two entries, ranges[0] for the second
        // operation and ranges[1] for the fourth.
        const auto range = response.find("response_range");
        if (range == response.end()) continue;
        Result<RangeResult> parsed = rangeOf(*range, out.revision);
        if (!parsed.ok()) co_return parsed.error();
        out.ranges.push_back(std::move(parsed).value());
      }
    }
    co_return out;
  }

  asio::awaitable<Result<int64_t>> LeaseGrant(std::chrono::seconds ttl) override {
    json body = {{"TTL", std::to_string(ttl.count())}};
    Result<json> reply = co_await call("/v3/lease/grant", std::move(body));
    if (!reply.ok()) co_return reply.error();
    if (const std::string error = stringOf(reply.value(), "error"); !error.empty()) {
      co_return Error(text::Format("etcd lease grant: %s", error));
    }
    const int64_t id = int64Of(reply.value(), "ID");
    // int64Of gives 0 for a missing ID, and 0 stands for no lease in Put, so it must not be
    // returned as one.
    if (id == 0) co_return Error("etcd lease grant: the reply has no lease");
    co_return id;
  }

  asio::awaitable<Status> LeaseKeepAlive(int64_t lease) override {
    json body = {{"ID", std::to_string(lease)}};
    Result<json> reply = co_await call("/v3/lease/keepalive", std::move(body));
    if (!reply.ok()) co_return reply.error();
    const json& j = reply.value();
    // Keep-alive is a streaming method of etcd, so its reply comes wrapped in result or error,
    // unlike the replies of the other calls.
    if (j.contains("error")) co_return Error(text::Format("etcd lease keep-alive: %s", errorMessageOf(j)));
    const auto result = j.find("result");
    // The member answers a lease it does not know with a time to live of zero, left out.
    if (result == j.end() || !result->is_object() || int64Of(*result, "TTL") <= 0) {
      co_return Error(text::Format("etcd lease %d has expired", lease));
    }
    co_return Ok();
  }

  asio::awaitable<Status> LeaseRevoke(int64_t lease) override {
    json body = {{"ID", std::to_string(lease)}};
    Result<json> reply = co_await call("/v3/lease/revoke", std::move(body));
    if (!reply.ok()) co_return reply.error();
    co_return Ok();
  }

  asio::awaitable<Status> Watch(std::string key, std::string range_end, int64_t start_revision, OnEvents on_events,
                                std::function<bool()> stop) override {
    json create = keyRange(key, range_end);
    // Without start_revision etcd starts at the present; a positive one replays the events kept
    // since then, that revision included.
    if (start_revision > 0) create["start_revision"] = std::to_string(start_revision);
    create["progress_notify"] = true;
    const std::string body = json{{"create_request", std::move(create)}}.dump();

    ClientState& state = *state_;
    const size_t count = state.endpoints.size();
    // The start is read once, so each endpoint gets at most one turn even if another call moves
    // preferred meanwhile: with first = 2 and count = 3 the order is 2, 0, 1.
    const size_t first = state.preferred.load();
    std::string failures;
    for (size_t i = 0; i < count; ++i) {
      if (stop()) co_return Ok();
      const size_t index = (first + i) % count;
      const Endpoint& e = state.endpoints[index];
      const Clock::time_point deadline = Clock::now() + state.settings.request_timeout;
      Result<std::unique_ptr<Connection>> made = co_await connectTo(state, e, deadline);
      if (!made.ok()) {
        failures += (failures.empty() ? "" : "; ") + made.error().Message();
        continue;
      }
      std::unique_ptr<Connection> conn = std::move(made).value();
      // Covers the write; readWatch then sets its own limit for the header, so a start can take up
      // to two request time-outs per endpoint.
      conn->tcp().expires_at(deadline);
      http::request<http::string_body> req = makeRequest(e, "/v3/watch", body);
      boost::system::error_code wec;
      if (conn->tls) {
        auto [ec, n] = co_await http::async_write(*conn->tls, req, kUseTuple);
        wec = ec;
      } else {
        auto [ec, n] = co_await http::async_write(*conn->plain, req, kUseTuple);
        wec = ec;
      }
      if (wec) {
        failures += (failures.empty() ? "" : "; ") + text::Format("%s/v3/watch: %s", e.url, ioErrorText(wec));
        continue;
      }
      WatchRun run{conn.get(), stop, &state.preferred, index};
      // The reader and the stop poll share the connection and the run: a strand keeps them from
      // running at once should the caller's executor have several threads.
      const auto strand = asio::make_strand(co_await asio::this_coro::executor);
      Status ended;
      if (conn->tls) {
        asio::awaitable<Status> reader = runWatch(*conn->tls, run, e, state.settings, on_events);
        // co_spawn runs the reader on the strand, and co_await keeps this frame, with conn and run
        // in it, alive until it has finished.
        ended = co_await asio::co_spawn(strand, std::move(reader), asio::use_awaitable);
      } else {
        asio::awaitable<Status> reader = runWatch(*conn->plain, run, e, state.settings, on_events);
        ended = co_await asio::co_spawn(strand, std::move(reader), asio::use_awaitable);
      }
      // Ok here means a stop. An error after the stream began is returned as it is, and the caller
      // decides from which revision to watch again.
      if (ended.ok() || !run.tryNext) co_return ended;
      failures += (failures.empty() ? "" : "; ") + ended.error().Message();
    }
    co_return Error(text::Format("etcd watch: no endpoint answered: %s", failures));
  }

 private:
  // POSTs body to path on the first member that answers, starting with the one that last did;
  // each attempt has the request time-out, so the whole call at most endpoints x time-out.
  asio::awaitable<Result<json>> call(std::string_view path, json body) {
    // Each member's turn has one of three outcomes: a 200 with a JSON object is the result; an
    // unreachable or unavailable member adds to failures and the next is tried; another answer is
    // an error about the request itself and ends the call.
    ClientState& state = *state_;
    const std::string text = body.dump();
    const size_t count = state.endpoints.size();
    const size_t first = state.preferred.load();
    std::string failures;
    for (size_t i = 0; i < count; ++i) {
      const size_t index = (first + i) % count;
      const Endpoint& e = state.endpoints[index];
      const Clock::time_point deadline = Clock::now() + state.settings.request_timeout;
      Result<Reply> reply = co_await exchange(state, e, path, text, deadline);
      if (!reply.ok()) {
        failures += (failures.empty() ? "" : "; ") + reply.error().Message();
        continue;
      }
      json j = json::parse(reply.value().body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        // A reply that is not a JSON object moves on only at 500 and above; a 404 page, say, fails
        // the call at once.
        if (reply.value().status >= 500) {
          failures += (failures.empty() ? "" : "; ") + text::Format("%s%s: HTTP %d", e.url, path, reply.value().status);
          continue;
        }
        co_return Error(text::Format("etcd %s: HTTP %d with a reply that is not JSON", path, reply.value().status));
      }
      if (reply.value().status == 200) {
        state.preferred.store(index);
        co_return std::move(j);
      }
      const std::string message = errorMessageOf(j);
      if (memberUnavailable(reply.value(), j)) {
        failures += (failures.empty() ? "" : "; ") + text::Format("%s%s: %s", e.url, path, message);
        continue;
      }
      // The member did answer, though it refused the request, so it becomes first choice just as
      // after a 200.
      state.preferred.store(index);
      co_return Error(text::Format("etcd %s: %s", path,
                                   message.empty() ? "HTTP " + std::to_string(reply.value().status) : message));
    }
    co_return Error(text::Format("etcd %s: no endpoint answered: %s", path, failures));
  }

  std::unique_ptr<ClientState> state_;
};

}  // namespace

// Gives the end of the key range that holds every key with the prefix: the last byte below 0xff is
// raised by one and the 0xff bytes behind it are dropped. "ab" gives "ac", and "a\xff" gives "b".
// etcd orders keys by unsigned bytes, hence the casts: as a signed char 0xff would be -1 and pass
// the test.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // Every byte 0xff (or no prefix): etcd reads "\0" as "every key from the start key on".
  return std::string(1, '\0');
}

Result<std::shared_ptr<Client>> Client::Make(ClientSettings settings) {
  auto state = std::make_unique<ClientState>();
  if (settings.endpoints.empty()) return Error("etcd: no endpoint");
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    return Error("etcd: a client certificate needs both its certificate and its key file");
  }
  if (settings.request_timeout.count() <= 0) return Error("etcd: the request time-out must be positive");
  bool anyTls = false;
  for (const std::string& url : settings.endpoints) {
    Result<Endpoint> e = parseEndpoint(url);
    if (!e.ok()) return e.error();
    // Keys and certificates travel through this client: in the clear only within this machine.
    if (!e.value().tls && !isLoopback(e.value())) {
      return Error(text::Format("etcd endpoint %q: plain http is only allowed to a loopback address; use https", url));
    }
    anyTls = anyTls || e.value().tls;
    state->endpoints.push_back(std::move(e).value());
  }
  // The context exists just when an https endpoint does, the condition under which connectTo
  // dereferences it.
  if (anyTls) {
    state->tlsContext.emplace(asio::ssl::context::tls_client);
    asio::ssl::context& ctx = *state->tlsContext;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    // Streams made from this context inherit the mode; without it a client handshake would go on
    // past a certificate that fails verification.
    ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    // A new context trusts no root, so a given ca_file replaces the system's roots rather than
    // adding to them.
    if (settings.ca_file.empty()) {
      ctx.set_default_verify_paths(ec);
    } else {
      ctx.load_verify_file(settings.ca_file, ec);
    }
    if (ec) {
      ERR_clear_error();
      return Error(text::Format("etcd: cannot load the CA file %q: %s", settings.ca_file, ioErrorText(ec)));
    }
    if (!settings.cert_file.empty()) {
      ctx.use_certificate_chain_file(settings.cert_file, ec);
      if (ec) {
        ERR_clear_error();
        return Error(text::Format("etcd: cannot load the certificate %q: %s", settings.cert_file, ioErrorText(ec)));
      }
      ctx.use_private_key_file(settings.key_file, asio::ssl::context::pem, ec);
      // Catches a key that loads well but belongs to another certificate. The OpenSSL error is put
      // into ec so that one branch reports both kinds of failure.
      if (!ec && SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        ec = boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      }
      if (ec) {
        ERR_clear_error();
        return Error(text::Format("etcd: cannot load the key %q: %s", settings.key_file, ioErrorText(ec)));
      }
    }
  }
  state->settings = std::move(settings);
  return std::shared_ptr<Client>(std::make_shared<GatewayClient>(std::move(state)));
}

}  // namespace velanx::platform::etcd
