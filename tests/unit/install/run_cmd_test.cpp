// Finding and running external commands: PATH rules, captured output, status, no shell.
#include "install/run_cmd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "testing/temp_dir.h"

namespace velanx::install {
namespace {

using velanx::testing::TempDir;
using velanx::testing::WriteFile;

// Sets PATH for one test and puts the old value back.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class RunCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"a", "b", "c"}) ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
  }
  TempDir dir;
};

TEST_F(RunCmdTest, PathIsSearchedInOrderAndRelativeMatchesAreRefused) {
  writeScript(dir / "a/plain", "", 0644);                 // not executable: skipped
  ASSERT_EQ(::mkdir((dir / "a/tool").c_str(), 0755), 0);  // a directory: skipped
  writeScript(dir / "b/tool", "");
  writeScript(dir / "b/plain", "");
  writeScript(dir / "c/tool", "");
  {
    PathGuard path(dir / "a" + ":" + dir / "b" + ":" + dir / "c");
    EXPECT_EQ(lookPath("tool").value(), dir / "b/tool");
    EXPECT_EQ(lookPath("plain").value(), dir / "b/plain");
    EXPECT_FALSE(CmdInstalled("absent"));
  }
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    // The first match lies in a relative entry: refused, even though an absolute one follows.
    PathGuard path("b:" + dir / "c");
    EXPECT_FALSE(CmdInstalled("tool"));
  }
  {
    PathGuard path(":" + dir / "c");  // empty entry: the current directory
    ASSERT_EQ(::chdir((dir / "b").c_str()), 0);
    EXPECT_FALSE(CmdInstalled("tool"));
  }
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(RunCmdTest, RunsWithoutShellCapturesBothStreamsAndReportsStatus) {
  writeScript(dir / "a/echoer",
              "printf '%s|' \"$@\"; echo out; echo err >&2; if read line; then echo \"stdin: $line\"; fi; exit 3\n");
  PathGuard path(dir / "a");
  const CmdResult r = runCmd("echoer", {"two words", "$HOME", "*"});
  EXPECT_EQ(r.output, "two words|$HOME|*|out\nerr\n");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Message(), "exit status 3");

  writeScript(dir / "a/fine", "exit 0\n");
  EXPECT_TRUE(runCmd("fine", {}).status.ok());

  const CmdResult missing = runCmd("absent", {});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().Message(), "exec: \"absent\": executable file not found in $PATH");
}

TEST_F(RunCmdTest, ABackgroundChildHoldingTheOutputDoesNotHoldUpTheCaller) {
  writeScript(dir / "a/daemonizer", "sleep 60 & echo $!\n");
  PathGuard path(dir / "a:/usr/bin:/bin");
  const auto start = std::chrono::steady_clock::now();
  const CmdResult r = runCmd("daemonizer", {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.status.ok());
  const int child = std::atoi(r.output.c_str());
  if (child > 0) ::kill(child, SIGKILL);
  // Far below the sleep: the call ended with the command, not with its background child.
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace velanx::install
