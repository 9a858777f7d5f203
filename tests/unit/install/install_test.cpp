// The installer's file steps that run as root in places the service account controls: the copied
// SSH keys and the application directory. Run as root (owners are changed for real).
#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace velanx::install {
namespace {

using velanx::testing::ReadFile;
using velanx::testing::TempDir;
using velanx::testing::WriteFile;

// The two ids differ so that swapping user and group would be noticed. Changing owners by number
// needs no matching account on the machine.
constexpr uid_t kUid = 4242;
constexpr gid_t kGid = 4243;

// Describes the object itself, so a planted link is seen as a link and not as its target.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A dangling link counts as existing, since lstat does not follow it.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets up a source home that holds a keys file, a target home without .ssh, and two victims owned
// by root at which the planted links can aim.
class AuthorizedKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((from + "/.ssh").c_str(), 0700), 0);
    WriteFile(from + "/.ssh/authorized_keys", "ssh-ed25519 AAAA invoker\n");
    ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
    WriteFile(dir / "victim", "precious");
    ASSERT_EQ(::mkdir((dir / "victim-dir").c_str(), 0755), 0);
  }

  // Detects any effect that passed through a planted object: new content, a change of owner to
  // kUid, a mode such as 0600 in place of 0644, or a keys file created inside victim-dir.
  void expectVictimsUntouched() {
    EXPECT_EQ(ReadFile(dir / "victim"), "precious");
    EXPECT_EQ(lstatOf(dir / "victim").st_uid, 0u);
    EXPECT_EQ(lstatOf(dir / "victim").st_mode & 07777, 0644u);
    EXPECT_EQ(lstatOf(dir / "victim-dir").st_uid, 0u);
    EXPECT_FALSE(exists(dir / "victim-dir/authorized_keys"));
  }

  TempDir dir;
  std::string from = dir / "invoker";
  std::string to = dir / "service";
};

TEST_F(AuthorizedKeysTest, CopiesAndGivesThemToTheServiceUser) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(copyAuthorizedKeys(from, to, kUid, kGid).ok());
  ::umask(old);
  EXPECT_EQ(ReadFile(to + "/.ssh/authorized_keys"), "ssh-ed25519 AAAA invoker\n");
  const struct stat ssh = lstatOf(to + "/.ssh");
  const struct stat keys = lstatOf(to + "/.ssh/authorized_keys");
  // Neither mode may be left to the umask: 022 alone would not take the group and other read bits
  // away from a new file.
  EXPECT_EQ(ssh.st_mode & 07777, 0700u);
  EXPECT_EQ(keys.st_mode & 07777, 0600u);
  EXPECT_EQ(ssh.st_uid, kUid);
  EXPECT_EQ(ssh.st_gid, kGid);
  EXPECT_EQ(keys.st_uid, kUid);
  EXPECT_EQ(keys.st_gid, kGid);

  // A longer file already there is replaced whole.
  WriteFile(to + "/.ssh/authorized_keys", std::string(200, 'x'));
  // This call also meets an existing .ssh. The key line has 25 bytes, so writing it over the 200
  // without truncating would leave 175 of the old ones behind.
  ASSERT_TRUE(copyAuthorizedKeys(from, to, kUid, kGid).ok());
  EXPECT_EQ(ReadFile(to + "/.ssh/authorized_keys"), "ssh-ed25519 AAAA invoker\n");
}

// An invoker without keys is no error, whether the file or the whole home is missing. The target
// must then not even get an empty .ssh.
TEST_F(AuthorizedKeysTest, MissingSourceCopiesNothing) {
  ASSERT_EQ(::unlink((from + "/.ssh/authorized_keys").c_str()), 0);
  EXPECT_TRUE(copyAuthorizedKeys(from, to, kUid, kGid).ok());
  EXPECT_TRUE(copyAuthorizedKeys(dir / "nobody-home", to, kUid, kGid).ok());
  EXPECT_FALSE(exists(to + "/.ssh"));
}

TEST_F(AuthorizedKeysTest, UnreadableSourceIsAnError) {
  ASSERT_EQ(::unlink((from + "/.ssh/authorized_keys").c_str()), 0);
  // A directory opens for reading but fails at the read, and it does so for root too, whom
  // permission bits would not stop.
  ASSERT_EQ(::mkdir((from + "/.ssh/authorized_keys").c_str(), 0700), 0);
  const Status s = copyAuthorizedKeys(from, to, kUid, kGid);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "read " + from + "/.ssh/authorized_keys: Is a directory");
  // The source is read before the target is touched, so a failed read leaves no .ssh behind.
  EXPECT_FALSE(exists(to + "/.ssh"));
}

TEST_F(AuthorizedKeysTest, PlantedObjectsAreRefusedAndNothingIsWrittenOrGivenAway) {
  struct Case {
    const char* name;
    // Receives the target's .ssh directory and the temporary root that holds the victims. The
    // lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    void (*plant)(const std::string& ssh, const std::string& dir);
  };
  const Case cases[] = {
      {"link at the keys file",
       [](const std::string& ssh, const std::string& dir) {
         ASSERT_EQ(::symlink((dir + "/victim").c_str(), (ssh + "/authorized_keys").c_str()), 0);
       }},
      {"dangling link at the keys file",
       [](const std::string& ssh, const std::string& dir) {
         // Opening this with permission to create would make the missing file inside victim-dir,
         // which expectVictimsUntouched looks for.
         ASSERT_EQ(::symlink((dir + "/victim-dir/authorized_keys").c_str(), (ssh + "/authorized_keys").c_str()), 0);
       }},
      {"hard link at the keys file",
       [](const std::string& ssh, const std::string& dir) {
         // Refusing symbolic links does not catch this one: a hard link is an ordinary file to
         // lstat, yet a write or a change of owner would reach victim.
         ASSERT_EQ(::link((dir + "/victim").c_str(), (ssh + "/authorized_keys").c_str()), 0);
       }},
      {"FIFO at the keys file",
       [](const std::string& ssh, const std::string&) {
         // Opening a FIFO for writing normally blocks until a reader appears, so the call has to
         // refuse it without hanging.
         ASSERT_EQ(::mkfifo((ssh + "/authorized_keys").c_str(), 0600), 0);
       }},
      {"link at .ssh",
       [](const std::string& ssh, const std::string& dir) {
         // The loop has already made .ssh, and symlink fails on an existing name, so the directory
         // goes first.
         ASSERT_EQ(::rmdir(ssh.c_str()), 0);
         ASSERT_EQ(::symlink((dir + "/victim-dir").c_str(), ssh.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance of c from the start of the array is its index, which gives the homes service-0
    // to service-4, one for each case.
    const std::string home = dir / (std::string("service-") + std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home + "/.ssh").c_str(), 0700), 0);
    c.plant(home + "/.ssh", dir.path());
    const Status s = copyAuthorizedKeys(from, home, kUid, kGid);
    ASSERT_FALSE(s.ok());
    // rfind with position 0 is a starts-with test. The prefix fits both a refusal at .ssh and one
    // at the keys file below it.
    EXPECT_EQ(s.error().Message().rfind("open " + home + "/.ssh", 0), 0u) << s.error().Message();
    expectVictimsUntouched();
  }
}

// The parent directory opt is not created here: a test either makes it or leaves that to
// prepareAppDir.
class AppDirTest : public ::testing::Test {
 protected:
  // The name is appended as it is, so it needs its own leading slash; an empty name means the
  // application directory itself.
  struct stat at(const std::string& name) {
    return lstatOf(app + name);
  }

  TempDir dir;
  std::string app = dir / "opt/velanx";
};

TEST_F(AppDirTest, RootKeepsTheProgramTheServiceUserGetsItsData) {
  // Under this umask a plain mkdir with 0755 would give 0700 and shut the service user out of the
  // program directories. The 0755 expected below therefore has to be set explicitly.
  const mode_t old = ::umask(077);
  prepareAppDir(app, kUid, kGid);
  ::umask(old);
  for (const char* name : {"", "/bin"}) {
    EXPECT_EQ(at(name).st_uid, 0u) << name;
    EXPECT_EQ(at(name).st_gid, 0u) << name;
    EXPECT_EQ(at(name).st_mode & 07777, 0755u) << name;
  }
  for (const char* name : {"/data", "/logs", "/certs"}) {
    EXPECT_EQ(at(name).st_uid, kUid) << name;
    EXPECT_EQ(at(name).st_gid, kGid) << name;
    EXPECT_EQ(at(name).st_mode & 07777, 0700u) << name;
  }
}

TEST_F(AppDirTest, ReinstallTakesBackTheProgramDirectoriesAndKeepsDataModes) {
  // The layout of an earlier installation that gave everything to the service user.
  ASSERT_EQ(::mkdir((dir / "opt").c_str(), 0755), 0);
  for (const char* name : {"", "/bin", "/data", "/logs"}) {
    ASSERT_EQ(::mkdir((app + name).c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask, 0777 to 0755 under 022, so it is set again
    // to be exact.
    ASSERT_EQ(::chmod((app + name).c_str(), 0777), 0);
    ASSERT_EQ(::chown((app + name).c_str(), kUid, kGid), 0);
  }
  // The ids are one higher than those of the existing directories, so the checks below can tell a
  // new change of owner from the old state.
  prepareAppDir(app, kUid + 1, kGid + 1);
  EXPECT_EQ(at("").st_uid, 0u);
  EXPECT_EQ(at("").st_mode & 07777, 0755u);
  EXPECT_EQ(at("/bin").st_uid, 0u);
  EXPECT_EQ(at("/bin").st_mode & 07777, 0755u);
  EXPECT_EQ(at("/data").st_uid, kUid + 1);
  // An existing data directory changes its owner but keeps its mode; the 0700 of a fresh
  // installation is not forced on it.
  EXPECT_EQ(at("/data").st_mode & 07777, 0777u);
  EXPECT_EQ(at("/certs").st_uid, kUid + 1);
}

TEST_F(AppDirTest, PlantedLinksAreSkipped) {
  ASSERT_EQ(::mkdir((dir / "opt").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (app + "/logs").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere2").c_str(), (app + "/bin").c_str()), 0);
  // The mode is what gives a followed link away here. The bin directory goes to root, who owns
  // elsewhere2 already, so the owner would look the same either way, whereas 0777 would turn into
  // 0755.
  ASSERT_EQ(::chmod((dir / "elsewhere2").c_str(), 0777), 0);
  prepareAppDir(app, kUid, kGid);
  EXPECT_TRUE(S_ISLNK(at("/logs").st_mode));
  EXPECT_EQ(lstatOf(dir / "elsewhere").st_uid, 0u);
  EXPECT_EQ(lstatOf(dir / "elsewhere2").st_mode & 07777, 0777u);
  // A skipped link does not end the work: the other directories are still created and handed over.
  EXPECT_EQ(at("/data").st_uid, kUid);
}

// Names are checked before anything on the system is looked at or changed, so these run safely.
TEST(InstallLaunchConfigTest, RefusesBadNamesBeforeChangingAnything) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  struct Case {
    std::string name, user, out;
  };
  // The name is checked before the user: with " " and "" only the message about the name is
  // printed. Only a space is refused as a space, so the name with a tab gets as far as the check
  // of the user.
  const Case cases[] = {
      {"my service", "velanx", "Launch config name cannot contain spaces: 'my service'\n"},
      {"", "velanx", "Launch config name cannot be empty\n"},
      {" ", "", "Launch config name cannot contain spaces: ' '\n"},
      {"velanx", "a b", "Launch config username cannot contain spaces: 'a b'\n"},
      {"tab\tname", "", "Launch config username cannot be empty\n"},  // a tab passes
  };
  for (const Case& c : cases) {
    LaunchConfig config;
    config.Name = c.name;
    config.User = c.user;
    config.AppDir = "/nonexistent/velanx-test";
    ::testing::internal::CaptureStdout();
    const Status s = InstallLaunchConfig(config);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    ASSERT_FALSE(s.ok());
    // The status is the same for each refusal; which value was wrong, and why, is told on standard
    // output alone.
    EXPECT_EQ(s.error(), ErrInvalidName);
    EXPECT_EQ(s.error().Message(), "ErrInvalidName");
  }
}

}  // namespace
}  // namespace velanx::install
