#include "lib/core.h"

#include "core/settings.h"
#include "dgramkit/udp.h"

namespace velanx::lib {

std::string SendMessage(std::string_view text) {
  return dgramkit::SendUDPMessageString(core::kControlPort, text).reply;
}

bool HealthCheck() { return SendMessage("check") == "kcehc"; }

std::string List() { return SendMessage("list"); }

}  // namespace velanx::lib
