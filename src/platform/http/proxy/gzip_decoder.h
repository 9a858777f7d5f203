// Streaming gzip decoding (RFC 1952, one or more members) from the caller's buffers into the
// caller's buffers, so that a compressed body of any size passes through a fixed amount of memory.
//
// Use: Feed a compressed piece, then call Decode until it gives 0, writing out each decoded
// piece; repeat; call Finish at the end of the compressed body. The fed piece is borrowed: it must
// stay valid until Decode has given 0. Not thread-safe; one decoder per body.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/base/result.h"

namespace velanx::platform::http {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Hands over the next compressed piece (replacing one that Decode has used up).
  void Feed(std::string_view compressed);

  // Decodes into out (not empty) and gives the number of bytes written; 0 when the fed piece is
  // used up. An error means the data is not valid gzip; the decoder stays failed.
  Result<size_t> Decode(std::span<char> out);

  // Whether the compressed body ended cleanly: at the end of a member, or before any byte.
  Status Finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velanx::platform::http
