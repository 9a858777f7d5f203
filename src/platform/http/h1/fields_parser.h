// An HTTP/1.x message parser that puts the start line and fields straight into our own types and
// copies body bytes straight into the caller's buffer.
//
// Beast's parser<> keeps the fields in its own container (an allocation per field) from which
// every request and reply was then copied into a Headers list; this one fills the list as the
// fields arrive, header first and trailers (of a chunked body) apart.
#pragma once

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace velanx::platform::http {

template <bool isRequest>
class FieldsParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  // The start line: method, target and version of a request; status of a reply.
  std::string method;
  std::string target;
  int version = 0;
  int status = 0;
  Headers header;
  Headers trailers;
  // Where the body goes next. Running out of room (or having none) stops the parser with
  // need_buffer, as Beast's buffer_body does.
  char* body_data = nullptr;
  size_t body_room = 0;

  // The longest chunk line (size and extensions) taken: Beast's parser sets no bound of its own.
  static constexpr size_t kMaxChunkLine = 4096;

  // For the reader, each time the parser asked for more bytes, with those it has not taken: an
  // error when they can never become what it waits for. Between the chunks of a body every line
  // must end in CRLF, but the parser looks for CRLF alone and takes a lone LF for an ordinary
  // byte of a line that then never ends: the request would wait for its body's next byte until
  // the client gave up. Each byte is looked at once, however often the parser waits on it.
  boost::system::error_code CheckUnparsed(std::string_view unparsed) {
    namespace bh = boost::beast::http;
    if (scanned_ > unparsed.size()) rescan();
    if (!this->is_header_done() || !this->chunked() || this->is_done() || chunk_left_ > 0) return {};
    // The CRLF after a chunk's data, which the parser looks at only once two more bytes follow.
    if (data_ended_ && ((!unparsed.empty() && unparsed[0] != '\r') || (unparsed.size() > 1 && unparsed[1] != '\n'))) {
      return bh::error::bad_chunk;
    }
    for (; scanned_ < unparsed.size(); ++scanned_) {
      if (unparsed[scanned_] != '\n') {
        // The line of the next chunk's size; trailer lines have the buffer's bound.
        if (++line_length_ > kMaxChunkLine + 1 && !size_line_done_) return bh::error::bad_chunk;
        continue;
      }
      if (scanned_ == 0 || unparsed[scanned_ - 1] != '\r') return bh::error::bad_line_ending;
      // A line of more than its CR: not the CRLF that ends the last chunk's data.
      if (line_length_ > 1) size_line_done_ = true;
      line_length_ = 0;
    }
    return {};
  }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  static std::string_view view(string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(boost::beast::http::verb, string_view method_string, string_view target_string, int v,
                       error_code&) override {
    method.assign(method_string.data(), method_string.size());
    target.assign(target_string.data(), target_string.size());
    version = v;
  }
  void on_response_impl(int code, string_view, int v, error_code&) override {
    status = code;
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    (this->is_header_done() ? trailers : header).Add(view(name), view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override {
    if (extensions.size() > kMaxChunkLine) ec = boost::beast::http::error::bad_chunk_extension;
    chunk_left_ = size;
    data_ended_ = false;  // the CRLF before this line went with it
    rescan();
  }
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override {
    const size_t n = take(body, ec);
    chunk_left_ = remain - n;
    data_ended_ = chunk_left_ == 0;
    rescan();
    return n;
  }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view body, error_code& ec) {
    const size_t n = std::min(body.size(), body_room);
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_room -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  // The parser took bytes between chunks (every step there ends in one of the callbacks above):
  // what it waits on starts afresh.
  void rescan() {
    scanned_ = 0;
    line_length_ = 0;
    size_line_done_ = false;
  }

  uint64_t chunk_left_ = 0;  // data bytes of the current chunk not yet taken
  bool data_ended_ = false;  // a chunk's data was taken whole: its CRLF comes next
  // CheckUnparsed's place in the bytes the parser waits on.
  size_t scanned_ = 0;
  size_t line_length_ = 0;
  bool size_line_done_ = false;
};

}  // namespace velanx::platform::http
