#include "core/engine_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <string>

#include "platform/log/logger.h"
#include "testing/temp_dir.h"

namespace velanx::core {
namespace {

using velanx::testing::ReadFile;
using velanx::testing::TempDir;
using velanx::testing::WriteFile;
namespace fs = std::filesystem;

TEST(LogFilePath, IsFixed) { EXPECT_EQ(LogFilePath(), "/opt/velanx/logs/velanx.log"); }

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(EnsureFile, CreatesOrFixesModeAndIgnoresFailures) {
  TempDir dir;
  const mode_t old_mask = ::umask(077);  // the mode is set after creation, whatever the mask

  EnsureFile(dir / "new.log");
  EXPECT_TRUE(fs::is_regular_file(dir / "new.log"));
  EXPECT_EQ(modeOf(dir / "new.log"), 0644u);

  WriteFile(dir / "old.log", "kept\n");
  ASSERT_EQ(::chmod((dir / "old.log").c_str(), 0600), 0);
  EnsureFile(dir / "old.log");
  EXPECT_EQ(modeOf(dir / "old.log"), 0644u);
  EXPECT_EQ(ReadFile(dir / "old.log"), "kept\n");

  EnsureFile(dir / "missing/x.log");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  ::umask(old_mask);
}

// Runs InitLogger(app_dir) and two records in a child process, since the engine log is
// process-wide; returns what the child wrote on standard output.
std::string runEngineLog(const TempDir& dir, const std::string& app_dir) {
  const std::string out_path = dir / "stdout";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(1);
    InitLogger(app_dir);
    platform::log::Std().Println("first", 1);
    platform::log::Std().Printf("second %s\n", "record");
    ::_exit(0);
  }
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return ReadFile(out_path);
}

const std::regex kRecords(
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d first 1\n"
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d second record\n");
const std::regex kConsoleRecords(
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Logging to stdout\n"
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d first 1\n"
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d second record\n");

TEST(InitLogger, OwnFileTakesTheRecords) {
  TempDir dir;
  const std::string app = dir / "app";
  fs::create_directories(app + "/logs");
  const std::string log = app + "/logs/velanx.log";
  WriteFile(log, "earlier\n");

  EXPECT_EQ(runEngineLog(dir, app), "");
  const std::string content = ReadFile(log);
  ASSERT_EQ(content.rfind("earlier\n", 0), 0u) << content;
  EXPECT_TRUE(std::regex_match(content.substr(8), kRecords)) << content;
  EXPECT_EQ(modeOf(log), 0644u);
}

TEST(InitLogger, MissingFileInExistingDirectoryIsCreatedAndUsed) {
  TempDir dir;
  fs::create_directories(dir / "app/logs");
  EXPECT_EQ(runEngineLog(dir, dir / "app"), "");
  EXPECT_TRUE(std::regex_match(ReadFile(dir / "app/logs/velanx.log"), kRecords));
}

TEST(InitLogger, FileOfAnotherUserMeansStandardOutput) {
  TempDir dir;
  fs::create_directories(dir / "app/logs");
  const std::string log = dir / "app/logs/velanx.log";
  WriteFile(log, "theirs\n");
  ASSERT_EQ(::chown(log.c_str(), ::getuid() + 4321, 0), 0);

  const std::string out = runEngineLog(dir, dir / "app");
  EXPECT_TRUE(std::regex_match(out, kConsoleRecords)) << out;
  EXPECT_EQ(ReadFile(log), "theirs\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "app/logs"), fs::directory_iterator()), 1);
}

TEST(InitLogger, MissingLogDirectoryMeansStandardOutput) {
  TempDir dir;
  fs::create_directories(dir / "app");
  const std::string out = runEngineLog(dir, dir / "app");
  EXPECT_TRUE(std::regex_match(out, kConsoleRecords)) << out;
  EXPECT_FALSE(fs::exists(dir / "app/logs"));
}

}  // namespace
}  // namespace velanx::core
