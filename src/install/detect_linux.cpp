#include "install/detect_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace velanx::install {

InitKind DetectSystemInitKind() { return DetectSystemInitKind(""); }

InitKind DetectSystemInitKind(const std::string& root) {
  std::array<char, 4096> target;
  const std::string exe = root + "/proc/1/exe";
  const ssize_t n = ::readlink(exe.c_str(), target.data(), target.size());
  if (n > 0) {
    // Only the file name counts: /usr/lib/systemd/sbin/init is not systemd.
    std::string_view path(target.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.find("systemd") != std::string_view::npos) return InitSystemd;
  }
  struct stat st;
  const std::string openrc = root + "/run/openrc";
  if (::stat(openrc.c_str(), &st) == 0) return InitOpenRC;
  return InitUnknown;
}

}  // namespace velanx::install
