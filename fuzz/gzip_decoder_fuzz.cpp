// Backends may send any bytes as a gzip body; the proxy decodes it in pieces as they arrive, into
// a small buffer. The first byte picks the piece size and the output room; the rest is the body.
// The body is decoded twice, once in those pieces and once whole into a large buffer: both must
// give the same bytes and the same verdict, and no piece may yield more than deflate's densest
// code allows (1032 bytes per input byte), so that nothing is made up from state the decoder
// kept. Decoding stops at kOutputBound bytes, which bounds the time a decompression bomb takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/proxy/gzip_decoder.h"

namespace http = velanx::platform::http;

namespace {

constexpr size_t kOutputBound = 1 << 20;
constexpr size_t kDensest = 1032;

struct Outcome {
  std::string out;
  bool failed = false;     // Decode gave an error
  bool finished = false;   // Finish gave Ok
  bool truncated = false;  // stopped at kOutputBound
};

Outcome decode(std::string_view input, size_t step, size_t room) {
  Outcome r;
  http::GzipDecoder d;
  std::vector<char> buf(room);
  size_t fed = 0;
  while (fed < input.size() && !r.failed && !r.truncated) {
    const std::string_view piece = input.substr(fed, std::min(step, input.size() - fed));
    fed += piece.size();
    d.Feed(piece);
    for (;;) {
      const velanx::Result<size_t> n = d.Decode(buf);
      if (!n.ok()) {
        r.failed = true;
        // A failed decoder stays failed.
        if (d.Decode(buf).ok() || d.Finish().ok()) std::abort();
        break;
      }
      if (n.value() > buf.size()) std::abort();
      if (n.value() == 0) break;
      r.out.append(buf.data(), n.value());
      if (r.out.size() > kDensest * fed + kDensest) std::abort();
      if (r.out.size() >= kOutputBound) {
        r.truncated = true;
        break;
      }
    }
  }
  if (!r.failed && !r.truncated) r.finished = d.Finish().ok();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t step = 1 + (mode & 0x0f) * (mode & 0x0f);  // 1 to 226 bytes a piece
  const size_t room = 1 + ((mode >> 4) & 0x0f) * 37;      // 1 to 556 bytes of output
  const Outcome pieces = decode(input, step, room);
  const Outcome whole = decode(input, input.size() + 1, 64 << 10);
  if (pieces.truncated || whole.truncated) {
    const size_t n = std::min(pieces.out.size(), whole.out.size());
    if (pieces.out.compare(0, n, whole.out, 0, n) != 0) std::abort();
    return 0;
  }
  if (pieces.out != whole.out || pieces.failed != whole.failed || pieces.finished != whole.finished) std::abort();
  return 0;
}
