// UTF-8 reading as a scanner of outside input needs it: every byte that does not start a valid
// sequence reads as U+FFFD and advances by one byte, so any byte string can be walked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velanx::platform::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;  // U+FFFD for an invalid byte
  size_t size;     // bytes consumed, at least 1 unless at the end
};

// Decodes the character at s[pos]; pos must be < s.size().
Rune DecodeRune(std::string_view s, size_t pos);

void AppendUtf8(std::string& out, char32_t r);

// The white-space set of the scanner: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing white space (invalid bytes are not white space).
std::string_view TrimSpace(std::string_view s);

}  // namespace velanx::platform::text
