// Parses an HTTP/1.x reply from a backend: the head in one pass once all of it has arrived, then
// the framing of a chunked body and its trailers as the bytes come. Bodies of known length and
// those that end with the connection need no parsing; the reader moves them itself.
//
// The head is read the way RFC 9112 asks of a proxy: lines end in CRLF, field names are tokens
// with the colon right after them, values hold no control characters but tab, a folded line
// (obsolete line folding) joins its field's value with a space, a Content-Length is one number
// (a list of the same number counts as one), and a reply that declares both a length and a
// transfer coding is refused. Names and values keep their spelling.
//
// Not thread-safe; one parser reads one exchange's replies, interim ones included, one at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace velanx::platform::http {

class ReplyParser {
 public:
  enum class Step {
    kMore,    // more bytes are needed (or, for a body, room for more)
    kDone,    // the head, or the whole chunked body with its trailers, is complete
    kFailed,  // malformed: see Error()
  };
  // How the body after the head ends.
  enum class Framing {
    kNone,     // there is no body (HEAD, 1xx, 204, 304, or a declared length of 0)
    kLength,   // after Length() bytes
    kChunked,  // at the last chunk and its trailers
    kClose,    // when the backend closes the connection
  };

  // The largest head, and trailer section, taken.
  explicit ReplyParser(size_t max_head_bytes) : max_head_(max_head_bytes) {}

  // Starts the next reply on the connection. After a HEAD request a reply has no body, whatever
  // its head declares.
  void Start(bool head_request);

  // Parses the head at the start of `data`. kMore until the whole head is there (call again with
  // the same bytes and what followed them); kDone with `used` set to its size.
  Step ParseHead(std::string_view data, size_t& used);

  // Takes a chunked body from `data` (`used` bytes of it, framing included) and writes its bytes
  // into `out` (`produced` of them). kMore when `data` or `out` ran out; kDone once the last chunk
  // and the trailers were read. A line that is not complete is left in `data`, not used.
  Step ParseChunked(std::string_view data, size_t& used, std::span<char> out, size_t& produced);

  int Status() const { return status_; }
  int Version() const { return version_; }  // 10 or 11
  Headers& Header() { return header_; }
  const Headers& Trailers() const { return trailers_; }
  Framing BodyFraming() const { return framing_; }
  // The declared Content-Length, also when the reply has no body (HEAD, 204, 304).
  std::optional<uint64_t> ContentLength() const { return content_length_; }
  bool Chunked() const { return chunked_; }
  // Whether the connection may carry another exchange once this reply is read to its end.
  bool KeepAlive() const;
  // Why parsing failed; names the head's size when that was the fault (see HeadTooLarge).
  const std::string& Error() const { return error_; }
  bool HeadTooLarge() const { return too_large_; }

 private:
  enum class ChunkState { kSize, kData, kDataEnd, kTrailers, kDone };

  Step fail(std::string why);
  // Finds the end of a block of CRLF-ended lines that ends with an empty line (a head, or a
  // trailer section) at the start of `block`: `end` is just past it. Lines looked through stay
  // looked through when the same block comes again with more bytes.
  Step findBlockEnd(std::string_view block, size_t& end);
  // The next line of a block that findBlockEnd found complete, from `pos` (the block's lines are
  // taken in order from its start), without its CRLF; moves `pos` past it. The line ends that
  // findBlockEnd noted are used, so that the block is not searched twice.
  std::string_view takeLine(std::string_view block, size_t& pos);
  Step parseStatusLine(std::string_view line);
  // Parses the field lines of a complete block from `pos` into `into`; those of a head also
  // set the framing and connection flags.
  Step parseFields(std::string_view block, size_t pos, Headers& into, bool in_head);
  Step noteField(std::string_view name, std::string_view value);
  Step finishHead();

  const size_t max_head_;
  bool head_request_ = false;
  size_t scanned_ = 0;     // how much of the block findBlockEnd has looked through
  size_t line_start_ = 0;  // where the line it looks at began
  // Where the first lines of the block end (their LF), as findBlockEnd found them, and which of
  // them takeLine takes next. Most heads have fewer lines; further ones are searched again.
  static constexpr size_t kNotedLineEnds = 32;
  std::array<uint32_t, kNotedLineEnds> line_ends_{};
  size_t noted_lines_ = 0;
  size_t next_line_ = 0;
  int status_ = 0;
  int version_ = 0;
  Headers header_;
  Headers trailers_;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  size_t transfer_codings_ = 0;  // codings that Transfer-Encoding fields listed
  size_t chunked_codings_ = 0;   // ... of which "chunked"
  bool last_coding_chunked_ = false;
  bool conn_close_ = false;
  bool conn_keep_alive_ = false;
  Framing framing_ = Framing::kNone;
  ChunkState chunk_ = ChunkState::kSize;
  uint64_t chunk_left_ = 0;
  std::string folded_;  // a folded value, joined
  std::string error_;
  bool too_large_ = false;
};

}  // namespace velanx::platform::http
