// The installer's progress and problem lines, and the form of its system-call errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/text/format.h"

namespace velanx::install {

// Writes text and one newline to standard output in one unbuffered write; a failed write is
// dropped (there is nowhere left to report it).
void WriteLine(std::string_view text);

// The operands in their text form joined by single spaces, as one line.
template <class... A>
void Println(const A&... operands) {
  WriteLine(platform::text::Join(operands...));
}

// A format filled as by platform::text::Format, printed as one line: a format that ends with a
// newline gets no second one.
template <class... A>
void Printf(std::string_view fmt, const A&... args) {
  std::string text = platform::text::Format(fmt, args...);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  WriteLine(text);
}

// "<op> <path>: <reason>" for the system error err.
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace velanx::install
