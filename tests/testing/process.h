// Runs programs for tests: the real velanx binary, shell scripts, and whole scenarios inside
// fresh Linux namespaces (private network with only loopback, private /opt, own pid space).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velanx::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal, or -1 when it could not run
};

// Runs argv (argv[0] looked up on PATH) with stdin from /dev/null; kills it after the time-out.
ProcessResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs a bash script inside `unshare --net --mount --pid --fork --mount-proc` with loopback up
// and a tmpfs on /opt, so that the real binary's fixed paths and ports are private to the test.
// $VELANX is the binary under test; the script runs with `set -u`.
ProcessResult RunInNamespace(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The velanx binary built with the tests.
std::string VelanxBinary();

}  // namespace velanx::testing
