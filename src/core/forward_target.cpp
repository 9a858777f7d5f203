#include "core/forward_target.h"

#include "platform/log/logger.h"
#include "platform/text/scan.h"
#include "platform/text/utf8.h"

namespace velanx::core {

std::string PrintForwardTarget(const ForwardTarget& target) {
  return target.Domain + " " + std::to_string(target.Port);
}

std::string WriteTargetList(const TargetList& targets) {
  std::string out;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += '\n';
    out += PrintForwardTarget(targets[i]);
  }
  return out;
}

Status ParseForwardTarget(std::string_view text, ForwardTarget& target) {
  return platform::text::ScanWordInt(text, target.Domain, target.Port);
}

void ParseTargetList(std::string_view data, TargetList& targets) {
  size_t start = 0;
  while (true) {
    const size_t nl = data.find('\n', start);
    const std::string_view line = platform::text::TrimSpace(
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) {
      ForwardTarget target;
      if (Status st = ParseForwardTarget(line, target); st) {
        targets.push_back(std::move(target));
      } else {
        platform::log::Std().Println(st.error());
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace velanx::core
