#include "platform/http/reply_state.h"

#include <string>

namespace velanx::platform::http {

void ReplyState::CommitHeader(bool final) {
  sent_ = true;
  if (status_ == 0) status_ = 200;
  // Framing and the connection are the server's: the handler's say in them is "close" only.
  header_.Del("Transfer-Encoding");
  close_asked_ = header_.HasToken("Connection", "close");
  header_.Del("Connection");
  length_.reset();
  if (!StatusAllowsBody(status_)) {
    // A 304 keeps the length of the reply it stands for; 1xx and 204 have none.
    if (status_ < 200 || status_ == 204) header_.Del("Content-Length");
  } else if (const std::optional<uint64_t> declared = DeclaredField()) {
    length_ = *declared;
  } else {
    header_.Del("Content-Length");  // not a number we could honour
    const bool trailers = !trailer_.Empty() || header_.Has("Trailer");
    if (final && !(opts_.trailers_need_unknown_length && trailers)) {
      // A HEAD reply with nothing written does not know the length of its GET.
      if (!opts_.head || written_ > 0) header_.Set("Content-Length", std::to_string(written_));
      length_ = written_;
    }
  }
  if (!header_.Has("Date")) header_.Set("Date", CurrentHttpDate());
}

}  // namespace velanx::platform::http
