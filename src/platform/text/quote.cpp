#include <unicode/uchar.h>

#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace velanx::platform::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable: letters, marks, numbers, punctuation and symbols, plus the ASCII space. Other
// spaces (U+00A0 among them) are escaped, so a quoted text never hides what it holds.
bool IsPrintable(char32_t r) {
  if (r == ' ') return true;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < s.size();) {
    const Rune r = DecodeRune(s, pos);
    const auto byte = static_cast<unsigned char>(s[pos]);
    pos += r.size;
    if (r.value == kReplacementChar && r.size == 1) {
      out += "\\x";
      AppendHex(out, byte, 2);
      continue;
    }
    if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
      continue;
    }
    if (IsPrintable(r.value)) {
      AppendUtf8(out, r.value);
      continue;
    }
    switch (r.value) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r.value < ' ' || r.value == 0x7F) {
          out += "\\x";
          AppendHex(out, r.value, 2);
        } else if (r.value < 0x10000) {
          out += "\\u";
          AppendHex(out, r.value, 4);
        } else {
          out += "\\U";
          AppendHex(out, r.value, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velanx::platform::text
