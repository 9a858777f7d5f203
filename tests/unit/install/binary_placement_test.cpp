// Placement of the executable and its command link in a temporary directory tree.
#include "install/binary_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "testing/temp_dir.h"

namespace velanx::install {
namespace {

using velanx::testing::ReadFile;
using velanx::testing::TempDir;
using velanx::testing::WriteFile;

// Looks at the object itself, not at what a link points to. If lstat fails, the test is marked
// failed but goes on with the zeroed struct.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The error_code overload does not throw: a path that is missing or not a link gives an empty
// string, which then fails the caller's comparison.
std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// lstat also finds a dangling link, so a leftover temporary link counts as present even when its
// target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives each test its own tree with a source executable and a directory for the command link. The
// app directory is deliberately absent: installBinary has to create it unless a test has done so.
class BinaryPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "usr-local-bin").c_str(), 0755), 0);
    WriteFile(exe, "program bytes");
    // The source mode differs from the 0755 expected of the installed file, so a mode merely
    // copied from the source would be noticed.
    ASSERT_EQ(::chmod(exe.c_str(), 0700), 0);
    config.AppDir = dir / "app";
    config.Cmd = dir / "usr-local-bin/velanx";
  }

  // Has to stay the first member: the paths below are built from it, and members are initialized
  // in the order of their declaration.
  TempDir dir;
  std::string exe = dir / "src/velanx";
  std::string installed = dir / "app/bin/velanx";
  LaunchConfig config;
};

// With umask 077, a directory requested as 0755 or 0777 comes out as 0700, and that is accepted.
// The executable must be 0755 all the same, so its mode may not depend on the umask.
TEST_F(BinaryPlacementTest, FreshPlacementUnderUmask077) {
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // otherwise leave the test early and pass 077 on to later ones.
  const mode_t old = ::umask(077);
  const Placement placed = installBinary(exe, config);
  ::umask(old);

  ASSERT_TRUE(placed.status.ok()) << placed.status.error().Message();
  EXPECT_EQ(placed.installedPath, installed);
  EXPECT_EQ(ReadFile(installed), "program bytes");
  EXPECT_EQ(lstatOf(installed).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(dir / "app").st_mode & 07777, 0700u);
  EXPECT_EQ(lstatOf(dir / "app/bin").st_mode & 07777, 0700u);
  EXPECT_EQ(linkTarget(config.Cmd), installed);
  EXPECT_FALSE(exists(installed + ".new"));
  EXPECT_FALSE(exists(config.Cmd + ".new"));
}

TEST_F(BinaryPlacementTest, LeftoverTemporariesAreReplacedNotWrittenThrough) {
  WriteFile(dir / "victim", "keep");
  ASSERT_EQ(::mkdir((dir / "app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "app/bin").c_str(), 0755), 0);
  // Opening this name for writing would follow the link and overwrite victim. The leftover has to
  // be removed first, which the unchanged "keep" below shows.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (installed + ".new").c_str()), 0);
  WriteFile(config.Cmd + ".new", "old temporary");

  const Placement placed = installBinary(exe, config);
  ASSERT_TRUE(placed.status.ok()) << placed.status.error().Message();
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
  EXPECT_EQ(ReadFile(installed), "program bytes");
  EXPECT_FALSE(exists(installed + ".new"));
  EXPECT_FALSE(exists(config.Cmd + ".new"));
}

TEST_F(BinaryPlacementTest, RunningTheInstalledExecutableChangesNothing) {
  ASSERT_TRUE(installBinary(exe, config).status.ok());
  const struct stat file = lstatOf(installed);
  const struct stat link = lstatOf(config.Cmd);
  // Started through the link or directly, the running executable is the installed file.
  const Placement again = installBinary(installed, config);
  ASSERT_TRUE(again.status.ok()) << again.status.error().Message();
  EXPECT_EQ(again.installedPath, installed);
  // A replacement would be created while the old object still exists and so have another inode
  // number. Equal numbers therefore show that neither the file nor the link was made again.
  EXPECT_EQ(lstatOf(installed).st_ino, file.st_ino);
  EXPECT_EQ(lstatOf(config.Cmd).st_ino, link.st_ino);
  // A hard link at Cmd names the same file: left as it is.
  ASSERT_EQ(::unlink(config.Cmd.c_str()), 0);
  ASSERT_EQ(::link(installed.c_str(), config.Cmd.c_str()), 0);
  ASSERT_TRUE(installBinary(installed, config).status.ok());
  // lstat reports a hard link as a regular file; had it been swapped for the usual symbolic link,
  // this would fail.
  EXPECT_TRUE(S_ISREG(lstatOf(config.Cmd).st_mode));
}

TEST_F(BinaryPlacementTest, WhateverElseIsAtCmdBecomesTheLink) {
  WriteFile(dir / "src/other", "x");
  const std::vector<std::function<void()>> plants = {
      [&] { WriteFile(config.Cmd, "not a link"); },
      [&] { ASSERT_EQ(::symlink("/nonexistent", config.Cmd.c_str()), 0); },
      [&] { ASSERT_EQ(::symlink((dir / "src/other").c_str(), config.Cmd.c_str()), 0); },
  };
  for (size_t i = 0; i < plants.size(); ++i) {
    ::unlink(config.Cmd.c_str());
    // An ASSERT inside a plant returns from the lambda only, so a plant that fails marks the test
    // as failed but the loop carries on.
    plants[i]();
    ASSERT_TRUE(installBinary(exe, config).status.ok()) << i;
    EXPECT_EQ(linkTarget(config.Cmd), installed) << i;
  }
  // The third plant pointed Cmd at this file. Its content is intact because the link itself was
  // replaced, not the file behind it.
  EXPECT_EQ(ReadFile(dir / "src/other"), "x");
}

TEST_F(BinaryPlacementTest, AnotherFileNameIsInstalledBesideTheFirst) {
  ASSERT_TRUE(installBinary(exe, config).status.ok());
  WriteFile(dir / "src/velanx-next", "next");
  const Placement placed = installBinary(dir / "src/velanx-next", config);
  ASSERT_TRUE(placed.status.ok());
  EXPECT_EQ(placed.installedPath, dir / "app/bin/velanx-next");
  // The command link moves to the executable installed last, while the earlier one stays in place
  // under its own name.
  EXPECT_EQ(linkTarget(config.Cmd), dir / "app/bin/velanx-next");
  EXPECT_EQ(ReadFile(installed), "program bytes");
}

TEST_F(BinaryPlacementTest, InstalledPathIsCleaned) {
  // The directory x is never created by this test. Cleaning works on the text: "x/.." cancels out,
  // "./" and the doubled slash go, and what remains is the plain app path that "installed" is
  // built from.
  config.AppDir = dir.path() + "//x/../app/./";
  const Placement placed = installBinary(exe, config);
  ASSERT_TRUE(placed.status.ok());
  EXPECT_EQ(placed.installedPath, installed);
  EXPECT_EQ(linkTarget(config.Cmd), installed);
}

TEST_F(BinaryPlacementTest, LinkFailuresAreReportedAfterTheCopy) {
  struct Case {
    std::string cmd;
    std::string error;
  };
  // Each case stops at a different step. A missing parent directory makes symlink itself fail. A
  // directory at Cmd lets the temporary link be created beside it, and then the rename onto the
  // directory fails.
  const Case cases[] = {
      {dir / "missing-dir/velanx",
       "symlink " + installed + " " + dir.path() + "/missing-dir/velanx.new: No such file or directory"},
      {dir / "usr-local-bin",
       "rename " + dir.path() + "/usr-local-bin.new " + dir.path() + "/usr-local-bin: Is a directory"},
  };
  for (const Case& c : cases) {
    config.Cmd = c.cmd;
    ::testing::internal::CaptureStdout();
    const Placement placed = installBinary(exe, config);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to create symlink\n");
    ASSERT_FALSE(placed.status.ok());
    EXPECT_EQ(placed.status.error().Message(), c.error);
    // The path is filled in although the status is an error, because the copy had already
    // succeeded when the link failed.
    EXPECT_EQ(placed.installedPath, installed);
    EXPECT_EQ(ReadFile(installed), "program bytes");
    // Matters most for the rename case, where the temporary link did exist and has to be removed
    // again.
    EXPECT_FALSE(exists(c.cmd + ".new"));
  }
}

TEST_F(BinaryPlacementTest, FailedCopiesLeaveTheDestinationAlone) {
  WriteFile(dir / "dest", "previous");
  // A directory opens for reading but fails at the first read: a copy that fails half-way.
  for (const std::string& source : {dir / "src/missing", dir / "src"}) {
    const Status s = copyFileAtomic(dir / "dest", source, 0755);
    ASSERT_FALSE(s.ok()) << source;
    // The error names the file at which the copy stopped: a missing source fails before any
    // temporary exists and is named itself, while the directory source fails later and the message
    // names dest.new.
    EXPECT_NE(s.error().Message().find(source == dir / "src" ? dir / "dest.new" : source), std::string::npos)
        << s.error().Message();
    EXPECT_EQ(ReadFile(dir / "dest"), "previous");
    EXPECT_FALSE(exists(dir / "dest.new"));
  }
  ::testing::internal::CaptureStdout();
  const Placement placed = installBinary(dir / "src/missing", config);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(placed.status.ok());
  // A failed copy ends the installation before the link step, so Cmd is not created and the
  // symlink message is not printed.
  EXPECT_FALSE(exists(config.Cmd));
}

TEST_F(BinaryPlacementTest, SameFileNeedsBothToExist) {
  EXPECT_TRUE(sameFile(exe, exe));
  EXPECT_FALSE(sameFile(exe, dir / "src/missing"));
  // Equal path strings are not enough: a file that cannot be found is not the same as anything,
  // itself included.
  EXPECT_FALSE(sameFile(dir / "src/missing", dir / "src/missing"));
  ASSERT_EQ(::symlink(exe.c_str(), (dir / "link").c_str()), 0);
  // Links are followed here, so a link and its target count as one file.
  EXPECT_TRUE(sameFile(dir / "link", exe));
}

}  // namespace
}  // namespace velanx::install
