#include "platform/text/format.h"

namespace velanx::platform::text {

std::string FormatTexts(std::string_view fmt, std::span<const std::string> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'q') {
      out += "%!";
      out += verb;
      out += "(BADVERB)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const std::string& arg = args[next++];
    out += verb == 'q' ? Quote(arg) : arg;
  }
  return out;
}

}  // namespace velanx::platform::text
