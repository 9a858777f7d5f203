#include "platform/text/scan.h"

#include <limits>

#include "platform/text/utf8.h"

namespace velanx::platform::text {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  Rune Peek() const { return DecodeRune(s_, pos_); }
  void Advance(const Rune& r) { pos_ += r.size; }

  // Skips white space; a newline is an error ("unexpected newline") when it is met.
  Status SkipSpace() {
    while (!AtEnd()) {
      const Rune r = Peek();
      if (r.value == '\n') return Error("unexpected newline");
      if (!IsSpace(r.value)) break;
      Advance(r);
    }
    return Ok();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool IsDigit(char32_t r) { return r >= '0' && r <= '9'; }

}  // namespace

Status ScanWordInt(std::string_view input, std::string& word, int64_t& number) {
  Reader in(input);

  if (Status st = in.SkipSpace(); !st) return st;
  if (in.AtEnd()) return Error("EOF");
  word.clear();
  while (!in.AtEnd()) {
    const Rune r = in.Peek();
    if (IsSpace(r.value)) break;
    AppendUtf8(word, r.value);
    in.Advance(r);
  }

  // The single space of the pattern: any run of white space, but not across a line end.
  if (!in.AtEnd()) {
    if (in.Peek().value == '\n') return Error("newline in input does not match format");
    while (!in.AtEnd()) {
      const Rune r = in.Peek();
      if (r.value == '\n' || !IsSpace(r.value)) break;
      in.Advance(r);
    }
  }

  if (Status st = in.SkipSpace(); !st) return st;
  if (in.AtEnd()) return Error("EOF");
  std::string digits;
  bool negative = false;
  if (const Rune r = in.Peek(); r.value == '+' || r.value == '-') {
    negative = r.value == '-';
    digits += static_cast<char>(r.value);
    in.Advance(r);
  }
  if (in.AtEnd()) return Error("EOF");
  if (!IsDigit(in.Peek().value)) return Error("expected integer");

  // Accumulate as a negative number so that the minimum value fits.
  int64_t value = 0;
  bool overflow = false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  while (!in.AtEnd()) {
    const Rune r = in.Peek();
    if (!IsDigit(r.value)) break;
    digits += static_cast<char>(r.value);
    const int d = static_cast<int>(r.value - '0');
    if (value < (kMin + d) / 10) {
      overflow = true;
    } else {
      value = value * 10 - d;
    }
    in.Advance(r);
  }
  if (!overflow && !negative && value == kMin) overflow = true;
  if (overflow) return Error("parsing \"" + digits + "\": value out of range");
  number = negative ? value : -value;
  return Ok();
}

}  // namespace velanx::platform::text
