// Mappings-file content and "add" remainders are outside input: feed both parsers anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/forward_target.h"
#include "platform/log/logger.h"

namespace {
class NullSink final : public velanx::platform::log::Sink {
 public:
  void Write(std::string_view) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    velanx::platform::log::Std().SetOutput(std::make_shared<NullSink>());
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  velanx::core::TargetList list;
  velanx::core::ParseTargetList(text, list);
  // Every loaded entry must survive a round trip through its canonical line.
  for (const auto& t : list) {
    velanx::core::ForwardTarget again;
    if (!velanx::core::ParseForwardTarget(velanx::core::PrintForwardTarget(t), again) || !(again == t))
      __builtin_trap();
  }
  velanx::core::ForwardTarget one;
  (void)velanx::core::ParseForwardTarget(text, one);
  return 0;
}
