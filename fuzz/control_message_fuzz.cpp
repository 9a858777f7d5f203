// Control datagrams are outside input: any bytes, including "shutdown" and huge "add" lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/control_handler.h"
#include "platform/log/logger.h"

namespace {
class NullSink final : public velanx::platform::log::Sink {
 public:
  void Write(std::string_view) override {}
};

velanx::core::CoreServer& Server() {
  static velanx::core::CoreServer* server = [] {
    velanx::platform::log::Std().SetOutput(std::make_shared<NullSink>());
    velanx::core::SetExitTask([] {});
    char tmpl[] = "/tmp/velanx-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    return velanx::core::NewCoreServerWithConfigLoaded(dir).release();
  }();
  return *server;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The serve loop never hands over more than 1024 bytes.
  const std::string_view message(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
  auto& server = Server();
  (void)velanx::core::udpHandler(server, message);
  // Keep the table small so that runs stay fast.
  if (server.Targets()->size() > 64) server.PublishTargets({});
  return 0;
}
