// The engine log's set-up: where the engine's records go for the life of the process.
//
// InitLogger runs once, first thing in `serve`, before any other record. When the log file
// belongs to the process's real user, records go to the rotating log file (10 MiB, 10 backups of
// at most 3 days, renamed each day at 00:00 UTC); otherwise to standard output, announced by
// "Logging to stdout". Not thread-safe against itself; nothing of it fails to the caller.
#pragma once

#include <string>
#include <string_view>

namespace velanx::core {

// The engine log file: the application directory joined with "logs/velanx.log".
std::string LogFilePath();

// Makes sure the file exists with mode 0644: creates it if it is missing, sets the mode either
// way. Every failure is ignored.
void EnsureFile(const std::string& path);

// Sets up platform::log::Std() for the engine, with the log file under /opt/velanx.
void InitLogger();

// The same with the log file under app_dir (tests run it on a temporary directory).
void InitLogger(std::string_view app_dir);

}  // namespace velanx::core
