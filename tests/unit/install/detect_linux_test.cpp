// Init-system detection against a fake root directory holding proc/1/exe and run/openrc.
#include "install/detect_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace velanx::install {
namespace {

using velanx::testing::TempDir;

// One fake root: what proc/1/exe points to, whether run/openrc exists, and the kind that must come
// out.
struct Case {
  const char* exeTarget;  // nullptr: no proc/1/exe
  bool openrc;
  InitKind want;
};

// Only the part after the last slash of the link text is judged, and it is judged before the
// OpenRC marker. With "/sbin/init" the name says nothing, so run/openrc decides between InitOpenRC
// and InitUnknown.
TEST(DetectLinuxTest, DecidesByProcessOnesFileNameThenOpenRC) {
  const Case cases[] = {
      {"/usr/lib/systemd/systemd", false, InitSystemd},
      {"/usr/lib/systemd/systemd", true, InitSystemd},  // systemd wins
      {"/tmp/x/my-systemd-fake", false, InitSystemd},   // contained anywhere in the name
      {"/sbin/systemd (deleted)", false, InitSystemd},
      {"/sbin/init", true, InitOpenRC},
      {"/sbin/init", false, InitUnknown},
      {"/usr/lib/systemd/init", false, InitUnknown},  // a directory of that name does not count
      {"/usr/lib/systemd/", false, InitUnknown},      // empty last element
      {"Systemd", false, InitUnknown},                // case matters
      {nullptr, true, InitOpenRC},
      {nullptr, false, InitUnknown},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps the link and the marker of one case out of the next.
    TempDir root;
    ASSERT_EQ(::mkdir((root / "proc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "proc/1").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "run").c_str(), 0755), 0);
    if (c.exeTarget != nullptr) {
      // The target is mere text and need not exist, so detection has to read the link instead of
      // opening what it points to.
      ASSERT_EQ(::symlink(c.exeTarget, (root / "proc/1/exe").c_str()), 0);
    }
    if (c.openrc) {
      ASSERT_EQ(::mkdir((root / "run/openrc").c_str(), 0755), 0);
    }
    EXPECT_EQ(DetectSystemInitKind(root.path()), c.want) << (c.exeTarget ? c.exeTarget : "(none)") << " " << c.openrc;
  }
}

TEST(DetectLinuxTest, OpenRCMarkerMayBeAnyKindOfObjectButLinksAreFollowed) {
  TempDir root;
  // There is no proc directory in this root; that is handled like a missing exe link, and the
  // marker alone decides.
  ASSERT_EQ(::mkdir((root / "run").c_str(), 0755), 0);
  velanx::testing::WriteFile(root / "run/openrc", "");
  EXPECT_EQ(DetectSystemInitKind(root.path()), InitOpenRC);

  ASSERT_EQ(::unlink((root / "run/openrc").c_str()), 0);
  // The entry exists, but its target does not. As the check follows links, this counts as no
  // marker.
  ASSERT_EQ(::symlink("/nonexistent/target", (root / "run/openrc").c_str()), 0);
  EXPECT_EQ(DetectSystemInitKind(root.path()), InitUnknown);
}

}  // namespace
}  // namespace velanx::install
