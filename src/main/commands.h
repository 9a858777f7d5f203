// The command line of the front end and its dispatch.
//
// Only the first argument chooses the action, compared with the words of the command table whole
// and byte for byte (no case folding, no prefixes, no option syntax). Each action runs on the one
// front-end thread and returns the exit status of the process.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velanx::cli {

// What this run was started with, and the texts derived from it. Made once at start, read-only
// afterwards.
struct Invocation {
  std::string programPath;        // argv[0] as the invoker passed it, not resolved
  std::vector<std::string> args;  // argv without argv[0]
  std::string installHint;        // InstallHint(programPath)

  // The argument at index, or the empty text when there are fewer arguments.
  const std::string& arg(std::size_t index) const;
};

// An empty argument vector counts as the bare program name "velanx" with no arguments.
Invocation MakeInvocation(int argc, const char* const* argv);

using Action = int (*)(const Invocation&);

struct Command {
  std::vector<std::string_view> words;  // "" matches a missing or empty first argument
  Action action;
};

// The front end's commands, in table order.
std::span<const Command> CommandTable();

// Runs the action whose word equals arg(0), or the unrecognised-command action; returns its status.
int Dispatch(const Invocation& invocation, std::span<const Command> table);

// The whole front end: the exit status for this argument vector.
int Main(int argc, const char* const* argv);

}  // namespace velanx::cli
