// Bytes from the network after the TLS handshake chose "h2" are outside input: the connection
// preface, then anything, reaches the HTTP/2 codec. The owner replies the way the session does
// (header blocks, bodies in pieces, trailers, resets before or after a body, interim replies,
// handing request body back)
// depending on the request, and drains the output after every piece of input, so that every
// path of the codec can be reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/h2/h2_codec.h"

namespace {

namespace http = velanx::platform::http;

class FuzzOwner final : public http::H2Events {
 public:
  explicit FuzzOwner(uint8_t mode) : mode_(mode) {}
  http::H2Codec* codec = nullptr;

  void OnRequest(int32_t id, http::H2Request&& r) override {
    http::Headers h;
    for (const auto& f : r.fields) h.Add(f.name, f.value);
    h.Add("Connection", "close");
    h.Add("X-Path", r.path);
    switch ((mode_ + r.path.size()) % 5) {
      case 0:
        codec->SubmitReply(id, 204, h, false);
        break;
      case 1:
        codec->SubmitContinue(id);
        codec->SubmitReply(id, 200, h, true);
        codec->AppendBody(id, r.path);
        codec->EndBody(id, r.fields);
        break;
      case 2:
        codec->SubmitReply(id, 200, h, true);
        codec->AppendBody(id, std::string(70000, 'x'));
        break;
      case 3:
        if (mode_ & 32) {
          // A reply that breaks off after part of its body.
          codec->SubmitReply(id, 200, h, true);
          codec->AppendBody(id, std::string(20000, 'y'));
          codec->ResetAfterBody(id, http::kH2InternalError);
        } else {
          codec->Reset(id, http::kH2InternalError);
        }
        break;
      default:
        codec->SubmitReply(id, 500, h, true);  // body and end come later
        open_ = id;
        break;
    }
  }
  void OnRequestData(int32_t id, std::string_view piece) override {
    if (mode_ & 8) {
      unconsumed_ += piece.size();
      last_ = id;
    } else {
      codec->Consume(id, piece.size());
    }
    if (id == open_) codec->AppendBody(id, piece);
  }
  void OnRequestEnd(int32_t id, http::Headers trailers) override {
    codec->Consume(last_, unconsumed_);
    unconsumed_ = 0;
    if (id != open_) return;
    if (mode_ & 64) {
      codec->ResetAfterBody(id, http::kH2Cancel);
    } else {
      codec->EndBody(id, trailers);
    }
  }
  void OnBodyTaken(int32_t id) override {
    // The session's questions about a stream's buffer, asked while frames are being made.
    if (codec->WaitsForWindow(id) && codec->BufferedTotal() < codec->Buffered(id)) __builtin_trap();
    if (codec->Buffered(id) == 0 && (mode_ & 16)) codec->EndBody(id, http::Headers());
  }
  void OnReplySent(int32_t) override {}
  void OnStreamClosed(int32_t id, uint32_t) override {
    if (id == open_) open_ = 0;
  }

 private:
  uint8_t mode_;
  int32_t open_ = 0;
  int32_t last_ = 0;
  size_t unconsumed_ = 0;
};

void drain(http::H2Codec& codec) {
  for (int i = 0; i < 1000; ++i) {
    auto out = codec.TakeOutput();
    if (!out || out.value().empty()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t mode = size == 0 ? 0 : static_cast<uint8_t>(input[0]);
  if (!input.empty()) input.remove_prefix(1);

  FuzzOwner owner(mode);
  http::H2Settings settings;
  settings.max_header_bytes = 4096;  // small, so that the limits are within reach
  settings.max_concurrent_streams = 8;
  settings.header_bytes_burst = 64 * 1024;
  settings.client_reset_burst = 4;
  http::H2Codec codec(owner, settings);
  owner.codec = &codec;
  drain(codec);
  if (!codec.Receive("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n").ok()) return 0;
  // Pieces of varying size, as reads from a socket would give them.
  const size_t step = 1 + mode % 61;
  while (!input.empty()) {
    const size_t n = std::min(step, input.size());
    const bool ok = codec.Receive(input.substr(0, n)).ok();
    drain(codec);
    if (!ok) break;
    input.remove_prefix(n);
  }
  drain(codec);
  return 0;
}
