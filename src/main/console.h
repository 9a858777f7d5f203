// Console lines of the front end. Every message, failures included, goes to standard output;
// the front end writes nothing to standard error.
#pragma once

#include <string_view>

#include "platform/text/format.h"

namespace velanx::cli {

// Writes text and one newline to standard output in a single write, unbuffered, so nothing is lost
// when the process ends or starts a child right after. A failed write (closed stdout) is dropped:
// there is nowhere left to report it.
void WriteLine(std::string_view text);

// The operands in their text form, one space between two of them, then one newline. Without
// operands: a lone newline. A text that ends with a newline therefore leaves an empty line.
template <class... A>
void Println(const A&... operands) {
  WriteLine(platform::text::Join(operands...));
}

}  // namespace velanx::cli
