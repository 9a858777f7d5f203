// External commands of the installer: found through PATH, run without a shell, output discarded.
//
// The installer never judges an installation by these results (the health check afterwards does);
// they are returned so that a caller could, and so that tests can see what happened.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace velanx::install {

// The absolute path of name in PATH: the directories are tried in order and the first executable
// regular file found decides. A match in a relative or empty PATH entry is refused, so that a
// command is never picked up from the current directory. A name holding "/" is taken as a path.
Result<std::string> lookPath(const std::string& name);

// True when lookPath(name) finds the command.
bool CmdInstalled(const std::string& name);

struct CmdResult {
  std::string output;  // standard output and standard error together, at most 1 MiB
  Status status;       // not found, not started, or an exit status other than zero
};

// Runs name (through lookPath) with args, the installer's environment and working directory,
// standard input from /dev/null, and waits for it to end. Output stops being collected once the
// command has ended, even if a process it started in the background still holds the pipe.
CmdResult runCmd(const std::string& name, const std::vector<std::string>& args);

}  // namespace velanx::install
