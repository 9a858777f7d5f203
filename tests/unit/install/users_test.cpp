// Password-file lookups and the invoking user's name.
#include "install/users.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace velanx::install {
namespace {

using velanx::testing::TempDir;
using velanx::testing::WriteFile;

// Mixes good records with lines that must be passed over: a comment, a "+" entry, a uid that is
// not a number and a record with too few fields. The last line has no newline at its end.
TEST(UsersTest, LooksUpRecordsOfThePasswordFile) {
  TempDir dir;
  const std::string passwd = dir / "passwd";
  WriteFile(passwd,
            "# comment:x:1:1::/c:/bin/sh\n"
            "root:x:0:0:root:/root:/bin/bash\n"
            "+nis:x:5:5::/nis:/bin/sh\n"
            "broken:x:notanumber:1::/b:/bin/sh\n"
            "short:x:7:8\n"
            "alice:x:1001:1002:Alice A,,,:/home/alice:/bin/bash\n"
            "noshell:x:1003:1004::/home/noshell\n"
            "alice:x:2000:2000::/second:/bin/sh");
  const auto alice = LookupUser("alice", passwd);
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(alice.value().uid, 1001u);
  EXPECT_EQ(alice.value().gid, 1002u);
  EXPECT_EQ(alice.value().home, "/home/alice");  // the first record wins
  // A record without the shell field is still accepted, whereas "short", with four fields, is not.
  EXPECT_EQ(LookupUser("noshell", passwd).value().home, "/home/noshell");
  EXPECT_EQ(LookupUserId(1003, passwd).value().name, "noshell");

  // Names must match whole, so "alic" does not find alice, and skipped lines cannot be reached by
  // their literal first field either.
  for (const char* name : {"bob", "broken", "short", "nis", "+nis", "# comment", "alic", ""}) {
    const auto r = LookupUser(name, passwd);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), std::string("user: unknown user ") + name);
  }
  EXPECT_EQ(LookupUserId(4242, passwd).error().Message(), "user: unknown userid 4242");
  // An unreadable file is reported as such and not as an unknown user.
  EXPECT_EQ(LookupUser("root", dir / "missing").error().Message(),
            "open " + dir / "missing" + ": No such file or directory");
}

TEST(UsersTest, InvokerIsSudoUserElseTheRealUser) {
  const char* old = std::getenv("SUDO_USER");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string saved = old ? old : "";
  ::setenv("SUDO_USER", "alice", 1);
  EXPECT_EQ(InvokerUserName(), "alice");
  ::setenv("SUDO_USER", "", 1);
  // A uid without a record in the password file, as can happen in a container, is expected as its
  // decimal number.
  const std::string self =
      LookupUserId(::getuid()).ok() ? LookupUserId(::getuid()).value().name : std::to_string(::getuid());
  // An empty SUDO_USER counts as not set.
  EXPECT_EQ(InvokerUserName(), self);
  ::unsetenv("SUDO_USER");
  EXPECT_EQ(InvokerUserName(), self);
  if (old) ::setenv("SUDO_USER", saved.c_str(), 1);
}

}  // namespace
}  // namespace velanx::install
