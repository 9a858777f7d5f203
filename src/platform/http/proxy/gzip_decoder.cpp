#include "platform/http/proxy/gzip_decoder.h"

#include <zlib.h>

#include <limits>
#include <optional>
#include <string>

namespace velanx::platform::http {

struct GzipDecoder::State {
  z_stream z{};
  bool ready = false;      // inflateInit2 succeeded
  bool in_member = false;  // bytes of a member seen, its end not yet
  bool pending = false;    // the last call filled the output: zlib may hold more for it
  std::optional<Error> failed;

  State() {
    // 16 + window bits: gzip wrapper only, no zlib or raw streams.
    ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
    if (!ready) failed = Error("gzip: cannot start decoder");
  }
  ~State() {
    if (ready) inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {}
GzipDecoder::~GzipDecoder() = default;

void GzipDecoder::Feed(std::string_view compressed) {
  // zlib takes a non-const pointer but never writes through next_in.
  state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  state_->z.avail_in = static_cast<uInt>(compressed.size());
}

Result<size_t> GzipDecoder::Decode(std::span<char> out) {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (out.empty()) return Error("gzip: empty output buffer");
  const size_t cap = std::min<size_t>(out.size(), std::numeric_limits<uInt>::max());
  while (s.z.avail_in > 0 || s.pending) {
    if (s.z.avail_in > 0) s.in_member = true;
    s.z.next_out = reinterpret_cast<Bytef*>(out.data());
    s.z.avail_out = static_cast<uInt>(cap);
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const size_t produced = cap - s.z.avail_out;
    s.pending = s.z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      // Another member may follow in the same body.
      s.in_member = false;
      inflateReset(&s.z);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.failed = Error(std::string("gzip: ") + (s.z.msg != nullptr ? s.z.msg : "invalid data"));
      if (produced > 0) return produced;
      return *s.failed;
    }
    if (produced > 0) return produced;
    if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
  }
  return size_t{0};
}

Status GzipDecoder::Finish() const {
  if (state_->failed) return *state_->failed;
  if (state_->in_member) return Error("unexpected EOF");
  return Ok();
}

}  // namespace velanx::platform::http
