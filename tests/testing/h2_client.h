// An HTTP/2 client for tests, built on nghttp2's own client session, so that frame-level cases
// (resets, trailers, windows held shut, malformed requests that ordinary clients refuse to send)
// can be driven exactly. H2Client works on bytes in memory; H2TlsClient runs it over a real TLS
// connection with ALPN "h2". Header-only; not thread-safe.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velanx::testing {

// Hand-made frames, for what no well-behaved client sends.
namespace h2frames {

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6, kGoaway = 0x7,
                  kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint8_t kPriority = 0x2, kWindowUpdate = 0x8;

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  for (char c : {char(n >> 16), char(n >> 8), char(n), char(type), char(flags), char(stream >> 24), char(stream >> 16),
                 char(stream >> 8), char(stream)}) {
    f += c;
  }
  f += payload;
  return f;
}
inline std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// An HPACK integer with an n-bit prefix whose other bits are `first`.
inline std::string Int(uint32_t v, int bits, uint8_t first) {
  const uint32_t max = (1u << bits) - 1;
  std::string s;
  if (v < max) return std::string(1, char(first | v));
  s += char(first | max);
  for (v -= max; v >= 128; v >>= 7) s += char(0x80 | (v & 0x7f));
  s += char(v);
  return s;
}
// GET https://a/ from the static table, the authority not indexed.
inline std::string GetBlock() { return std::string("\x82\x87\x84\x01\x01") + "a"; }
// A field added to the dynamic table (a new name).
inline std::string Indexed(std::string_view name, std::string_view value) {
  return "\x40" + Int(uint32_t(name.size()), 7, 0) + std::string(name) + Int(uint32_t(value.size()), 7, 0) +
         std::string(value);
}
// A reference to entry i of the tables (62 is the newest dynamic one).
inline std::string Ref(uint32_t i) { return Int(i, 7, 0x80); }

struct Parsed {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};
inline std::vector<Parsed> Parse(std::string_view in) {
  std::vector<Parsed> out;
  while (in.size() >= 9) {
    const size_t len = (uint8_t(in[0]) << 16) | (uint8_t(in[1]) << 8) | uint8_t(in[2]);
    if (in.size() < 9 + len) break;
    const uint32_t id =
        ((uint8_t(in[5]) & 0x7f) << 24) | (uint8_t(in[6]) << 16) | (uint8_t(in[7]) << 8) | uint8_t(in[8]);
    out.push_back({uint8_t(in[3]), uint8_t(in[4]), id, std::string(in.substr(9, len))});
    in.remove_prefix(9 + len);
  }
  return out;
}

// The error code of a RST_STREAM frame's payload.
inline uint32_t RstCode(const Parsed& f) {
  if (f.payload.size() < 4) return 0xffffffff;
  return (uint32_t(uint8_t(f.payload[0])) << 24) | (uint8_t(f.payload[1]) << 16) | (uint8_t(f.payload[2]) << 8) |
         uint8_t(f.payload[3]);
}
// The increment of a WINDOW_UPDATE frame's payload.
inline uint32_t WindowIncrement(const Parsed& f) { return RstCode(f) & 0x7fffffff; }

// The connection preface and an empty SETTINGS frame.
inline std::string Preface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + Frame(kSettings, 0, 0, "");
}
// The error code of a GOAWAY frame's payload.
inline uint32_t GoawayCode(const Parsed& f) {
  if (f.payload.size() < 8) return 0xffffffff;
  return (uint32_t(uint8_t(f.payload[4])) << 24) | (uint8_t(f.payload[5]) << 16) | (uint8_t(f.payload[6]) << 8) |
         uint8_t(f.payload[7]);
}
// HPACK: one 4000-byte field named `refs` times by one byte each after it was indexed, on a GET
// of stream `id`, all in one HEADERS frame (12,000 references fit one frame of 16 KiB).
inline std::string HpackBomb(uint32_t id, int refs) {
  std::string block = GetBlock() + Indexed("x-a", std::string(4000, 'v'));
  for (int i = 0; i < refs; ++i) block += Ref(62);
  return Frame(kHeaders, kEndHeaders | kEndStream, id, block);
}

}  // namespace h2frames

using H2Fields = std::vector<std::pair<std::string, std::string>>;

// What came back on one stream.
struct H2Reply {
  int status = 0;
  std::vector<int> interim;  // 1xx statuses, in order
  H2Fields header;
  std::string body;
  H2Fields trailer;
  bool ended = false;             // END_STREAM arrived
  bool closed = false;            // the stream is closed
  std::optional<uint32_t> reset;  // RST_STREAM error code, either direction
  uint64_t sent = 0;              // request body bytes that went into DATA frames

  std::string Get(std::string_view name) const {
    for (const auto& [n, v] : header) {
      if (n == name) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [n, v] : header) {
      if (n == name) return true;
    }
    return false;
  }
};

class H2Client {
 public:
  struct Options {
    uint32_t initial_window = 65535;
    // When set, received body bytes are handed back only through Consume.
    bool manual_window = false;
    // The connection's receive window when above the protocol's 65535.
    int32_t connection_window = 65535;
  };

  explicit H2Client(Options options = Options{65535, false, 65535}) : options_(options) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (options_.manual_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    // Lets a test open more streams than the server allows, before its SETTINGS arrive.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_window},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
    if (options_.connection_window > 65535) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, options_.connection_window);
    }
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream. Fields go out as given (pseudo-header fields included, in order, names
  // unchanged). body: nullopt for none (END_STREAM on HEADERS); otherwise the body so far, more
  // through AppendBody, ended by EndBody (or at once when end_body).
  int32_t Request(const H2Fields& fields, std::optional<std::string> body = std::nullopt, bool end_body = true) {
    // Names go out exactly as given (nghttp2 would lower-case them), so they must outlive the
    // frame: the client keeps every list it sent.
    kept_.push_back(std::make_unique<H2Fields>(fields));
    std::vector<nghttp2_nv> nva = toNva(*kept_.back(), NGHTTP2_NV_FLAG_NO_COPY_NAME);
    if (!body) return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    auto out = std::make_unique<Upload>();
    out->data = std::move(*body);
    out->eof = end_body;
    nghttp2_data_provider provider{};
    provider.read_callback = readUpload;
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id > 0) uploads_[id] = std::move(out);
    return id;
  }
  // A GET of path on authority.
  int32_t Get(const std::string& authority, const std::string& path, H2Fields extra = {}) {
    H2Fields f{{":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return Request(f);
  }

  void AppendBody(int32_t id, std::string_view more) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    it->second->data.append(more);
    resume(id, *it->second);
  }
  void EndBody(int32_t id, H2Fields trailers = {}) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    it->second->eof = true;
    it->second->trailers = std::move(trailers);
    resume(id, *it->second);
  }
  // Request body bytes of the stream not yet put into frames.
  size_t Unsent(int32_t id) const {
    auto it = uploads_.find(id);
    return it == uploads_.end() ? 0 : it->second->data.size() - it->second->taken;
  }

  void Reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }
  void Ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
  void Consume(int32_t id, size_t n) { nghttp2_session_consume(session_, id, n); }
  void Goaway() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

  // Everything the client has to send now (the connection preface first).
  std::string TakeOutput() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out;
  }
  // False when the bytes broke the session (a connection error on the client's side).
  bool Receive(std::string_view bytes) {
    const ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return n >= 0;
  }

  H2Reply& Reply(int32_t id) { return replies_[id]; }
  const std::map<int32_t, H2Reply>& Replies() const { return replies_; }
  std::optional<uint32_t> GoawayCode() const { return goaway_; }
  // The server's SETTINGS values as received (id -> value).
  const std::map<int32_t, uint32_t>& ServerSettings() const { return settings_; }

 private:
  struct Upload {
    std::string data;
    size_t taken = 0;
    bool eof = false;
    bool deferred = false;
    H2Fields trailers;
  };

  static std::vector<nghttp2_nv> toNva(const H2Fields& fields, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), flags});
    }
    return nva;
  }

  void resume(int32_t id, Upload& u) {
    if (!u.deferred) return;
    u.deferred = false;
    nghttp2_session_resume_data(session_, id);
  }

  static H2Client& of(void* ud) { return *static_cast<H2Client*>(ud); }

  static ssize_t readUpload(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* ud) {
    H2Client& c = of(ud);
    auto it = c.uploads_.find(id);
    if (it == c.uploads_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Upload& u = *it->second;
    const size_t avail = u.data.size() - u.taken;
    if (avail == 0 && !u.eof) {
      u.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, avail);
    std::memcpy(buf, u.data.data() + u.taken, n);
    u.taken += n;
    c.replies_[id].sent += n;
    if (u.taken == u.data.size()) {
      u.data.clear();
      u.taken = 0;
    }
    if (u.eof && u.data.size() == u.taken) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!u.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nva = toNva(u.trailers);
        nghttp2_submit_trailer(s, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    of(ud).block_has_status_[frame->hd.stream_id] = false;
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Client& c = of(ud);
    const int32_t id = frame->hd.stream_id;
    H2Reply& r = c.replies_[id];
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      c.block_has_status_[id] = true;
      const int status = std::stoi(v);
      if (status < 200) {
        r.interim.push_back(status);
      } else {
        r.status = status;
      }
    } else if (c.block_has_status_[id]) {
      if (r.status != 0) r.header.emplace_back(n, v);
    } else {
      r.trailer.emplace_back(n, v);  // a header block without a status ends the reply
    }
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    H2Client& c = of(ud);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c.replies_[id].ended = true;
        break;
      case NGHTTP2_RST_STREAM:
        c.replies_[id].reset = frame->rst_stream.error_code;
        break;
      case NGHTTP2_GOAWAY:
        c.goaway_ = frame->goaway.error_code;
        break;
      case NGHTTP2_SETTINGS:
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          c.settings_[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
        }
        break;
      default:
        break;
    }
    return 0;
  }
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) of(ud).replies_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    of(ud).replies_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    H2Client& c = of(ud);
    c.replies_[id].closed = true;
    c.uploads_.erase(id);
    return 0;
  }

  Options options_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, H2Reply> replies_;
  std::map<int32_t, bool> block_has_status_;
  std::map<int32_t, std::unique_ptr<Upload>> uploads_;
  std::map<int32_t, uint32_t> settings_;
  std::optional<uint32_t> goaway_;
  std::vector<std::unique_ptr<H2Fields>> kept_;
};

// A TLS client connection on 127.0.0.1 with blocking-style helpers over a non-blocking socket.
// ALPN offers the given protocols; the certificate is not verified.
class TlsClientConn {
 public:
  TlsClientConn(uint16_t port, const std::string& alpn = "h2", const std::string& sni = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_msg_callback(ssl_, countRecord);
    SSL_set_msg_callback_arg(ssl_, this);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
    std::string wire;
    wire += static_cast<char>(alpn.size());
    wire += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      if (!waitFor(SSL_get_error(ssl_, rc), deadline)) return;
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    alpn_.assign(reinterpret_cast<const char*>(proto), len);
    ok_ = true;
  }
  ~TlsClientConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClientConn(const TlsClientConn&) = delete;
  TlsClientConn& operator=(const TlsClientConn&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Alpn() const { return alpn_; }

  // Sends everything; false when the connection failed or the time ran out.
  bool Send(std::string_view data, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (!waitFor(SSL_get_error(ssl_, n), deadline)) return false;
    }
    return true;
  }
  // Whatever arrives within the time (empty on time-out); closed() tells whether the peer ended.
  std::string Receive(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
        closed_ = true;
        ERR_clear_error();
        return {};
      }
      if (!waitFor(err, deadline)) return {};
    }
  }
  bool Closed() const { return closed_; }
  // TLS records received so far, handshake included.
  size_t RecordsReceived() const { return records_received_; }
  // Ends the TCP connection at once, without a TLS close.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

 private:
  bool waitFor(int ssl_error, std::chrono::steady_clock::time_point deadline) {
    short events = 0;
    if (ssl_error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      closed_ = true;
      ERR_clear_error();
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  static void countRecord(int write_p, int, int content_type, const void*, size_t, SSL*, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HEADER) ++static_cast<TlsClientConn*>(arg)->records_received_;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
  std::string alpn_;
  size_t records_received_ = 0;
};

// H2Client over a TlsClientConn.
class H2TlsClient {
 public:
  explicit H2TlsClient(uint16_t port, H2Client::Options options = H2Client::Options{65535, false, 65535},
                       const std::string& sni = {})
      : conn_(port, "h2", sni), client_(options) {
    EXPECT_TRUE(conn_.Ok());
    EXPECT_EQ(conn_.Alpn(), "h2");
  }

  H2Client& Session() { return client_; }
  TlsClientConn& Conn() { return conn_; }

  // Sends what the session has, then reads and feeds replies until done() holds, the connection
  // ends or the time runs out. Returns done().
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string out = client_.TakeOutput();
      if (!out.empty() && !conn_.Send(out)) return done();
      if (done()) return true;
      if (conn_.Closed() || std::chrono::steady_clock::now() >= deadline) return done();
      const std::string in = conn_.Receive(std::chrono::milliseconds(20));
      if (!in.empty() && !client_.Receive(in)) return done();
    }
  }
  // Until the stream is closed.
  bool PumpUntilClosed(int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return PumpUntil([this, id] { return client_.Reply(id).closed; }, limit);
  }
  // Sends and receives for a while without a goal.
  void PumpFor(std::chrono::milliseconds d) {
    PumpUntil([] { return false; }, d);
  }

 private:
  TlsClientConn conn_;
  H2Client client_;
};

}  // namespace velanx::testing
