#include "core/client_limits.h"

#include "core/settings.h"

namespace velanx::core {

platform::http::ServerOptions ClientServerOptions() {
  platform::http::ServerOptions o;
  o.timeouts.request_head = kRequestHeadTimeout;
  o.timeouts.keep_alive_idle = kKeepAliveIdleTimeout;
  o.timeouts.body_idle = kBodyIdleTimeout;
  o.timeouts.write_idle = kWriteIdleTimeout;
  return o;
}

platform::net::KeepAlive ClientKeepAlive() {
  return platform::net::KeepAlive{kClientKeepAliveIdle, kClientKeepAliveInterval, kClientKeepAliveProbes};
}

}  // namespace velanx::core
