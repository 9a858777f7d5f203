// The contract between an HTTP server (HTTP/1.1 connection, HTTP/2 stream) and the code that
// answers one request.
//
// The server calls Handler::ServeHTTP once per request, as a coroutine on the connection's
// thread, and awaits it. The Request, its body and the ResponseWriter belong to the server and
// stay valid until ServeHTTP returns. Bodies stream both ways through the caller's buffers: the
// handler pulls request pieces with Body::Read and pushes reply pieces with Write; nothing holds
// a whole body. One read-side call (Body::Read) and one write-side call (Write, Flush, Finish,
// SwitchProtocols) may be in flight at the same time, e.g. from two coroutines relaying both
// directions; never two of the same side.
//
// Failures come back as values; none of these calls throws.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/headers.h"

namespace velanx::platform::http {

// Why a request body broke off.
enum class BodyFailure {
  kNone,       // it has not (or the server does not tell)
  kMalformed,  // the client sent bytes that frame no valid body (bad chunk framing): a bad request
  kGone,       // the client went away or the connection broke before the body's end
  kTimedOut,   // the client sent nothing for longer than the server waits
};

// The request body as it arrives.
class Body {
 public:
  virtual ~Body() = default;
  // Reads the next piece into buf (which must not be empty) and gives its size. 0 means the body
  // is complete, now and on every later call. An error means the body broke off (the client
  // went away, bad chunk framing); later calls give the same error.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
  // Trailer fields that followed a chunked body; complete once Read has given 0.
  virtual const Headers& Trailers() const = 0;
  // Why Read failed, once it has; so that a handler can answer a malformed body with 400 and a
  // departed client with nothing, without reading the error's text.
  virtual BodyFailure Failure() const { return BodyFailure::kNone; }
};

class BackendShare;

// The client's going away while its request is handled: its connection closed or broke, or it
// reset the stream. The server emits it at most once, on the connection's thread. A handler that
// waits for something other than the client (a backend's reply, a connection to it) binds Slot()
// to that wait, which then ends with operation_aborted, and checks Gone() before it starts
// anything new. Waits on the client itself (Body::Read, Write) fail by themselves.
class ClientGone {
 public:
  bool Gone() const { return gone_; }
  // One handler at a time may be bound to the slot; it must not outlive the request.
  boost::asio::cancellation_slot Slot() { return signal_.slot(); }
  // For the server.
  void Emit() {
    if (gone_) return;
    gone_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

 private:
  boost::asio::cancellation_signal signal_;
  bool gone_ = false;
};

struct Request {
  std::string method;
  std::string target;  // the request URI exactly as on the request line (HTTP/2: ":path")
  // The Host header as sent (HTTP/2: ":authority"), or the authority of an absolute-form target,
  // which stands in for it; empty when there is none.
  std::string host;
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2
  Headers header;           // every field as received, Host included, names as spelled by the client
  std::string remote_addr;  // the client's "ip:port", "[ip]:port" for IPv6
  bool tls = false;
  // The declared body length: 0 for a request without body; nullopt when the length is not
  // known in advance (chunked).
  std::optional<uint64_t> content_length;
  Body* body = nullptr;        // never null while the handler runs
  ClientGone* gone = nullptr;  // never null while the handler runs
  // What the requests of one client connection that runs several at once (HTTP/2) share of the
  // backend connections; null when the connection runs one request at a time.
  BackendShare* backend_share = nullptr;

  bool ProtoAtLeast(int major, int minor) const { return version >= major * 10 + minor; }
};

// A connection taken over after "101 Switching Protocols": raw bytes both ways. Reading and
// writing may run at the same time from two coroutines.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next bytes from the client (first those it sent before the switch was answered).
  // 0 means the client closed its side.
  virtual boost::asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) = 0;
  // Sends all of data.
  virtual boost::asio::awaitable<Status> Write(std::string_view data) = 0;
  // Closes the connection at once; pending reads and writes end with an error.
  virtual void Close() = 0;
};

// The texts of ResponseWriter::Write's own refusals, the same for every protocol.
inline constexpr const char* kErrBodyNotAllowed = "http: request method or response status code does not allow body";
inline constexpr const char* kErrContentLength = "http: wrote more than the declared Content-Length";

// Builds the reply of one request.
//
// Header() is sent with the first Write, Flush or Finish (status 200 unless WriteHeader chose
// another). A reply whose length the handler declares with "Content-Length" is sent with that
// length; if the handler returns having written everything without a Flush, the server sets
// "Content-Length" itself; otherwise the body goes chunked (HTTP/1.1) or until the connection
// closes (HTTP/1.0). Pieces are buffered in a small fixed buffer; Flush sends what is buffered
// now, which is how a stream of unknown length or of events reaches the client piece by piece.
// HEAD replies and replies with status 1xx, 204 and 304 carry no body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header fields. Changes after the header went out have no effect. The server
  // owns framing and connection handling: it drops "Transfer-Encoding" and decides
  // "Connection" itself ("Connection: close" set here makes it close after this reply).
  virtual Headers& Header() = 0;
  // Fields sent after the body of a chunked reply; dropped when the reply is not chunked. Set
  // them before Finish; announce their names in a "Trailer" header field before the header goes
  // out so that the reply is sure to be chunked.
  virtual Headers& Trailer() = 0;

  // Chooses the status; only the first call counts, and only before the header went out.
  // Informational statuses other than 101 are not sent.
  virtual void WriteHeader(int status) = 0;

  // Adds a piece of the body. Completes when the piece has been buffered or handed to the
  // socket, so a slow client slows the handler down. Errors: the connection failed or was
  // aborted, the status allows no body, or more than the declared "Content-Length".
  virtual boost::asio::awaitable<Status> Write(std::string_view piece) = 0;
  // Sends the header (if not yet sent) and everything buffered.
  virtual boost::asio::awaitable<Status> Flush() = 0;
  // Completes the reply: header if not yet sent, buffered body, end of a chunked body with the
  // trailers. Once it returns the whole reply has been handed to the socket. Called by the
  // server after the handler returns, when the handler did not; further calls give the first
  // result. An error means the reply could not be completed (the connection then closes).
  virtual boost::asio::awaitable<Status> Finish() = 0;

  // Cuts the client's connection (HTTP/2: the stream) at once: for a body that broke off. What
  // the handler wrote before is not held back, so the client sees a reply cut short rather than
  // none: HTTP/1.1 first hands the socket what it takes at once of the header (when a status was
  // chosen) and the buffered body, framed so that the reply cannot look complete; HTTP/2 sends
  // the header and the body written, then RST_STREAM. Nothing follows. Later writes fail.
  virtual void Abort() = 0;

  // Sends "101 Switching Protocols" with Header() and hands over the connection as raw bytes
  // for a two-way relay. The ByteStream belongs to the server and stays valid until the
  // handler returns; the connection closes then. Fails when the header already went out, the
  // request body was not read to its end, or the protocol cannot switch (HTTP/1.0, HTTP/2).
  virtual boost::asio::awaitable<Result<ByteStream*>> SwitchProtocols() = 0;

  // Whether the header has gone out (a failure after this point can only be an Abort).
  virtual bool HeaderSent() const = 0;
  // The status chosen so far; 0 before WriteHeader or the first Write.
  virtual int StatusCode() const = 0;
};

// Answers requests. Implementations are shared by every connection and thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace velanx::platform::http
