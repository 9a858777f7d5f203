// Engine start-up: takeover of a running engine, the control task, and the serving tasks.
#pragma once

#include <chrono>

#include "core/core_server.h"

namespace velanx::core {

// Returns at once if the instant has passed, else sleeps until it (monotonic clock).
void sleepUntil(std::chrono::steady_clock::time_point deadline);

// Asks a running engine to end ("shutdown"), waits until 200 ms after this call began, then starts
// the control task on its own thread and returns without waiting for it to bind the port. A port
// that cannot be bound ends the process with status 2 from that thread.
void startUDPServer(CoreServer& server, int controlPort = kControlPort);

// Runs the engine on the calling thread; returns only when serving has ended.
void StartCoreServer(CoreServer& server);

}  // namespace velanx::core
