#include "core/core_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/log/logger.h"
#include "testing/temp_dir.h"

namespace velanx::core {
namespace {

using velanx::testing::ReadFile;
using velanx::testing::TempDir;
using velanx::testing::WriteFile;

// Collects the engine log's messages (prefix cut off) for the test's lifetime.
class LogCapture final : public platform::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record.substr(20);  // "YYYY/MM/DD HH:MM:SS "
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class CoreServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    platform::log::Std().SetOutput(log_);
  }
  void TearDown() override { platform::log::Std().SetOutput(std::make_shared<platform::log::FdSink>(2)); }

  std::string MappingsPath() const { return dir_ / "data/forward_targets.txt"; }
  std::unique_ptr<CoreServer> LoadWith(const std::string& content) {
    ::mkdir((dir_ / "data").c_str(), 0755);
    WriteFile(MappingsPath(), content);
    return NewCoreServerWithConfigLoaded(dir_.path());
  }

  TempDir dir_;
  std::shared_ptr<LogCapture> log_;
};

TEST_F(CoreServerTest, LenientFileLoadsTheSameEntriesAsTheCanonicalForm) {
  auto server = LoadWith("\r\n  a.example 8080\r\n\n\tb.example\t+0081  \r\nc.example 82 extra\n");
  EXPECT_EQ(WriteTargetList(*server->Targets()), "a.example 8080\nb.example 81\nc.example 82");
  EXPECT_EQ(log_->text(), "Loaded mappings from: " + MappingsPath() +
                              "\nServing http://a.example\nServing http://b.example\nServing http://c.example\n");
}

TEST_F(CoreServerTest, BadLinesAreLoggedWithTheScannerTextAndSkipped) {
  auto server =
      LoadWith("good.example 1\nnoport.example\nbad.example x\n# comment\n#x 5\nbig.example 99999999999999999999");
  EXPECT_EQ(WriteTargetList(*server->Targets()), "good.example 1\n#x 5");
  const std::string log = log_->text();
  EXPECT_NE(log.find("\nEOF\nexpected integer\nexpected integer\n"), std::string::npos) << log;
  EXPECT_NE(log.find("value out of range\nServing http://good.example\nServing http://#x\n"), std::string::npos) << log;
}

TEST_F(CoreServerTest, MissingOrEmptyFileGivesAnEmptyTableAndOnlyTheLoadLine) {
  for (const bool create : {false, true}) {
    TempDir dir;
    if (create) {
      ::mkdir((dir / "data").c_str(), 0755);
      WriteFile(dir / "data/forward_targets.txt", "");
    }
    auto before = log_->text().size();
    auto server = NewCoreServerWithConfigLoaded(dir.path());
    EXPECT_TRUE(server->Targets()->empty());
    EXPECT_EQ(log_->text().substr(before), "Loaded mappings from: " + dir.path() + "/data/forward_targets.txt\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST_F(CoreServerTest, AddUpdatesEveryDuplicateInPlaceAndAppendsNewDomains) {
  auto server = LoadWith("dup.example 1\nother.example 2\ndup.example 3");
  HandleAddTargetRequest(*server, "dup.example 9");
  EXPECT_EQ(ReadFile(MappingsPath()), "dup.example 9\nother.example 2\ndup.example 9");
  HandleAddTargetRequest(*server, "  new.example   +0070 trailing");
  EXPECT_EQ(ReadFile(MappingsPath()), "dup.example 9\nother.example 2\ndup.example 9\nnew.example 70");
  HandleAddTargetRequest(*server, "neg.example -1");
  EXPECT_EQ(server->PortFor("neg.example"), -1);
  EXPECT_NE(log_->text().find("Forwarding http://new.example to port 70\nUpdating config file " + MappingsPath() +
                              "\nContent: dup.example 9\nother.example 2\ndup.example 9\nnew.example 70\n"),
            std::string::npos)
      << log_->text();
}

TEST_F(CoreServerTest, AddThatDoesNotScanChangesNothingAndWritesNothing) {
  auto server = LoadWith("a.example 1");
  const std::string before = log_->text();
  for (const char* bad : {"", "   ", "b.example", "b.example port"}) HandleAddTargetRequest(*server, bad);
  EXPECT_EQ(log_->text().substr(before.size()),
            "Invalid target: EOF\nInvalid target: EOF\nInvalid target: EOF\nInvalid target: expected integer\n");
  EXPECT_EQ(ReadFile(MappingsPath()), "a.example 1");
}

TEST_F(CoreServerTest, RemoveDeletesOnlyTheFirstExactMatchAndAlwaysRewrites) {
  auto server = LoadWith("dup.example 1\nother.example 2\ndup.example 3");
  HandleRemoveTargetRequest(*server, "dup.example");
  EXPECT_EQ(ReadFile(MappingsPath()), "other.example 2\ndup.example 3");
  EXPECT_EQ(server->PortFor("dup.example"), 3);

  // Near misses match nothing, but the file is still rewritten in canonical form.
  WriteFile(MappingsPath(), "hand edited");
  for (const char* miss : {"other.example ", "other.example 2", "OTHER.example", ""}) {
    HandleRemoveTargetRequest(*server, miss);
    EXPECT_EQ(ReadFile(MappingsPath()), "other.example 2\ndup.example 3") << miss;
  }
  HandleRemoveTargetRequest(*server, "other.example");
  HandleRemoveTargetRequest(*server, "dup.example");
  EXPECT_EQ(ReadFile(MappingsPath()), "");  // zero bytes, not a newline
}

TEST_F(CoreServerTest, RewriteKeepsModeAndNewFileIs0644) {
  auto server = NewCoreServerWithConfigLoaded(dir_.path());
  HandleAddTargetRequest(*server, "a.example 1");
  struct stat st {};
  ASSERT_EQ(::stat(MappingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::chmod(MappingsPath().c_str(), 0600), 0);
  ASSERT_EQ(::chown(MappingsPath().c_str(), 12345, 12346), 0);
  HandleAddTargetRequest(*server, "b.example 2");
  ASSERT_EQ(::stat(MappingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 12346u);
  EXPECT_EQ(ReadFile(MappingsPath()), "a.example 1\nb.example 2");
}

TEST_F(CoreServerTest, FailedWriteKeepsTheOldFileAndTheTableChangeAndIsLogged) {
  auto server = LoadWith("a.example 1");
  // A directory where the temporary file would go cannot be written: make the data dir read-only
  // is not enough as root, so replace the mappings file by a directory instead.
  ::unlink(MappingsPath().c_str());
  ::mkdir(MappingsPath().c_str(), 0755);
  HandleAddTargetRequest(*server, "b.example 2");
  EXPECT_EQ(server->PortFor("b.example"), 2);
  EXPECT_NE(log_->text().find("Could not write mappings file " + MappingsPath() + ": "), std::string::npos)
      << log_->text();
  struct stat st {};
  ASSERT_EQ(::stat(MappingsPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No temporary files left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "data"))
    entries += e.path().filename() != "forward_targets.txt";
  EXPECT_EQ(entries, 0);
}

// A rewrite killed half-way leaves its temporary file; the next start removes exactly those
// (regular files, named as a rewrite names them) before it reads the mappings.
TEST_F(CoreServerTest, TemporaryFilesOfKilledRewritesAreRemovedAtStart) {
  enum Kind { kFile, kLink, kDir };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {"forward_targets.txt.tmp-AbC123", kFile, true},   {"forward_targets.txt.tmp-zz09ZZ", kFile, true},
      {"forward_targets.txt.tmp-AbC12", kFile, false},    // one letter short
      {"forward_targets.txt.tmp-AbC1234", kFile, false},  // one too many
      {"forward_targets.txt.tmp-AbC-12", kFile, false},   // not a letter or digit
      {"forward_targets.txt.tmpAbC123", kFile, false},   {"other.txt.tmp-AbC123", kFile, false},
      {"forward_targets.txt.tmp-Link01", kLink, false},  // neither the link nor its target
      {"forward_targets.txt.tmp-Dir001", kDir, false},
  };
  ::mkdir((dir_ / "data").c_str(), 0755);
  WriteFile(dir_ / "precious", "keep me");
  for (const auto& c : cases) {
    const std::string path = dir_ / ("data/" + std::string(c.name));
    if (c.kind == kFile) WriteFile(path, "half.example 1");
    if (c.kind == kLink) {
      ASSERT_EQ(::symlink((dir_ / "precious").c_str(), path.c_str()), 0);
    }
    if (c.kind == kDir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
  }
  auto server = LoadWith("a.example 1");
  EXPECT_EQ(WriteTargetList(*server->Targets()), "a.example 1");
  for (const auto& c : cases) {
    struct stat st {};
    const bool there = ::lstat((dir_ / ("data/" + std::string(c.name))).c_str(), &st) == 0;
    EXPECT_EQ(there, !c.removed) << c.name;
  }
  EXPECT_EQ(ReadFile(dir_ / "precious"), "keep me");
}

TEST_F(CoreServerTest, ReadersNeverSeeAHalfDoneChange) {
  // Two entries that the writer always changes together: a reader must see both ports equal.
  auto server = LoadWith("x.example 0\ny.example 0");
  platform::log::Std().SetOutput(std::make_shared<LogCapture>());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto table = server->Targets();
        if (table->size() != 2 || (*table)[0].Port != (*table)[1].Port) ++torn;
      }
    });
  }
  for (int port = 1; port <= 2000; ++port) {
    TargetList next = *server->Targets();
    for (auto& t : next) t.Port = port;
    server->PublishTargets(std::move(next));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace velanx::core
