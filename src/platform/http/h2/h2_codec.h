// The server side of one HTTP/2 connection as bytes in, events and bytes out, around an nghttp2
// session. It never touches a socket: the owner feeds what it read with Receive, writes what
// TakeOutput gives, and learns about requests through H2Events.
//
// What the codec takes care of: the connection preface, SETTINGS, HPACK, the HTTP messaging rules
// on requests (a malformed request gets RST_STREAM PROTOCOL_ERROR and never becomes an event, and
// so does CONNECT: this server tunnels nothing), flow control and stream limits, and the bounds on
// what a client can make the server do for little (see H2Settings): past them the connection ends
// with GOAWAY ENHANCE_YOUR_CALM.
//
// Frames on streams that are no longer open (RFC 9113 section 5.1): DATA or HEADERS on a stream
// that the client reset gets RST_STREAM STREAM_CLOSED once, and later ones are ignored; on a
// stream that both sides ended, GOAWAY STREAM_CLOSED; on a stream that the server reset, they are
// ignored (the client may have sent them before it learnt of the reset). HEADERS with a stream id
// below the highest one opened, on a stream never opened, ends the connection with PROTOCOL_ERROR.
// Ignored DATA still counts in the connection's window and is handed back to it, and ignored
// header blocks are still decoded, so the HPACK state stays in step with the client's. How long a
// closed stream is remembered: see ClosedStreams in the source; one forgotten is treated as one
// never opened. Request bodies are
// flow-controlled by their reader: a stream's window opens again only for the bytes that the owner hands back with
// Consume, so a client can never have more unread body in flight than its windows allow. Reply bodies go out of a
// buffer per stream that the owner fills with AppendBody; HTTP/1.1-only fields never go out, names go out in lower
// case.
//
// Not thread-safe: one owner calls everything on one thread. Events are called from inside
// Receive and TakeOutput; they may call the codec's reply functions, Reset and Consume, but not
// Receive or TakeOutput.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/headers.h"

struct nghttp2_session;

namespace velanx::platform::http {

// Error codes of RST_STREAM and GOAWAY.
inline constexpr uint32_t kH2NoError = 0x0;
inline constexpr uint32_t kH2ProtocolError = 0x1;
inline constexpr uint32_t kH2InternalError = 0x2;
inline constexpr uint32_t kH2StreamClosed = 0x5;
inline constexpr uint32_t kH2RefusedStream = 0x7;
inline constexpr uint32_t kH2Cancel = 0x8;
inline constexpr uint32_t kH2EnhanceYourCalm = 0xb;

struct H2Settings {
  uint32_t max_concurrent_streams = 100;
  // Unread request body that one stream, and all streams together, may have in flight.
  uint32_t stream_window = 256 * 1024;
  uint32_t connection_window = 1024 * 1024;
  // Decoded size of a request's header list (names, values and 32 per field, as HTTP/2 counts).
  // HPACK lets a few bytes name a large table entry again and again, so a block is decoded only
  // up to this size: one past it ends the connection, and the decoding with it.
  uint32_t max_header_bytes = 1 << 20;
  // Decoded header bytes over the connection's life, as a token bucket. Validating and copying
  // decoded fields costs the server about 1.5 ns a byte, so blocks just below max_header_bytes
  // (1 MiB: 1.5 ms each), each a few hundred bytes on the wire, would let one connection keep
  // several cores busy. The rate lets a connection make 28,000 requests a second with 600 bytes
  // of fields each; past the burst, a connection costs at most about 25 ms of CPU a second in
  // decoding. The connection ends at the first header block that starts with the bucket empty.
  uint64_t header_bytes_burst = 16 << 20;
  uint64_t header_bytes_per_second = 16 << 20;
  // Streams that the client resets before their reply ended, as a token bucket. Each one whose
  // handler started may have cost a backend request; a client that cancels a page's worth of
  // requests at once (up to max_concurrent_streams) stays within the burst, and one that keeps
  // cancelling (scrolling, seeking) within the rate. Past it, the connection ends.
  uint32_t client_reset_burst = 100;
  uint32_t client_resets_per_second = 20;
  // Backend connections that the streams whose request body has not ended yet may hold at once
  // (BackendShare). A browser uploads a handful of files at a time (services are sized for the
  // six connections it opens per host over HTTP/1.1), so 8 keeps that parallelism, while a
  // client that holds back the bodies of a hundred streams ties up 8 backend connections, not
  // a hundred. Used by the session; the codec itself does not look at it.
  uint32_t backend_connections_for_open_bodies = 8;

  // ---- the session's own; the codec does not look at these ----
  // Reply bytes of one stream that may wait for the client's window, held back included: a Write
  // waits until its piece fits (a larger piece goes in alone), so a client that never opens its
  // window holds at most this much of a stream's reply, or one piece if larger, and the handler,
  // hence the backend, is read no faster than the client reads. Such a stream costs the session
  // about 4 KiB more (its request, nghttp2's stream, its waits).
  size_t max_buffered = 64 * 1024;
  // Reply bytes of all streams of a connection that may wait in their buffers: beyond it Writes
  // wait too (a piece goes in alone when nothing waits), so a client with a hundred streams and
  // shut windows holds 1 MiB of replies, not a hundred times a stream's share.
  size_t max_connection_buffered = 1024 * 1024;
  // Streams whose handlers may run at once, as a multiple of max_concurrent_streams: handlers
  // still running for streams that the client already closed count too, so a client that resets
  // streams as fast as it opens them is refused new ones once this many handlers run.
  uint32_t live_streams_per_allowed_stream = 2;
  // Finished replies that wait for one write together, at most: the write that carries them also
  // releases their clients' next requests together, and larger bursts of those make the backend
  // pool close and open more connections than one record and one send per reply cost.
  int gather_replies = 4;
  // Frames are gathered up to this size before they go to the socket: the output buffer a
  // connection holds while it writes.
  size_t write_batch = 64 * 1024;
  // A buffer of this size or less, left by an immediate write, stays for the connection's next
  // replies while it has streams open; an idle connection keeps none.
  size_t kept_output = 4 * 1024;
  // How long a finished connection (GOAWAY and our end sent) waits for the client's end before
  // it closes, so that unread bytes of the client's do not reset what we sent.
  std::chrono::milliseconds close_linger{500};
};

struct H2Request {
  std::string method;
  std::string scheme;
  std::string authority;  // empty when the client sent none
  std::string path;
  Headers fields;           // every regular field as received (lower-case names)
  bool end_stream = false;  // the request has no body
};

// What the codec reports. Stream ids are those of the client's requests.
class H2Events {
 public:
  virtual ~H2Events() = default;
  // A complete, well-formed request header block opened the stream.
  virtual void OnRequest(int32_t stream, H2Request&& request) = 0;
  // A piece of the request body; the bytes are valid only during the call. Every byte must be
  // handed back with Consume sooner or later, or the client's windows stay shut.
  virtual void OnRequestData(int32_t stream, std::string_view piece) = 0;
  // The request body ended (after a body that is not empty, or with trailer fields).
  virtual void OnRequestEnd(int32_t stream, Headers trailers) = 0;
  // Buffered reply body went out, so there is room for more.
  virtual void OnBodyTaken(int32_t stream) = 0;
  // The last frame of the reply (the one that ends the stream) went into the output.
  virtual void OnReplySent(int32_t stream) = 0;
  // The stream is closed: both sides ended it (error_code 0 after the reply was sent), or it was
  // reset by either side with that error code. Nothing more comes for it.
  virtual void OnStreamClosed(int32_t stream, uint32_t error_code) = 0;
};

class H2Codec {
 public:
  // The server's SETTINGS and connection window go into the output at once. events must outlive
  // the codec.
  explicit H2Codec(H2Events& events, const H2Settings& settings = {});
  ~H2Codec();
  H2Codec(const H2Codec&) = delete;
  H2Codec& operator=(const H2Codec&) = delete;

  // Processes bytes from the client. An error means the connection cannot go on (bad preface,
  // flooding, a broken peer): what TakeOutput still gives (a GOAWAY) should be sent, and the
  // connection closed. Later calls give the same error.
  Status Receive(std::string_view bytes);

  // Appends the bytes to send to out, until out holds at least limit bytes or nothing more is
  // ready now. Reply bodies go from their buffers into out with one copy. An error means the
  // session broke.
  Status TakeOutput(std::string& out, size_t limit);
  // The next bytes to send, empty when there are none now. The bytes stay valid until the next
  // call of TakeOutput or the codec's end. An error means the session broke.
  Result<std::string_view> TakeOutput();

  // Whether the codec wants to read, or has something to send; when neither, the connection has
  // nothing left to do and may close.
  bool WantRead() const;
  bool WantWrite() const;
  // Whether the last Receive may have given the codec something to send: frames it queued itself
  // (acknowledgements, resets, GOAWAY), or a window opened for body bytes that wait for one.
  // Cheaper than WantWrite, which looks through every stream's queue.
  bool MayWriteAfterReceive() const;

  // ---- the reply of one stream ----
  // The reply's header block. with_body: a body follows through AppendBody and EndBody;
  // otherwise the header block ends the stream. Fields that HTTP/2 forbids (connection-specific
  // ones, names that are no tokens) are left out.
  void SubmitReply(int32_t stream, int status, const Headers& fields, bool with_body);
  // An interim "100 Continue" header block.
  void SubmitContinue(int32_t stream);
  // Adds to the stream's reply body buffer; it goes out as the client's windows allow.
  void AppendBody(int32_t stream, std::string_view piece);
  // As AppendBody, taking the bytes over (no copy) when nothing of the stream's body waits.
  void AppendOwnedBody(int32_t stream, std::string&& piece);
  // Reply body bytes not yet in the output, of one stream and of all streams together.
  size_t Buffered(int32_t stream) const;
  size_t BufferedTotal() const;
  // Whether the stream's buffered reply body waits for the client's flow-control window (its
  // own or the connection's), rather than for its turn or the socket.
  bool WaitsForWindow(int32_t stream) const;
  // The body ends after what is buffered, followed by the trailer fields when there are any.
  void EndBody(int32_t stream, const Headers& trailers);
  // RST_STREAM with that error code; what is buffered for the stream is dropped, except a DATA
  // frame already made (it has taken its share of the client's windows, so it goes out first).
  void Reset(int32_t stream, uint32_t error_code);
  // RST_STREAM with that error code once the body buffered so far went out, instead of the body's
  // end: the client gets every byte written and then learns that the reply broke off. Later
  // AppendBody and EndBody calls are ignored; the reset never overtakes the reply's header block.
  // For a stream without a body to follow (or after EndBody), as Reset. The buffered bytes wait
  // for the client's windows as any body does: WaitsForWindow tells.
  void ResetAfterBody(int32_t stream, uint32_t error_code);

  // Hands n bytes of the stream's request body back to the flow-control windows.
  void Consume(int32_t stream, size_t n);

  // GOAWAY with that error code; the connection finishes once it went out.
  void Terminate(uint32_t error_code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velanx::platform::http
