// The engine's limits on its clients, in the form the fronts' platform components take them: both
// the HTTPS front and the port-80 redirector apply the same ones (settings.h gives the values).
#pragma once

#include "platform/http/h1/http1_server.h"
#include "platform/net/listener.h"

namespace velanx::core {

// HTTP server options with the engine's time-outs and nothing else set.
platform::http::ServerOptions ClientServerOptions();

// TCP keep-alive on every accepted connection.
platform::net::KeepAlive ClientKeepAlive();

}  // namespace velanx::core
