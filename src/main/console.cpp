#include "main/console.h"

#include <unistd.h>

#include <string>

#include "platform/posix/fd.h"

namespace velanx::cli {

void WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  (void)platform::posix::WriteAll(STDOUT_FILENO, line);
}

}  // namespace velanx::cli
