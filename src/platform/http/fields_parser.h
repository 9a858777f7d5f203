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
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view body, error_code& ec) {
    const size_t n = std::min(body.size(), body_room);
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_room -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
};

}  // namespace velanx::platform::http
