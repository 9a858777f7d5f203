// Plain HTTP: every request is sent to the same host and request URI over HTTPS.
#pragma once

#include <functional>
#include <string>

#include "platform/net/listener.h"
#include "platform/net/worker_pool.h"

namespace velanx::core {

// Serves port 80 on every address with 307 redirects to https://<Host><request URI>. Returns when
// listening fails (logged as one line) or serving ends. The pool must outlive serving.
void httpToHttpsRedirector(platform::net::WorkerPool& pool);

// The same on an explicit address (":80" in the engine); on_listening sees the bound listener.
void httpToHttpsRedirector(platform::net::WorkerPool& pool, const std::string& address,
                           const std::function<void(platform::net::Listener&)>& on_listening = nullptr);

}  // namespace velanx::core
