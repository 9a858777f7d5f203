// The front end's commands that talk to the running engine, and `log`.
// Each returns the exit status of the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main/commands.h"
#include "platform/base/result.h"

namespace velanx::cli {

// Banner, long name, version, then whether the engine answers and which mappings it holds.
int StatusReport(const Invocation& invocation);

// Sends text as one control message and prints a non-empty reply; 3 when no reply came.
int uiMessage(const Invocation& invocation, std::string_view text);

// Prints the echo line ("❯" + name + each argument double-quoted), then runs the command found
// on PATH with the front end's own standard streams and waits for it.
Status runInteractiveCmd(const std::string& name, const std::vector<std::string>& args);

// The command-table actions.
int SendJoinedArguments(const Invocation& invocation);  // add, list, remove
int SendSecondArgument(const Invocation& invocation);   // msg
int FollowLog(const Invocation& invocation);            // log

}  // namespace velanx::cli
