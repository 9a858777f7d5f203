// The rules of one reply that hold whatever the protocol: which status counts, which pieces a
// reply may carry, the body held back before the header so that a reply written whole gets its
// length from the server, the header's length and Date fields, and whether the reply fell short
// of its declared length. No I/O and no framing: a ResponseWriter of each protocol owns one and
// asks it before it sends.
//
// What each protocol still does itself:
//   - HTTP/1.1: the status line and field block, chunked or length framing (or a body until the
//     close for HTTP/1.0) from what Length() gives, "Connection" and keep-alive (from
//     CloseAsked()), 100-continue, the switch to raw bytes, and the socket.
//   - HTTP/2: the dropping of the other connection-specific fields and the HEADERS/DATA frames
//     (its codec), whether the header ends the stream, room in the stream's and the connection's
//     buffers (the may_hold of Place), 100-continue, and RST_STREAM for a reply cut short.
// Both check first that the reply can still be written at all (connection, stream, phase).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/headers.h"
#include "platform/http/message.h"

namespace velanx::platform::http {

// What Finish reports for a reply that ended before its declared length.
inline constexpr const char* kErrShortReply = "http: handler wrote less than the declared Content-Length";

class ReplyState {
 public:
  // Body held back before the header goes out, at most: a small reply still gets its length in
  // the header; a larger one goes out with its header as soon as it is written.
  static constexpr size_t kHoldBack = 16 * 1024;

  struct Options {
    bool head = false;  // the request was HEAD: the header of its GET, no body
    // 101 is a status the handler may choose (HTTP/1.1, where SwitchProtocols sends it).
    bool may_switch = false;
    // A reply with trailers must leave its length out (HTTP/1.1 sends them after a chunked
    // body only): trailers set, or announced by a "Trailer" field, keep the server from setting
    // the length of a reply written whole.
    bool trailers_need_unknown_length = false;
  };

  // held: where the held-back body is kept, so that a connection can reuse one buffer for each of
  // its replies; cleared here.
  ReplyState(const Options& options, std::string& held) : opts_(options), held_(held) { held_.clear(); }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  Headers& Header() { return header_; }
  Headers& Trailer() { return trailer_; }
  const Headers& Trailer() const { return trailer_; }

  // ResponseWriter::WriteHeader: the first call counts, before the header went out; a status
  // outside 100-999 is 500; informational ones are the server's business (101 aside, see
  // Options) and are not taken.
  void WriteHeader(int status) {
    if (sent_ || status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200 && !(status == 101 && opts_.may_switch)) return;
    status_ = status;
  }

  // The rules a piece of body must pass, before anything is done with it: the reply's status
  // (200 from here on unless one was chosen) allows a body, and the piece stays within the
  // declared length (HEAD included: its header promises the length of the GET).
  Status Admit(std::string_view piece) {
    if (status_ == 0) status_ = 200;
    if (!StatusAllowsBody(status_)) return Error(kErrBodyNotAllowed);
    if (piece.empty()) return Ok();
    const std::optional<uint64_t> limit = sent_ ? length_ : DeclaredField();
    if (limit && written_ + piece.size() > *limit) return Error(kErrContentLength);
    return Ok();
  }

  enum class Placed {
    kDone,  // nothing to send: an empty piece, or HEAD (only counted)
    kHeld,  // kept back before the header (HeldBack())
    kSend,  // the protocol sends it, after the header (which it commits first); then Sent()
  };
  // Where an admitted piece goes. may_hold: the protocol has room for it before the header.
  Placed Place(std::string_view piece, bool may_hold = true) {
    if (piece.empty()) return Placed::kDone;
    if (opts_.head) {
      written_ += piece.size();
      return Placed::kDone;
    }
    if (!sent_ && may_hold && held_.size() + piece.size() <= kHoldBack) {
      held_.append(piece);
      written_ += piece.size();
      return Placed::kHeld;
    }
    return Placed::kSend;
  }
  // n bytes of body went into the protocol's buffers after the header.
  void Sent(size_t n) { written_ += n; }

  // Fixes the header: the status (200 unless chosen), "Content-Length" (the handler's if it is a
  // valid number and the status allows a body; dropped for 1xx and 204; set by the server when
  // `final` and no length was declared: the handler is done, so what was held back is the whole
  // body), "Date" unless the handler set one; drops "Transfer-Encoding" and "Connection", noting
  // a "close" in it. The held-back body follows the header: the protocol takes it from HeldBack().
  void CommitHeader(bool final);
  // The header of "101 Switching Protocols": no length, no body.
  void CommitSwitch() {
    sent_ = true;
    status_ = 101;
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  }

  bool HeaderSent() const { return sent_; }
  int StatusCode() const { return status_; }
  bool Head() const { return opts_.head; }
  // Body bytes the handler gave, held back, sent or (HEAD) only counted.
  uint64_t Written() const { return written_; }
  std::string& HeldBack() { return held_; }
  // After CommitHeader: the body's length when it is known (declared, or set by the server; for a
  // HEAD reply with nothing written 0, without a field); nullopt when the protocol frames a body
  // of unknown length. Meaningless when no body is allowed (BodyAllowed()).
  std::optional<uint64_t> Length() const { return length_; }
  bool BodyAllowed() const { return StatusAllowsBody(status_ == 0 ? 200 : status_); }
  // The handler's "Connection" field asked for the connection to close after this reply.
  bool CloseAsked() const { return close_asked_; }

  // Whether the body ends short of the declared length, were the reply finished now; the client
  // would wait for the rest, so the protocol ends the reply in a way that shows it broke off.
  bool Short() const {
    if (opts_.head || !BodyAllowed()) return false;
    const std::optional<uint64_t> limit = sent_ ? length_ : DeclaredField();
    return limit && written_ < *limit;
  }
  // Finish's verdict on the length: kErrShortReply when Short().
  Status CheckLength() const { return Short() ? Status(Error(kErrShortReply)) : Ok(); }

  // The handler's "Content-Length" as a number; nullopt when absent or not a valid one.
  std::optional<uint64_t> DeclaredField() const {
    const std::string_view v = header_.Get("Content-Length");
    if (v.empty()) return std::nullopt;
    return ParseContentLength(v);
  }

 private:
  const Options opts_;
  std::string& held_;
  Headers header_;
  Headers trailer_;
  int status_ = 0;
  bool sent_ = false;
  bool close_asked_ = false;
  std::optional<uint64_t> length_;
  uint64_t written_ = 0;
};

}  // namespace velanx::platform::http
