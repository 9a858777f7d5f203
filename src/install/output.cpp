#include "install/output.h"

#include <unistd.h>

#include <system_error>

#include "platform/posix/fd.h"

namespace velanx::install {

void WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  (void)platform::posix::WriteAll(STDOUT_FILENO, line);
}

Error OsError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::system_category().message(err));
}

}  // namespace velanx::install
