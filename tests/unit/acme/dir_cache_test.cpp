#include "platform/acme/dir_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace velanx::platform::acme {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DirCacheTest, StoresWholeFilesPrivately) {
  testing::TempDir tmp;
  const DirCache cache(tmp / "a/certs");
  Result<std::optional<std::string>> got = cache.Get("x.example+rsa.pem");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));  // reading creates nothing

  const mode_t oldMask = ::umask(0);  // a permissive umask must not widen the modes
  const Status put = cache.Put("x.example+rsa.pem", "first");
  ::umask(oldMask);
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(modeOf(tmp / "a/certs"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/certs/x.example+rsa.pem"), 0600u);

  ASSERT_TRUE(cache.Put("x.example+rsa.pem", std::string("second\0bytes", 12)).ok());
  got = cache.Get("x.example+rsa.pem");
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_EQ(*got.value(), std::string("second\0bytes", 12));
  // Nothing but the entry is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "a/certs"), {}), 1);

  ASSERT_TRUE(cache.Delete("x.example+rsa.pem").ok());
  ASSERT_TRUE(cache.Delete("x.example+rsa.pem").ok());
  got = cache.Get("x.example+rsa.pem");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
}

TEST(DirCacheTest, KeysCannotLeaveTheDirectory) {
  testing::TempDir tmp;
  const DirCache cache(tmp / "certs");
  for (const char* key : {"", "../escape", "a/b", ".hidden", ".."}) {
    EXPECT_FALSE(cache.Put(key, "x").ok()) << key;
    EXPECT_FALSE(cache.Get(key).ok()) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "escape"));
}

}  // namespace
}  // namespace velanx::platform::acme
