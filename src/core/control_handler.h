// The engine's handler of control messages (one datagram in, one reply out).
//
// Called by the control task only, one message at a time; it is the single writer of the target
// table and the mappings file. No failure reaches the sender: problems are logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/core_server.h"

namespace velanx::core {

struct SplitMessage {
  std::string_view word;       // before the first space (byte 32)
  std::string_view remainder;  // after it, unchanged; empty when there is no space
};

SplitMessage splitCommand(std::string_view message);

// Handles one control message and gives the reply bytes (often empty).
std::string udpHandler(CoreServer& server, std::string_view message);

// What "shutdown" starts, beside the reply: by default a thread that ends the process at once
// with status 0, without clean-up. Tests and fuzzing put something harmless in its place;
// an empty function brings the default back.
void SetExitTask(std::function<void()> task);

}  // namespace velanx::core
