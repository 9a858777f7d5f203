// Backend replies are outside input too: any bytes go through the reply parser as a reader would
// feed them, a few bytes at a time (the first byte picks the step, the output room and whether
// the request was HEAD), head first, then a chunked body to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h1/reply_parser.h"

namespace http = velanx::platform::http;
using Step = http::ReplyParser::Step;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t step = 1 + (mode & 0x0f);
  std::vector<char> out(1 + ((mode >> 4) & 0x07) * 9);

  http::ReplyParser p(4096);
  std::string pending;
  size_t fed = 0;
  auto feed = [&] {
    if (fed == input.size()) return false;
    const size_t n = std::min(step, input.size() - fed);
    pending.append(input.substr(fed, n));
    fed += n;
    return true;
  };

  // Interim replies come before the final one, as on a connection.
  for (int replies = 0; replies < 8; ++replies) {
    p.Start((mode & 0x80) != 0);
    Step st = Step::kMore;
    size_t used = 0;
    while ((st = p.ParseHead(pending, used)) == Step::kMore) {
      if (!feed()) return 0;
    }
    if (st == Step::kFailed) return 0;
    if (used > pending.size()) std::abort();
    pending.erase(0, used);
    (void)p.KeepAlive();
    if (p.Status() < 100 || p.Status() > 999) std::abort();
    if (p.Status() >= 200 || p.Status() == 101) break;
  }
  if (p.BodyFraming() != http::ReplyParser::Framing::kChunked) return 0;
  for (;;) {
    size_t used = 0;
    size_t produced = 0;
    const Step st = p.ParseChunked(pending, used, out, produced);
    if (used > pending.size() || produced > out.size()) std::abort();
    pending.erase(0, used);
    if (st != Step::kMore) return 0;
    if (produced == 0 && !feed()) return 0;
  }
}
