// The front end's side of the control channel: one message to the running engine, its reply.
// Each call waits at most 100 ms for the reply.
#pragma once

#include <string>
#include <string_view>

namespace velanx::lib {

// The engine's reply to text; empty when no reply came.
std::string SendMessage(std::string_view text);

// True exactly when the engine answers "check" with the five bytes "kcehc".
bool HealthCheck();

// The engine's listing of its mappings; empty when there are none or no reply came.
std::string List();

}  // namespace velanx::lib
