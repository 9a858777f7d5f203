#include "platform/http/h2/h2_codec.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velanx::platform::http {
namespace {

// Fields that only mean something to one HTTP/1.1 connection; HTTP/2 peers treat a message that
// carries them as malformed.
bool isConnectionField(std::string_view lower) {
  switch (lower.size()) {
    case 2:
      return lower == "te";
    case 7:
      return lower == "upgrade";
    case 10:
      return lower == "connection" || lower == "keep-alive";
    case 16:
      return lower == "proxy-connection";
    case 17:
      return lower == "transfer-encoding";
    default:
      return false;
  }
}

// The characters of a field name as HTTP/2 sends them (token characters, letters lowered); 0 for
// one that no name may hold. One look-up per byte both lowers and checks a name.
constexpr auto kNameChars = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (kTokenChars[c]) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

bool isSpaceOrControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// Whether each of the eight bytes is a lower-case letter, a digit or a dash, as nearly every
// lowered field name's bytes are.
bool allAlnumOrDash8(uint64_t x) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  if ((x & kHigh) != 0) return false;
  // For bytes below 0x80: b + (0x80 - lo) has the high bit set when b >= lo, and b + (0x7f - hi)
  // when b > hi; neither sum carries into the next byte.
  const auto in = [x](unsigned lo, unsigned hi) { return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x7f - hi)); };
  return ((in('a', 'z') | in('0', '9') | in('-', '-')) & kHigh) == kHigh;
}

// Writes a field name lowered into `out`; false when it holds a byte that no name may hold. Names
// of letters, digits and dashes (all but a few) go a word at a time: the last word overlaps the
// one before it, and a name of four to seven bytes is two overlapping halves. Others go through
// the table.
bool lowerName(const char* src, size_t len, char* out) {
  if (len >= 8) {
    bool plain = true;
    for (size_t i = 0; plain && i + 8 < len; i += 8) {
      const uint64_t w = detail::LowerAscii8(detail::Load8(src + i));
      plain = allAlnumOrDash8(w);
      std::memcpy(out + i, &w, 8);
    }
    const uint64_t last = detail::LowerAscii8(detail::Load8(src + len - 8));
    if (plain && allAlnumOrDash8(last)) {
      std::memcpy(out + len - 8, &last, 8);
      return true;
    }
  } else if (len >= 4) {
    const uint64_t w = detail::LowerAscii8(detail::LoadShort(src, len));
    if (allAlnumOrDash8(w)) {
      const auto lo = static_cast<uint32_t>(w);
      const auto hi = static_cast<uint32_t>(w >> 32);
      std::memcpy(out, &lo, 4);
      std::memcpy(out + len - 4, &hi, 4);
      return true;
    }
  }
  unsigned invalid = 0;  // or'ed rather than branched on: no branch per byte
  for (size_t i = 0; i < len; ++i) {
    const char c = kNameChars[static_cast<unsigned char>(src[i])];
    invalid |= static_cast<unsigned>(c == 0);
    out[i] = c;
  }
  return invalid == 0;
}

// Name/value pairs for nghttp2, which copies them when they are submitted. Names are lowered
// into the list's own buffer; values are copied only when the list must outlive the fields it was
// made from (trailers, submitted later) or when one needs mending. A list that is cleared and
// filled again keeps its buffers, so a reply's header block costs no allocation.
class FieldList {
 public:
  enum class Values { kBorrowed, kOwned };

  explicit FieldList(Values values) : values_(values) {}

  void Clear() {
    bytes_.clear();
    entries_.clear();
  }
  // A field whose bytes stay valid until View's result has been used; nothing is checked.
  void AddBorrowed(std::string_view name, std::string_view value) {
    entries_.push_back(Entry{name.data(), 0, name.size(), value.data(), 0, value.size()});
  }
  // The sendable fields of a header block: names lower-cased; in values, control characters
  // (which would make the peer reject the whole reply) become spaces, and white space at
  // either end goes.
  void AddFields(const Headers& fields) {
    // The buffer grows once for the names (and owned values); a value mended in a borrowed list,
    // which is rare, grows it again. Entries hold offsets, which stay right when it moves.
    size_t need = 0;
    for (const HeaderField& f : fields) need += f.name.size() + (values_ == Values::kOwned ? f.value.size() : 0);
    size_t used = bytes_.size();
    bytes_.resize(used + need);
    entries_.reserve(entries_.size() + fields.Size());
    for (const HeaderField& f : fields) {
      const size_t len = f.name.size();
      if (len == 0) continue;
      char* const name_data = bytes_.data() + used;
      if (!lowerName(f.name.data(), len, name_data) || isConnectionField(std::string_view(name_data, len))) continue;
      Entry e{nullptr, used, len, nullptr, 0, 0};
      used += len;
      std::string_view v = f.value;
      while (!v.empty() && isSpaceOrControl(v.front())) v.remove_prefix(1);
      while (!v.empty() && isSpaceOrControl(v.back())) v.remove_suffix(1);
      e.value_len = v.size();
      const bool mend = MayHoldControl(v);
      if (values_ == Values::kBorrowed && !mend) {
        e.value = v.data();
      } else {
        // The room left always holds the names to come (and owned values); a borrowed value that
        // needs mending was not counted in it.
        if (values_ == Values::kBorrowed) bytes_.resize(bytes_.size() + v.size());
        e.value_at = used;
        char* const value_data = bytes_.data() + used;
        std::memcpy(value_data, v.data(), v.size());
        used += v.size();
        if (mend) {
          for (size_t i = 0; i < v.size(); ++i) {
            if (isSpaceOrControl(value_data[i]) && value_data[i] != '\t') value_data[i] = ' ';
          }
        }
      }
      entries_.push_back(e);
    }
    bytes_.resize(used);
  }
  bool Empty() const { return entries_.empty(); }

  // Valid until the list changes, and for borrowed bytes as long as those are.
  std::span<const nghttp2_nv> View() {
    nva_.clear();
    nva_.reserve(entries_.size());
    for (const Entry& e : entries_) {
      nva_.push_back(nghttp2_nv{bytesAt(e.name, e.name_at), bytesAt(e.value, e.value_at), e.name_len, e.value_len,
                                NGHTTP2_NV_FLAG_NONE});
    }
    return nva_;
  }

 private:
  // Where a name or value lies: outside (ext) or at an offset of the buffer, which may have moved
  // since it was added.
  struct Entry {
    const char* name;
    size_t name_at, name_len;
    const char* value;
    size_t value_at, value_len;
  };
  uint8_t* bytesAt(const char* ext, size_t at) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(ext != nullptr ? ext : bytes_.data() + at));
  }

  Values values_;
  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<nghttp2_nv> nva_;
};

// A header block on its way in.
struct Incoming {
  H2Request request;
  Headers trailers;
  bool is_trailer = false;
  size_t bytes = 0;
  std::string cookie;  // cookie crumbs, joined as one HTTP/1.1 field would hold them
};

// A reply body on its way out.
struct Outgoing {
  std::string data;
  size_t taken = 0;     // bytes of data already in the output
  size_t in_frame = 0;  // bytes after those that a DATA frame took, not yet in the output
  bool eof = false;
  bool deferred = false;
  bool reset = false;
  std::optional<uint32_t> reset_after;  // RST_STREAM with this code once the buffer is empty
  FieldList trailers{FieldList::Values::kOwned};

  size_t Available() const { return data.size() - taken; }
};

// nghttp2's own blocks (streams, frames, header tables) go through operator new, which in the
// server is the per-thread block cache, instead of straight to malloc. The size is kept in front
// of each block so that the release is sized and never has to ask malloc for it.
constexpr size_t kSizeRoom = alignof(std::max_align_t);

void* h2Malloc(size_t size, void*) {
  if (size > std::numeric_limits<size_t>::max() - kSizeRoom) return nullptr;
  void* const block = ::operator new(size + kSizeRoom, std::nothrow);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kSizeRoom;
}

size_t h2Size(void* ptr) {
  size_t size;
  std::memcpy(&size, static_cast<char*>(ptr) - kSizeRoom, sizeof size);
  return size;
}

void h2Free(void* ptr, void*) {
  if (ptr == nullptr) return;
  char* const block = static_cast<char*>(ptr) - kSizeRoom;
#if defined(__cpp_sized_deallocation)
  ::operator delete(block, h2Size(ptr) + kSizeRoom);
#else
  ::operator delete(block);  // a compiler without sized deallocation (clang by default)
#endif
}

void* h2Calloc(size_t count, size_t size, void*) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
  void* const ptr = h2Malloc(count * size, nullptr);
  if (ptr != nullptr) std::memset(ptr, 0, count * size);
  return ptr;
}

void* h2Realloc(void* ptr, size_t size, void*) {
  if (ptr == nullptr) return h2Malloc(size, nullptr);
  const size_t old = h2Size(ptr);
  if (size <= old) return ptr;
  void* const grown = h2Malloc(size, nullptr);
  if (grown == nullptr) return nullptr;  // the old block stays valid, as with realloc
  std::memcpy(grown, ptr, old);
  h2Free(ptr, nullptr);
  return grown;
}

nghttp2_mem kH2Mem = {nullptr, h2Malloc, h2Free, h2Calloc, h2Realloc};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

// The mark of a stream whose reply has ended, as nghttp2's user data of the stream.
char kReplyEnded;

std::string libraryErrorText(int code) { return std::string("http2: ") + nghttp2_strerror(code); }

// Tokens that refill at `rate` a second up to `burst`. Taking may leave a debt, which the refill
// pays back before anything more is allowed.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double burst, double rate) : tokens_(burst), burst_(burst), rate_(rate), last_(Clock::now()) {}

  // Whether there is a token left now.
  bool Any() {
    refill();
    return tokens_ >= 1;
  }
  // Takes one token if there is one.
  bool TakeOne() {
    if (!Any()) return false;
    tokens_ -= 1;
    return true;
  }
  void Charge(double n) { tokens_ -= n; }

 private:
  void refill() {
    const Clock::time_point now = Clock::now();
    tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }

  double tokens_;
  double burst_;
  double rate_;
  Clock::time_point last_;
};

// How a stream that is no longer open came to its end, for the frames that still come for it.
enum class Closed : uint8_t {
  kEnded,          // both sides sent END_STREAM
  kResetByClient,  // the client's RST_STREAM
  kResetByServer,  // ours (or nghttp2's on our behalf); frames in flight are ignored
  kTrailersSeen,   // reset by the server, and one header block (its trailers) came since
};

// The streams closed last, the oldest forgotten first. A frame that the client sent before it
// learnt of our RST_STREAM must be ignored rather than taken for a protocol error, so a stream the
// server reset must be remembered until the client's frames in flight for it have come. With its
// streams limited to max_concurrent_streams at a time, a client that follows the limit opens and
// finishes at most about that many others in the round trip between our RST_STREAM and its last
// frame for the stream, and twice that many are remembered. (nghttp2 would keep the last
// max_concurrent_streams closed streams, about 220 bytes each; an entry here takes five.) A
// stream forgotten is taken for one never opened: its frames end the connection.
class ClosedStreams {
 public:
  explicit ClosedStreams(size_t capacity) : capacity_(std::max<size_t>(capacity, 16)) {}

  void Add(int32_t id, Closed how) {
    if (ids_.size() < capacity_) {
      ids_.push_back(id);
      how_.push_back(how);
      return;
    }
    ids_[next_] = id;
    how_[next_] = how;
    next_ = (next_ + 1) % capacity_;
  }
  // The entry of the stream, or null when it is not remembered.
  Closed* Find(int32_t id) {
    const auto it = std::find(ids_.begin(), ids_.end(), id);
    return it == ids_.end() ? nullptr : &how_[static_cast<size_t>(it - ids_.begin())];
  }

 private:
  size_t capacity_;
  size_t next_ = 0;  // the oldest entry, once the table is full
  std::vector<int32_t> ids_;
  std::vector<Closed> how_;
};

// Follows the client's bytes frame by frame (after the connection preface), to find the headers of
// DATA frames: nghttp2 drops a DATA frame on a stream it no longer knows without any callback.
class FrameCursor {
 public:
  static constexpr size_t kFrameHeaderSize = 9;

  // Walks bytes from `at`: true when a DATA frame's header on a stream other than 0 ended at `at`
  // (its stream in `stream`), false at the end of the bytes.
  bool NextData(std::string_view bytes, size_t& at, int32_t& stream) {
    while (at < bytes.size()) {
      const size_t left = bytes.size() - at;
      if (skip_ > 0) {
        const size_t n = std::min(skip_, left);
        skip_ -= n;
        at += n;
        continue;
      }
      const size_t n = std::min(kFrameHeaderSize - have_, left);
      std::memcpy(head_.data() + have_, bytes.data() + at, n);
      have_ += n;
      at += n;
      if (have_ < kFrameHeaderSize) return false;
      have_ = 0;
      skip_ = (size_t{head_[0]} << 16) | (size_t{head_[1]} << 8) | head_[2];
      if (head_[3] != NGHTTP2_DATA) continue;
      stream = static_cast<int32_t>((uint32_t{head_[5]} & 0x7f) << 24 | uint32_t{head_[6]} << 16 |
                                    uint32_t{head_[7]} << 8 | head_[8]);
      if (stream != 0) return true;
    }
    return false;
  }

 private:
  size_t skip_ = 24;  // bytes of the current payload still to come; first the preface
  std::array<uint8_t, kFrameHeaderSize> head_{};
  size_t have_ = 0;  // bytes of the next frame header gathered so far
};

}  // namespace

struct H2Codec::Impl {
  Impl(H2Events& e, const H2Settings& s)
      : events(e),
        settings(s),
        header_bytes(static_cast<double>(s.header_bytes_burst), static_cast<double>(s.header_bytes_per_second)),
        client_resets(s.client_reset_burst, s.client_resets_per_second),
        closed(size_t{2} * s.max_concurrent_streams) {}

  H2Events& events;
  H2Settings settings;
  std::unique_ptr<nghttp2_session, SessionDeleter> session;
  std::unordered_map<int32_t, Incoming> incoming;
  int32_t receiving_id = 0;  // 0: none (stream 0 never carries headers)
  Incoming* receiving = nullptr;
  std::unordered_map<int32_t, Outgoing> outgoing;
  std::optional<Error> failed;       // reading is over
  std::optional<Error> send_failed;  // writing is over too
  // Where TakeOutput puts bytes, while it runs, and how many it may hold before DATA frames wait.
  std::string* sink = nullptr;
  size_t sink_limit = 0;
  std::string scratch;  // the output of the one-chunk TakeOutput
  // A reply's header block on its way to nghttp2, which copies it: kept for its buffers.
  FieldList reply_fields{FieldList::Values::kBorrowed};
  bool window_news = false;   // the last Receive took a WINDOW_UPDATE or SETTINGS frame
  size_t buffered_total = 0;  // reply body bytes of all streams not yet in the output
  TokenBucket header_bytes;   // decoded header bytes the client may still make us handle
  TokenBucket client_resets;  // streams it may still reset before their reply ended
  // Streams closed lately, the highest stream id the client opened, and where its frames stand.
  ClosedStreams closed;
  int32_t highest_opened = 0;
  FrameCursor cursor;
  // The stream that the RST_STREAM being received or sent closes, if nghttp2 still knows it.
  int32_t closing_by_client = 0;
  int32_t closing_by_server = 0;
  bool goaway = false;        // a GOAWAY is on its way: nghttp2 ignores the client's new streams itself
  int32_t ignored_block = 0;  // the stream of an ignored header block that CONTINUATION frames go on
  // Why a callback stopped the session, and the error code of the GOAWAY that ends it.
  const char* stop_why = nullptr;
  uint32_t stop_code = NGHTTP2_NO_ERROR;

  int stop(const char* why, uint32_t code) {
    stop_why = why;
    stop_code = code;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // A client asking too much of the server for little.
  int tooMuch(const char* why) { return stop(why, NGHTTP2_ENHANCE_YOUR_CALM); }

  static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }

  // ---- nghttp2 callbacks: one-line trampolines into the methods below -----------------------

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) { return of(ud).beginFrame(*hd); }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    return of(ud).beginHeaders(*frame);
  }
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* ud) {
    return of(ud).invalidFrame(*frame);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    return of(ud).header(*frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                         std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) { return of(ud).frameRecv(*frame); }
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* ud) {
    of(ud).events.OnRequestData(stream, std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud) { return of(ud).frameSend(*frame); }
  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* ud) {
    return of(ud).streamClose(stream, code);
  }
  static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud) {
    return of(ud).read(stream, length, flags);
  }
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                        nghttp2_data_source*, void* ud) {
    return of(ud).sendData(*frame, framehd, length);
  }

  // ---- events -------------------------------------------------------------------------------

  // Every frame's header, before nghttp2 looks at the frame. Only header blocks are looked at
  // here: DATA on a stream that nghttp2 no longer knows never comes this far (see Receive).
  int beginFrame(const nghttp2_frame_hd& hd) {
    if (hd.type == NGHTTP2_CONTINUATION && hd.stream_id == ignored_block) {
      if ((hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) ignored_block = 0;
      return chargeIgnoredBlock(hd.length);
    }
    if (hd.type != NGHTTP2_HEADERS || hd.stream_id > highest_opened) return 0;
    switch (onClosedStream(hd.stream_id, true)) {
      case Fate::kNghttp2s:
        return 0;
      case Fate::kIgnored:
        ignored_block = (hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0 ? 0 : hd.stream_id;
        return chargeIgnoredBlock(hd.length);
      case Fate::kEndsConnection:
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // nghttp2 still decodes a header block that it ignores without showing its fields, and a byte
  // on the wire that names a table entry again costs several times what a shown decoded byte
  // does. Such a block comes out of the budget of decoded
  // header bytes at 8 times its size on the wire.
  int chargeIgnoredBlock(size_t length) {
    if (!header_bytes.Any()) return tooMuch("http2: too many header bytes on the connection");
    header_bytes.Charge(8.0 * static_cast<double>(length));
    return 0;
  }

  // What becomes of a DATA or HEADERS frame for a stream whose id is not above the highest opened:
  // nghttp2 applies the rules of the states it keeps (open, half-closed) itself, and ignores what
  // comes for a stream it no longer knows; this gives the answers it would not.
  enum class Fate {
    kNghttp2s,       // the stream is open: nghttp2 deals with the frame
    kIgnored,        // the frame is ignored (after a RST_STREAM of ours when it needs one)
    kEndsConnection  // a connection error: stop_why and stop_code say which
  };
  Fate onClosedStream(int32_t id, bool headers) {
    if (goaway) return Fate::kNghttp2s;
    nghttp2_stream* const s = nghttp2_session_find_stream(session.get(), id);
    // An idle stream is one that a PRIORITY frame named, and it was never opened either.
    if (s != nullptr && nghttp2_stream_get_state(s) != NGHTTP2_STREAM_STATE_IDLE) return Fate::kNghttp2s;
    Closed* const how = closed.Find(id);
    if (how == nullptr) {
      // Never opened (the client skipped it), or closed so long ago that it is forgotten.
      if (headers)
        return endsConnection("http2: HEADERS on a stream id below one already opened", NGHTTP2_PROTOCOL_ERROR);
      return endsConnection("http2: DATA on a closed stream", NGHTTP2_STREAM_CLOSED);
    }
    switch (*how) {
      case Closed::kResetByClient:
        // A stream error, told once: after our RST_STREAM, frames in flight are ignored.
        (void)nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
        *how = headers ? Closed::kTrailersSeen : Closed::kResetByServer;
        return Fate::kIgnored;
      case Closed::kResetByServer:
        // At most one header block (the trailers) can follow a request's start.
        if (headers) *how = Closed::kTrailersSeen;
        return Fate::kIgnored;
      case Closed::kTrailersSeen:
        if (!headers) return Fate::kIgnored;
        return endsConnection("http2: header blocks after the trailers of a closed stream", NGHTTP2_STREAM_CLOSED);
      case Closed::kEnded:
        return endsConnection(headers ? "http2: HEADERS on a closed stream" : "http2: DATA on a closed stream",
                              NGHTTP2_STREAM_CLOSED);
    }
    return Fate::kNghttp2s;
  }
  Fate endsConnection(const char* why, uint32_t code) {
    stop_why = why;
    stop_code = code;
    return Fate::kEndsConnection;
  }

  int beginHeaders(const nghttp2_frame& frame) {
    if (frame.hd.type != NGHTTP2_HEADERS) return 0;
    if (!header_bytes.Any()) return tooMuch("http2: too many header bytes on the connection");
    Incoming& in = incoming[frame.hd.stream_id];
    receiving_id = frame.hd.stream_id;
    receiving = &in;
    if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
      highest_opened = std::max(highest_opened, frame.hd.stream_id);
    } else {
      in.is_trailer = true;
      in.bytes = 0;
    }
    return 0;
  }

  // A frame that nghttp2 refused. A HEADERS frame that opened no stream (one beyond the stream
  // limit) gets RST_STREAM from nghttp2 later: until then, and after, the client's frames for it
  // are in flight.
  int invalidFrame(const nghttp2_frame& frame) {
    const int32_t id = frame.hd.stream_id;
    if (frame.hd.type != NGHTTP2_HEADERS || id <= highest_opened) return 0;
    if (nghttp2_session_find_stream(session.get(), id) != nullptr) return 0;
    highest_opened = id;
    closed.Add(id, Closed::kResetByServer);
    return 0;
  }

  int header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    if (frame.hd.type != NGHTTP2_HEADERS) return 0;
    Incoming* const found = incomingFor(frame.hd.stream_id);
    if (found == nullptr) return 0;
    Incoming& in = *found;
    in.bytes += name.size() + value.size() + 32;
    // Stopped at once: the rest of the block is not decoded, and the connection ends, as the
    // table's state is lost with it. ENHANCE_YOUR_CALM rather than COMPRESSION_ERROR: the block
    // is sound HPACK, only larger than the SETTINGS_MAX_HEADER_LIST_SIZE the client was told.
    if (in.bytes > settings.max_header_bytes) return tooMuch("http2: header list too large");
    if (in.is_trailer) {
      in.trailers.Add(name, value);
      return 0;
    }
    H2Request& r = in.request;
    if (name == ":method") {
      r.method = value;
    } else if (name == ":scheme") {
      r.scheme = value;
    } else if (name == ":authority") {
      r.authority = value;
    } else if (name == ":path") {
      r.path = value;
    } else if (!name.starts_with(':')) {
      if (name == "cookie") {
        if (!in.cookie.empty()) in.cookie += "; ";
        in.cookie += value;
      }
      r.fields.Add(name, value);
    }
    return 0;
  }

  int frameRecv(const nghttp2_frame& frame) {
    const int32_t id = frame.hd.stream_id;
    const bool end = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // Either may open the window for body bytes that wait for it.
    if (frame.hd.type == NGHTTP2_WINDOW_UPDATE || frame.hd.type == NGHTTP2_SETTINGS) window_news = true;
    if (frame.hd.type == NGHTTP2_RST_STREAM) return resetByClient(id);
    if (frame.hd.type == NGHTTP2_HEADERS) {
      auto it = incoming.find(id);
      if (it == incoming.end()) return 0;
      // Taken out of the table as it is, not moved out field by field.
      forgetReceiving(id);
      auto node = incoming.extract(it);
      Incoming& in = node.mapped();
      header_bytes.Charge(static_cast<double>(in.bytes));
      if (in.is_trailer) {
        events.OnRequestEnd(id, std::move(in.trailers));
        return 0;
      }
      // Nothing is tunnelled: the stream ends before anything downstream hears of it. Not
      // REFUSED_STREAM, which tells the client to try again (and it would, for ever), nor
      // CONNECT_ERROR, which is for a tunnel that broke: the request is one this server does not
      // take.
      if (in.request.method == "CONNECT") {
        (void)nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      // Several "cookie" fields are one field for everyone downstream.
      if (in.request.fields.Count("cookie") > 1) in.request.fields.Set("cookie", in.cookie);
      in.request.end_stream = end;
      events.OnRequest(id, std::move(in.request));
    } else if (frame.hd.type == NGHTTP2_DATA && end) {
      events.OnRequestEnd(id, Headers());
    }
    return 0;
  }

  // A client's RST_STREAM, before nghttp2 closes the stream. Only resets of streams whose reply
  // has not ended count: after the reply, a reset only ends a body the server no longer needs.
  // The reply's end is marked on the stream itself, as nghttp2's own stream state (1.52) says
  // "half-closed (remote)" both for a stream whose request ended and one whose reply did.
  int resetByClient(int32_t id) {
    if (nghttp2_session_find_stream(session.get(), id) == nullptr) return 0;
    closing_by_client = id;
    if (nghttp2_session_get_stream_user_data(session.get(), id) == &kReplyEnded) return 0;
    if (!client_resets.TakeOne()) return tooMuch("http2: too many streams reset by the client");
    return 0;
  }

  int frameSend(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_RST_STREAM) {
      // Before the stream closes. One that nghttp2 no longer knows is remembered already.
      if (nghttp2_session_find_stream(session.get(), frame.hd.stream_id) != nullptr) {
        closing_by_server = frame.hd.stream_id;
        closed.Add(frame.hd.stream_id, Closed::kResetByServer);
      }
      return 0;
    }
    if (frame.hd.type == NGHTTP2_GOAWAY) {
      goaway = true;
      return 0;
    }
    const bool end = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end && (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA)) {
      // Only a stream whose request goes on outlives this; one that is closing needs no mark.
      if (nghttp2_session_get_stream_remote_close(session.get(), frame.hd.stream_id) == 0) {
        (void)nghttp2_session_set_stream_user_data(session.get(), frame.hd.stream_id, &kReplyEnded);
      }
      events.OnReplySent(frame.hd.stream_id);
    }
    return 0;
  }

  int streamClose(int32_t id, uint32_t code) {
    if (id == closing_by_client) {
      closed.Add(id, Closed::kResetByClient);
    } else if (id != closing_by_server) {
      closed.Add(id, Closed::kEnded);
    }
    closing_by_client = closing_by_server = 0;
    forgetReceiving(id);
    incoming.erase(id);
    if (auto it = outgoing.find(id); it != outgoing.end()) {
      buffered_total -= it->second.Available();
      outgoing.erase(it);
    }
    events.OnStreamClosed(id, code);
    return 0;
  }

  // A DATA frame of the stream is being made: how much of the buffered body it carries. The bytes
  // are not copied here; sendData writes them, with the frame's header, straight into the output.
  ssize_t read(int32_t id, size_t length, uint32_t* flags) {
    auto it = outgoing.find(id);
    if (it == outgoing.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Outgoing& o = it->second;
    if (!o.reset && o.Available() == 0 && o.reset_after) {
      // Nothing was buffered, and the header block has gone out.
      o.reset = true;
      (void)nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, id, *o.reset_after);
    }
    if (o.reset || (o.Available() == 0 && !o.eof)) {
      o.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, o.Available());
    o.in_frame = n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (o.eof && o.Available() == n) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!o.trailers.Empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const std::span<const nghttp2_nv> nva = o.trailers.View();
        if (nghttp2_submit_trailer(session.get(), id, nva.data(), nva.size()) != 0) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Writes a DATA frame that read() made: its header, then the body bytes it took (and padding,
  // which this server never asks for). A full output makes it wait for the next TakeOutput.
  int sendData(const nghttp2_frame& frame, const uint8_t* framehd, size_t length) {
    if (sink == nullptr || sink->size() >= sink_limit) return NGHTTP2_ERR_WOULDBLOCK;
    const int32_t id = frame.hd.stream_id;
    auto it = outgoing.find(id);
    if (it == outgoing.end() || it->second.in_frame != length || it->second.Available() < length) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    Outgoing& o = it->second;
    constexpr size_t kFrameHeaderSize = 9;
    sink->append(reinterpret_cast<const char*>(framehd), kFrameHeaderSize);
    const size_t padlen = frame.data.padlen;
    if (padlen > 0) sink->push_back(static_cast<char>(padlen - 1));
    sink->append(o.data, o.taken, length);
    if (padlen > 1) sink->append(padlen - 1, '\0');
    o.taken += length;
    buffered_total -= length;
    o.in_frame = 0;
    const bool taken = length > 0 && !o.reset;
    if (o.taken == o.data.size() || o.reset) {
      o.data.clear();
      o.taken = 0;
    } else if (o.taken >= 64 * 1024 && o.taken * 2 >= o.data.size()) {
      o.data.erase(0, o.taken);
      o.taken = 0;
    }
    if (o.reset_after && !o.reset && o.Available() == 0) {
      // The last of the body is in the output: the reset follows it (at once: with the windows
      // used up, nghttp2 would not ask for more).
      o.reset = true;
      (void)nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, id, *o.reset_after);
    }
    if (taken) events.OnBodyTaken(id);
    return 0;
  }

  // The header block being received: each of its fields comes in a callback of its own, and a
  // table look-up for every one of them showed.
  Incoming* incomingFor(int32_t id) {
    if (id == receiving_id) return receiving;
    auto it = incoming.find(id);
    return it == incoming.end() ? nullptr : &it->second;
  }
  void forgetReceiving(int32_t id) {
    if (id != receiving_id) return;
    receiving_id = 0;
    receiving = nullptr;
  }

  // The stream's reply body, when it still takes bytes.
  Outgoing* openBody(int32_t id) {
    auto it = outgoing.find(id);
    if (it == outgoing.end() || it->second.eof || it->second.reset || it->second.reset_after) return nullptr;
    return &it->second;
  }

  // Gives nghttp2 bytes from the client.
  Status recv(std::string_view bytes) {
    if (bytes.empty()) return Ok();
    const ssize_t rv =
        nghttp2_session_mem_recv(session.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rv >= 0) return Ok();
    const int code = static_cast<int>(rv);
    if (code == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      return fail("http2: bad connection preface", NGHTTP2_PROTOCOL_ERROR);
    }
    if (code == NGHTTP2_ERR_CALLBACK_FAILURE && stop_why != nullptr) return fail(stop_why, stop_code);
    const bool flood = code == NGHTTP2_ERR_FLOODED || code == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    return fail(libraryErrorText(code), flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_INTERNAL_ERROR);
  }

  // Reading is over: GOAWAY with that error code goes out, and every later Receive fails the same.
  Status fail(std::string why, uint32_t code) {
    failed = Error(std::move(why));
    (void)nghttp2_session_terminate_session(session.get(), code);
    return *failed;
  }

  void resume(int32_t id, Outgoing& o) {
    if (!o.deferred) return;
    o.deferred = false;
    (void)nghttp2_session_resume_data(session.get(), id);
  }
};

H2Codec::H2Codec(H2Events& events, const H2Settings& settings) : impl_(std::make_unique<Impl>(events, settings)) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) {
    impl_->failed = impl_->send_failed = Error("http2: out of memory");
    return;
  }
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, Impl::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, Impl::onInvalidFrame);
  nghttp2_session_callbacks_set_on_header_callback(cb, Impl::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Impl::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Impl::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Impl::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cb, Impl::onSendData);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    impl_->failed = impl_->send_failed = Error("http2: out of memory");
    return;
  }
  // Windows open as the body is read, not as it arrives.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Streams share the connection in turn (RFC 7540 weights; the newer scheme would send one
  // stream's whole body before the next), and closed ones are not kept for the priority tree.
  nghttp2_option_set_no_closed_streams(opt, 1);

  nghttp2_session* s = nullptr;
  const int rv = nghttp2_session_server_new3(&s, cb, impl_.get(), opt, &kH2Mem);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    impl_->failed = impl_->send_failed = Error(libraryErrorText(rv));
    return;
  }
  impl_->session.reset(s);

  const std::array<nghttp2_settings_entry, 3> iv{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_bytes},
  }};
  (void)nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  (void)nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<int32_t>(settings.connection_window));
}

H2Codec::~H2Codec() = default;

Status H2Codec::Receive(std::string_view bytes) {
  Impl& m = *impl_;
  if (m.failed) return *m.failed;
  m.window_news = false;
  // nghttp2 drops a DATA frame on a stream it no longer knows without telling: each DATA frame's
  // stream is looked at here, after nghttp2 took every byte before the frame header's last one (so
  // that the frames before it have had their effect, a RST_STREAM among them).
  size_t at = 0;
  size_t fed = 0;
  int32_t stream = 0;
  while (m.cursor.NextData(bytes, at, stream)) {
    if (Status st = m.recv(bytes.substr(fed, at - 1 - fed)); !st.ok()) return st;
    fed = at - 1;
    // One on an idle stream is nghttp2's to refuse.
    if (stream > m.highest_opened) continue;
    if (m.onClosedStream(stream, false) == Impl::Fate::kEndsConnection) return m.fail(m.stop_why, m.stop_code);
  }
  return m.recv(bytes.substr(fed));
}

Status H2Codec::TakeOutput(std::string& out, size_t limit) {
  if (impl_->send_failed) return *impl_->send_failed;
  impl_->sink = &out;
  impl_->sink_limit = limit;
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(impl_->session.get(), &data);
    if (n < 0) {
      impl_->sink = nullptr;
      impl_->send_failed = Error(libraryErrorText(static_cast<int>(n)));
      if (!impl_->failed) impl_->failed = impl_->send_failed;
      return *impl_->send_failed;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  impl_->sink = nullptr;
  return Ok();
}

Result<std::string_view> H2Codec::TakeOutput() {
  impl_->scratch.clear();
  if (Status st = TakeOutput(impl_->scratch, 1); !st.ok()) return st.error();
  return std::string_view(impl_->scratch);
}

bool H2Codec::WantRead() const {
  return !impl_->failed && impl_->session && nghttp2_session_want_read(impl_->session.get()) != 0;
}

bool H2Codec::MayWriteAfterReceive() const {
  if (!impl_->session) return false;
  return impl_->window_news || nghttp2_session_get_outbound_queue_size(impl_->session.get()) > 0;
}

bool H2Codec::WantWrite() const {
  return !impl_->send_failed && impl_->session && nghttp2_session_want_write(impl_->session.get()) != 0;
}

void H2Codec::SubmitReply(int32_t stream, int status, const Headers& fields, bool with_body) {
  if (!impl_->session || nghttp2_session_find_stream(impl_->session.get(), stream) == nullptr) return;
  FieldList& list = impl_->reply_fields;
  list.Clear();
  char status_text[12];
  const auto printed = std::to_chars(status_text, status_text + sizeof status_text, status);
  list.AddBorrowed(":status", std::string_view(status_text, printed.ptr));
  list.AddFields(fields);
  const std::span<const nghttp2_nv> nva = list.View();
  if (!with_body) {
    (void)nghttp2_submit_response(impl_->session.get(), stream, nva.data(), nva.size(), nullptr);
    return;
  }
  impl_->outgoing.try_emplace(stream);
  nghttp2_data_provider provider{};
  provider.read_callback = Impl::readBody;
  if (nghttp2_submit_response(impl_->session.get(), stream, nva.data(), nva.size(), &provider) != 0) {
    impl_->outgoing.erase(stream);
  }
}

void H2Codec::SubmitContinue(int32_t stream) {
  if (!impl_->session || nghttp2_session_find_stream(impl_->session.get(), stream) == nullptr) return;
  FieldList& list = impl_->reply_fields;
  list.Clear();
  list.AddBorrowed(":status", "100");
  const std::span<const nghttp2_nv> nva = list.View();
  (void)nghttp2_submit_headers(impl_->session.get(), NGHTTP2_FLAG_NONE, stream, nullptr, nva.data(), nva.size(),
                               nullptr);
}

void H2Codec::AppendBody(int32_t stream, std::string_view piece) {
  if (piece.empty()) return;
  if (Outgoing* o = impl_->openBody(stream)) {
    o->data.append(piece);
    impl_->buffered_total += piece.size();
    impl_->resume(stream, *o);
  }
}

void H2Codec::AppendOwnedBody(int32_t stream, std::string&& piece) {
  if (piece.empty()) return;
  if (Outgoing* o = impl_->openBody(stream)) {
    impl_->buffered_total += piece.size();
    if (o->Available() == 0) {
      o->data = std::move(piece);
      o->taken = 0;
    } else {
      o->data.append(piece);
    }
    impl_->resume(stream, *o);
  }
}

size_t H2Codec::Buffered(int32_t stream) const {
  auto it = impl_->outgoing.find(stream);
  return it == impl_->outgoing.end() ? 0 : it->second.Available();
}

size_t H2Codec::BufferedTotal() const { return impl_->buffered_total; }

bool H2Codec::WaitsForWindow(int32_t stream) const {
  if (!impl_->session || Buffered(stream) == 0) return false;
  nghttp2_session* const s = impl_->session.get();
  return nghttp2_session_get_stream_remote_window_size(s, stream) <= 0 ||
         nghttp2_session_get_remote_window_size(s) <= 0;
}

void H2Codec::EndBody(int32_t stream, const Headers& trailers) {
  auto it = impl_->outgoing.find(stream);
  if (it == impl_->outgoing.end() || it->second.eof || it->second.reset || it->second.reset_after) return;
  it->second.eof = true;
  it->second.trailers.AddFields(trailers);
  impl_->resume(stream, it->second);
}

void H2Codec::Reset(int32_t stream, uint32_t error_code) {
  if (!impl_->session) return;
  if (auto it = impl_->outgoing.find(stream); it != impl_->outgoing.end()) {
    it->second.reset = true;
    impl_->buffered_total -= it->second.Available() - it->second.in_frame;
    // Bytes that a DATA frame already took are written with it; the rest goes now.
    if (it->second.in_frame == 0) {
      std::string().swap(it->second.data);
      it->second.taken = 0;
    } else {
      it->second.data.resize(it->second.taken + it->second.in_frame);
    }
  }
  (void)nghttp2_submit_rst_stream(impl_->session.get(), NGHTTP2_FLAG_NONE, stream, error_code);
}

void H2Codec::ResetAfterBody(int32_t stream, uint32_t error_code) {
  if (!impl_->session) return;
  auto it = impl_->outgoing.find(stream);
  if (it != impl_->outgoing.end() && (it->second.reset || it->second.reset_after)) return;
  if (it == impl_->outgoing.end() || it->second.eof) {
    Reset(stream, error_code);
    return;
  }
  // Even with nothing buffered the reset waits for the body's next turn: it must not overtake a
  // header block still on its way.
  Outgoing& o = it->second;
  o.reset_after = error_code;
  impl_->resume(stream, o);
}

void H2Codec::Consume(int32_t stream, size_t n) {
  if (!impl_->session || n == 0) return;
  (void)nghttp2_session_consume(impl_->session.get(), stream, n);
}

void H2Codec::Terminate(uint32_t error_code) {
  if (!impl_->session) return;
  impl_->goaway = true;
  (void)nghttp2_session_terminate_session(impl_->session.get(), error_code);
}

}  // namespace velanx::platform::http
