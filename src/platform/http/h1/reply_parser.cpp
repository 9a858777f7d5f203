/*
 * Turns the bytes of an HTTP/1.x reply into a status, fields and a body framing, and strips the
 * framing from a chunked body. Start comes before each reply; ParseHead is then repeated on the
 * growing bytes until findBlockEnd sees the empty line, and only then are the lines parsed, so no
 * field is added twice. parseFields hands framing and connection fields to noteField, whose
 * tallies finishHead weighs once all are known. ParseChunked is a state machine that keeps its
 * place between calls and reads trailers with the same line scanner as the head.
 */
#include "platform/http/h1/reply_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velanx::platform::http {
namespace {

// A chunk-size line, extensions included, is never longer than this.
constexpr size_t kMaxChunkLine = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a non-digit is how ParseChunked finds where the chunk size stops.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a value holds a byte no field may carry; most hold none, and the eight-byte check says so.
bool holdsControl(std::string_view v) {
  if (!MayHoldControl(v)) return false;
  return std::any_of(v.begin(), v.end(), [](char c) { return IsUnsafeInValue(static_cast<unsigned char>(c)); });
}

}  // namespace

// The codings and connection flags add up over a reply's fields, so anything left from the
// previous reply would alter this one's framing. The old line_ends_ entries may stay, because
// noted_lines_ = 0 hides them.
void ReplyParser::Start(bool head_request) {
  head_request_ = head_request;
  scanned_ = 0;
  line_start_ = 0;
  noted_lines_ = 0;
  next_line_ = 0;
  status_ = 0;
  version_ = 0;
  header_.Clear();
  trailers_.Clear();
  content_length_.reset();
  chunked_ = false;
  transfer_codings_ = 0;
  chunked_codings_ = 0;
  last_coding_chunked_ = false;
  conn_close_ = false;
  conn_keep_alive_ = false;
  framing_ = Framing::kNone;
  chunk_ = ChunkState::kSize;
  chunk_left_ = 0;
  error_.clear();
  too_large_ = false;
}

// Meaningful once finishHead has set the framing. "close" wins when both tokens were sent.
bool ReplyParser::KeepAlive() const {
  if (framing_ == Framing::kClose) return false;
  // HTTP/1.1 persists unless told otherwise; HTTP/1.0 has to ask with "keep-alive".
  if (version_ >= 11) return !conn_close_;
  return conn_keep_alive_ && !conn_close_;
}

ReplyParser::Step ReplyParser::fail(std::string why) {
  error_ = std::move(why);
  return Step::kFailed;
}

// Offsets are kept relative to the start of `block`, so each repeat must pass the same start and
// at least as many bytes as before.
ReplyParser::Step ReplyParser::findBlockEnd(std::string_view block, size_t& end) {
  size_t i = scanned_;
  for (;;) {
    const auto* nl = static_cast<const char*>(std::memchr(block.data() + i, '\n', block.size() - i));
    if (nl == nullptr) {
      scanned_ = block.size();
      // A block of exactly max_head_ bytes may still wait here, but whatever completes it will
      // exceed the limit.
      if (block.size() > max_head_) {
        too_large_ = true;
        return fail("header too large");
      }
      return Step::kMore;
    }
    const size_t at = static_cast<size_t>(nl - block.data());
    if (at == 0 || block[at - 1] != '\r') return fail("bad line ending");
    // The noted ends are an unbroken run from the first line, which lets takeLine go through them
    // by index and search only for later ones.
    if (noted_lines_ < kNotedLineEnds && at <= UINT32_MAX) line_ends_[noted_lines_++] = static_cast<uint32_t>(at);
    // Only a CR lies between the line's start and its LF, so the line is empty. In "A: b\r\n\r\n"
    // the first LF is at 5 and the next line starts at 6; the LF at 7 gives 7 - 1 == 6, and `end`
    // is 8.
    if (at - 1 == line_start_) {
      end = at + 1;
      if (end > max_head_) {
        too_large_ = true;
        return fail("header too large");
      }
      return Step::kDone;
    }
    line_start_ = at + 1;
    i = at + 1;
  }
}

std::string_view ReplyParser::takeLine(std::string_view block, size_t& pos) {
  size_t at;
  if (next_line_ < noted_lines_) {
    at = line_ends_[next_line_++];
  } else {
    const auto* nl = static_cast<const char*>(std::memchr(block.data() + pos, '\n', block.size() - pos));
    at = nl == nullptr ? block.size() : static_cast<size_t>(nl - block.data());
  }
  // The extra 1 drops the CR: with `pos` 0 and the LF at 5, the line is the 4 bytes before the CR.
  const std::string_view line = block.substr(pos, at > pos ? at - pos - 1 : 0);
  pos = at + 1;
  return line;
}

// `used` stays 0 unless the whole head is accepted, so the caller drops nothing on kMore or
// kFailed.
ReplyParser::Step ReplyParser::ParseHead(std::string_view data, size_t& used) {
  used = 0;
  size_t end = 0;
  if (const Step st = findBlockEnd(data, end); st != Step::kDone) return st;
  const std::string_view head = data.substr(0, end);
  size_t pos = 0;
  if (const Step st = parseStatusLine(takeLine(head, pos)); st != Step::kDone) return st;
  if (const Step st = parseFields(head, pos, header_, true); st != Step::kDone) return st;
  if (const Step st = finishHead(); st != Step::kDone) return st;
  used = end;
  return Step::kDone;
}

// The shortest line taken, "HTTP/1.1 200", has 12 characters; checking that first keeps the fixed
// indexes below in range.
ReplyParser::Step ReplyParser::parseStatusLine(std::string_view line) {
  // HTTP-version SP status-code [ SP reason-phrase ]; the space before an empty reason is often
  // left out, and that is taken too.
  if (line.size() < 12 || !line.starts_with("HTTP/") || !isDigit(line[5]) || line[6] != '.' || !isDigit(line[7]) ||
      line[8] != ' ') {
    return fail("bad status line");
  }
  version_ = (line[5] - '0') * 10 + (line[7] - '0');
  if (version_ != 10 && version_ != 11) return fail("unsupported HTTP version");
  if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || line[9] == '0') return fail("bad status code");
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // A fourth digit ends up here: "HTTP/1.1 2000" leaves "0", which does not begin with a space and
  // is refused.
  const std::string_view rest = line.substr(12);
  if (!rest.empty() && (rest.front() != ' ' || holdsControl(rest))) return fail("bad reason phrase");
  return Step::kDone;
}

ReplyParser::Step ReplyParser::parseFields(std::string_view block, size_t pos, Headers& into, bool in_head) {
  for (;;) {
    // Every line of the block ends in CRLF: findBlockEnd made sure of it.
    const std::string_view line = takeLine(block, pos);
    if (line.empty()) return Step::kDone;
    // field-name ":" OWS field-value OWS, the name ending right at the colon.
    size_t colon = 0;
    while (colon < line.size() && kTokenChars[static_cast<unsigned char>(line[colon])]) ++colon;
    // The scan stops at the first non-token byte, so "Name : x" fails on its space, and a folded
    // line with no field before it fails with colon == 0.
    if (colon == 0 || colon == line.size() || line[colon] != ':') return fail("bad field");
    const std::string_view name = line.substr(0, colon);
    size_t first = colon + 1;
    size_t last = line.size();
    while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
    while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t')) --last;
    std::string_view value = line.substr(first, last - first);
    // Obsolete line folding: the lines that start with white space continue the value, joined
    // with one space each.
    if (block[pos] == ' ' || block[pos] == '\t') {
      folded_.assign(value);
      // Reading block[pos] stays in range because the block's closing empty line begins with CR,
      // which also ends this loop.
      while (block[pos] == ' ' || block[pos] == '\t') {
        const std::string_view more = TrimSpaceTab(takeLine(block, pos));
        if (more.empty()) continue;
        if (!folded_.empty()) folded_ += ' ';
        folded_ += more;
      }
      value = folded_;
    }
    // Checked after the joining, so folded pieces are covered as well.
    if (holdsControl(value)) return fail("bad field value");
    into.Add(name, value);
    // Only the names noteField looks for, by their lengths, are worth a call.
    if (in_head && (name.size() == 10 || name.size() == 14 || name.size() == 16 || name.size() == 17)) {
      if (const Step st = noteField(name, value); st != Step::kDone) return st;
    }
  }
}

ReplyParser::Step ReplyParser::noteField(std::string_view name, std::string_view value) {
  // parseFields calls this only for names of the lengths below.
  switch (name.size()) {
    case 10:
    case 16:
      if (EqualFold(name, "Connection") || EqualFold(name, "Proxy-Connection")) {
        ForEachListElement(value, [&](std::string_view token) {
          if (EqualFold(token, "close")) conn_close_ = true;
          if (EqualFold(token, "keep-alive")) conn_keep_alive_ = true;
        });
      }
      break;
    case 14:
      if (EqualFold(name, "Content-Length")) {
        // A list of the same number (from fields joined on the way) counts as that number.
        bool bad = false;
        // content_length_ outlives the call, so separate fields are compared just like list
        // elements: "5, 5" gives 5, "5, 6" is refused.
        ForEachListElement(value, [&](std::string_view number) {
          uint64_t n = 0;
          // Nineteen digits are below 2^64, so an accepted number has not wrapped; a longer one
          // may wrap, but is already invalid.
          bool valid = !number.empty() && number.size() <= 19;
          for (char c : number) {
            valid = valid && isDigit(c);
            n = n * 10 + static_cast<uint64_t>(c - '0');
          }
          if (!valid || (content_length_ && *content_length_ != n)) {
            bad = true;
            // Leaves only the lambda; `bad` carries the failure out to noteField.
            return;
          }
          content_length_ = n;
        });
        if (bad) return fail("bad Content-Length");
      }
      break;
    case 17:
      if (EqualFold(name, "Transfer-Encoding")) {
        ForEachListElement(value, [&](std::string_view coding) {
          // An empty element must not clear last_coding_chunked_.
          if (coding.empty()) return;
          ++transfer_codings_;
          last_coding_chunked_ = EqualFold(coding, "chunked");
          if (last_coding_chunked_) ++chunked_codings_;
        });
      }
      break;
    default:
      break;
  }
  return Step::kDone;
}

ReplyParser::Step ReplyParser::finishHead() {
  // Both would let the backend and the client disagree on where the reply ends.
  if (transfer_codings_ > 0 && content_length_) return fail("both Content-Length and Transfer-Encoding");
  if (chunked_codings_ > 1) return fail("bad Transfer-Encoding");
  // "gzip, chunked" is chunked; "chunked, gzip" is not, and its body runs to the close.
  chunked_ = chunked_codings_ == 1 && last_coding_chunked_;
  // Tested before any declared framing, since these replies have no body even when their head
  // announces one.
  if (head_request_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    framing_ = Framing::kNone;
  } else if (chunked_) {
    framing_ = Framing::kChunked;
  } else if (content_length_) {  // never beside a Transfer-Encoding (refused above)
    framing_ = *content_length_ > 0 ? Framing::kLength : Framing::kNone;
  } else {
    // No length, or a coding other than chunked last: the body runs to the close.
    framing_ = Framing::kClose;
  }
  return Step::kDone;
}

// `used` and `produced` count this call only; the caller passes on the data from `used` next time.
// "5\r\nhello\r\n0\r\n\r\n" in one call, with room enough, uses 15 bytes and produces 5.
ReplyParser::Step ReplyParser::ParseChunked(std::string_view data, size_t& used, std::span<char> out,
                                            size_t& produced) {
  used = 0;
  produced = 0;
  for (;;) {
    switch (chunk_) {
      case ChunkState::kSize: {
        // chunk-size [ chunk-ext ] CRLF
        const std::string_view rest = data.substr(used);
        const auto* nl = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
        if (nl == nullptr) {
          if (rest.size() > kMaxChunkLine) return fail("chunk line too long");
          return Step::kMore;
        }
        const size_t at = static_cast<size_t>(nl - rest.data());
        if (at > kMaxChunkLine) return fail("chunk line too long");
        if (at == 0 || rest[at - 1] != '\r') return fail("bad chunk line ending");
        const std::string_view line = rest.substr(0, at - 1);
        uint64_t size = 0;
        size_t i = 0;
        for (; i < line.size(); ++i) {
          const int v = hexValue(line[i]);
          if (v < 0) break;
          // With the top four bits taken, another digit would push them out. Sixteen significant
          // digits fit, a seventeenth is refused.
          if ((size >> 60) != 0) return fail("chunk too large");
          size = size * 16 + static_cast<uint64_t>(v);
        }
        if (i == 0) return fail("bad chunk size");
        // In "1a;x=y" the size is 1 * 16 + 10 = 26 and ";x=y" is left, checked but otherwise
        // ignored.
        const std::string_view ext = TrimSpaceTab(line.substr(i));
        if (!ext.empty() && (ext.front() != ';' || holdsControl(ext))) return fail("bad chunk extension");
        used += at + 1;
        if (size == 0) {
          chunk_ = ChunkState::kTrailers;
          // findBlockEnd still holds the head's offsets; the trailer section is a new block and
          // has to be scanned from its own start.
          scanned_ = 0;
          line_start_ = 0;
          noted_lines_ = 0;
          next_line_ = 0;
        } else {
          chunk_left_ = size;
          chunk_ = ChunkState::kData;
        }
        break;
      }
      case ChunkState::kData: {
        // With 10 bytes left in the chunk, 6 in `data` and room for 4, it copies 4 and returns
        // kMore with 6 left.
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(chunk_left_, std::min(data.size() - used, out.size() - produced)));
        // An empty view or span may have a null pointer, which memcpy must not be given.
        if (n > 0) std::memcpy(out.data() + produced, data.data() + used, n);
        used += n;
        produced += n;
        chunk_left_ -= n;
        if (chunk_left_ > 0) return Step::kMore;
        chunk_ = ChunkState::kDataEnd;
        break;
      }
      case ChunkState::kDataEnd:
        // A lone CR stays unused until its LF arrives. No output room is needed from here on, so a
        // full `out` does not hold up the end of a chunk.
        if (data.size() - used < 2) return Step::kMore;
        if (data[used] != '\r' || data[used + 1] != '\n') return fail("bad chunk data ending");
        used += 2;
        chunk_ = ChunkState::kSize;
        break;
      case ChunkState::kTrailers: {
        // The trailer section, like a head: field lines up to an empty line.
        const std::string_view block = data.substr(used);
        size_t end = 0;
        // On kMore the trailer bytes are not counted in `used`, so the next call's data starts at
        // this same block and the saved scan offsets still fit.
        if (const Step st = findBlockEnd(block, end); st != Step::kDone) return st;
        if (const Step st = parseFields(block.substr(0, end), 0, trailers_, false); st != Step::kDone) return st;
        used += end;
        chunk_ = ChunkState::kDone;
        return Step::kDone;
      }
      // Calling again after the end uses and produces nothing.
      case ChunkState::kDone:
        return Step::kDone;
    }
  }
}

}  // namespace velanx::platform::http
