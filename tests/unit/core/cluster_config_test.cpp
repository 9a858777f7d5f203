#include "core/cluster_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace velanx::core {
namespace {

using velanx::testing::TempDir;
using velanx::testing::WriteFile;

TEST(ClusterConfigTest, MissingFileMeansASingleNode) {
  TempDir dir;
  const auto loaded = LoadClusterConfig(dir / "cluster.conf");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_FALSE(loaded.value().has_value());
}

TEST(ClusterConfigTest, WrittenFileReadsBackTheSameAndIsPrivate) {
  TempDir dir;
  const std::string path = dir / "cluster.conf";
  // An older file of another mode: the new one is 0600 all the same.
  WriteFile(path, "endpoint http://127.0.0.1:1\n");
  ::chmod(path.c_str(), 0644);
  const std::vector<ClusterConfig> configs = {
      {{"http://127.0.0.1:2379"}, "", "", ""},
      {{"https://10.0.0.5:2379", "https://[fd00::6]:2379/", "https://etcd-3.example:2379"},
       "/etc/velanx/ca file.pem",
       "/etc/velanx/node.crt",
       "/etc/velanx/node.key"},
      {{"https://10.0.0.5:2379"}, "/ca.pem", "", ""},
  };
  for (const ClusterConfig& c : configs) {
    SCOPED_TRACE(c.endpoints.front());
    ASSERT_TRUE(WriteClusterConfig(path, c).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto loaded = LoadClusterConfig(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    ASSERT_TRUE(loaded.value().has_value());
    EXPECT_EQ(loaded.value()->endpoints, c.endpoints);
    EXPECT_EQ(loaded.value()->ca_file, c.ca_file);
    EXPECT_EQ(loaded.value()->cert_file, c.cert_file);
    EXPECT_EQ(loaded.value()->key_file, c.key_file);
  }
  // Nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ClusterConfigTest, HandWrittenFileWithCommentsAndBlanks) {
  TempDir dir;
  const std::string path = dir / "cluster.conf";
  WriteFile(path,
            "# the cluster\n"
            "\n"
            "  endpoint\thttps://a.example:2379  \r\n"
            "endpoint https://b.example:2379\n"
            "   # indented comment\n"
            "ca   /etc/ssl/etcd ca.pem\n");
  const auto loaded = LoadClusterConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(loaded.value()->endpoints, (std::vector<std::string>{"https://a.example:2379", "https://b.example:2379"}));
  EXPECT_EQ(loaded.value()->ca_file, "/etc/ssl/etcd ca.pem");
  EXPECT_EQ(loaded.value()->cert_file, "");
}

TEST(ClusterConfigTest, MalformedFilesAreRefusedNamingTheLine) {
  struct Case {
    std::string content;
    std::string error;  // after "<path>: "
  };
  const std::vector<Case> cases = {
      {"endpoint http://127.0.0.1:2379\nendpont http://x:1\n", "line 2: unknown setting \"endpont\""},
      {"# c\n\nendpoint\n", "line 3: \"endpoint\" needs a value"},
      {"endpoint http://a:1 http://b:2\n", "line 1: an endpoint is one URL without blanks"},
      {"endpoint http://a:1\nca /x\nca /y\n", "line 3: \"ca\" given twice"},
      {"endpoint http://a:1\nkey   \n", "line 2: \"key\" needs a value"},
      {"# only a comment\n", "no endpoint"},
      {"", "no endpoint"},
      {"endpoint https://a:1\ncert /c.pem\n", "a client certificate needs both \"cert\" and \"key\""},
      {"endpoint https://a:1\nkey /k.pem\n", "a client certificate needs both \"cert\" and \"key\""},
  };
  TempDir dir;
  const std::string path = dir / "cluster.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    const auto loaded = LoadClusterConfig(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().Message(), path + ": " + c.error);
  }
}

TEST(ClusterConfigTest, UnreadableOrHugeFilesAreErrors) {
  TempDir dir;
  // A directory in the file's place.
  ::mkdir((dir / "cluster.conf").c_str(), 0755);
  const auto directory = LoadClusterConfig(dir / "cluster.conf");
  EXPECT_FALSE(directory.ok());

  const std::string huge = dir / "huge.conf";
  WriteFile(huge, "endpoint http://a:1\n" + std::string(70 << 10, '#'));
  const auto loaded = LoadClusterConfig(huge);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(), huge + ": larger than 64 KiB");
}

TEST(ClusterConfigTest, ValuesThatCannotRoundTripAreNotWritten) {
  TempDir dir;
  const std::string path = dir / "cluster.conf";
  const std::vector<ClusterConfig> bad = {
      {{}, "", "", ""},
      {{"http://a:1\nca /evil"}, "", "", ""},
      {{"http://a:1 http://b:2"}, "", "", ""},
      {{"http://a:1"}, "/ca.pem\nkey /evil", "", ""},
      {{"http://a:1"}, " /ca.pem", "", ""},
  };
  for (const ClusterConfig& c : bad) {
    EXPECT_FALSE(WriteClusterConfig(path, c).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velanx::core
