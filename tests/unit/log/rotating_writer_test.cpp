#include "platform/log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace velanx::platform::log {
namespace {

using namespace std::chrono;
using velanx::testing::ReadFile;
using velanx::testing::WriteFile;
namespace fs = std::filesystem;

const system_clock::time_point kStart =
    sys_days(year(2026) / 11 / 1) + hours(13) + minutes(14) + seconds(15) + milliseconds(678);

// A clock the test sets; optionally one millisecond later at every reading.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point t) : now_(t) {}
  system_clock::time_point Now() {
    std::lock_guard lock(mu_);
    const auto t = now_;
    if (tick_) now_ += milliseconds(1);
    return t;
  }
  void Set(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void TickOnEachReading() { tick_ = true; }

 private:
  std::mutex mu_;
  system_clock::time_point now_;
  bool tick_ = false;
};

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // Backup names must not follow the local zone.
    ::setenv("TZ", "ABC-3", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  std::unique_ptr<RotatingWriter> MakeWriter(int64_t max_bytes, int max_backups = 10, seconds max_age = hours(72)) {
    return std::make_unique<RotatingWriter>(RotatingWriterSettings{
        .path = log_, .max_bytes = max_bytes, .max_backups = max_backups, .max_age = max_age, .clock = [this] {
          return clock_.Now();
        }});
  }
  std::string Backup(system_clock::time_point t) const { return dir_ / BackupName(log_, t); }
  // Names in the directory, sorted, the log file included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(log_).parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  velanx::testing::TempDir dir_;
  std::string log_ = dir_ / "velanx.log";
  FakeClock clock_{kStart};
};

TEST_F(RotatingWriterTest, BackupNamesAreUtcWithMilliseconds) {
  EXPECT_EQ(BackupName("/opt/velanx/logs/velanx.log", sys_days(year(2026) / 11 / 1)),
            "velanx-2026-11-01T00-00-00.000.log");
  EXPECT_EQ(BackupName("velanx.log", kStart), "velanx-2026-11-01T13-14-15.678.log");
  EXPECT_EQ(ParseBackupName("/x/velanx.log", "velanx-2026-11-01T13-14-15.678.log"), kStart);
  EXPECT_EQ(ParseBackupName("/x/velanx.log", "velanx-2026-11-01T13-14-15.678.log.gz"), kStart);
  for (const char* name : {"velanx.log", "velanx-notadate.log", "other.txt", "velanx-2026-13-01T00-00-00.000.log",
                           "velanx-2026-02-30T00-00-00.000.log", "velanx-2026-11-01T24-00-00.000.log",
                           "velanx-2026-11-01T00-00-00.00.log", "velanx-2026-11-01T00-00-00.000.txt",
                           "app-2026-11-01T00-00-00.000.log", "velanx-2026-11-01T00-00-00.000.log.bz2"}) {
    EXPECT_FALSE(ParseBackupName("/x/velanx.log", name).has_value()) << name;
  }
}

// The first record appends to a file that still has room and rotates one that has not; the
// limit counts as reached when size plus record equals it.
TEST_F(RotatingWriterTest, FirstRecordAppendsOrRotatesExistingFile) {
  struct Case {
    size_t existing;
    bool rotates;
  };
  for (const Case c : {Case{95, false}, Case{96, true}, Case{300, true}}) {
    SCOPED_TRACE(c.existing);
    const std::string old(c.existing, 'o');
    WriteFile(log_, old);
    auto writer = MakeWriter(100);
    ASSERT_TRUE(writer->WriteRecord("new\n").ok());
    if (c.rotates) {
      EXPECT_EQ(ReadFile(Backup(kStart)), old);
      EXPECT_EQ(ReadFile(log_), "new\n");
    } else {
      EXPECT_FALSE(fs::exists(Backup(kStart)));
      EXPECT_EQ(ReadFile(log_), old + "new\n");
    }
    writer.reset();
    fs::remove(Backup(kStart));
  }
}

TEST_F(RotatingWriterTest, MissingFileAndDirectoryAreCreatedPrivate) {
  log_ = dir_ / "logs/sub/velanx.log";
  auto writer = MakeWriter(100);
  ASSERT_TRUE(writer->WriteRecord("first\n").ok());
  EXPECT_EQ(ReadFile(log_), "first\n");
  struct stat st;
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(RotatingWriterTest, RotationBySizeKeepsModeAndOwner) {
  WriteFile(log_, "");
  ASSERT_EQ(::chmod(log_.c_str(), 0640), 0);
  ASSERT_EQ(::chown(log_.c_str(), 1234, 5678), 0);
  auto writer = MakeWriter(10);
  ASSERT_TRUE(writer->WriteRecord("12345\n").ok());
  ASSERT_TRUE(writer->WriteRecord("abc\n").ok());  // exactly at the limit: same file
  EXPECT_FALSE(fs::exists(Backup(kStart)));

  clock_.Set(sys_days(year(2026) / 11 / 1));
  ASSERT_TRUE(writer->WriteRecord("x\n").ok());
  EXPECT_EQ(ReadFile(dir_ / "velanx-2026-11-01T00-00-00.000.log"), "12345\nabc\n");
  EXPECT_EQ(ReadFile(log_), "x\n");
  struct stat st;
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

TEST_F(RotatingWriterTest, RecordLongerThanLimitIsRefused) {
  auto writer = MakeWriter(10);
  EXPECT_FALSE(writer->WriteRecord("0123456789A").ok());
  EXPECT_FALSE(fs::exists(log_));
  ASSERT_TRUE(writer->WriteRecord("012345678\n").ok());
  EXPECT_FALSE(writer->WriteRecord(std::string(11, 'x')).ok());
  EXPECT_EQ(ReadFile(log_), "012345678\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"velanx.log"});
}

TEST_F(RotatingWriterTest, RotateOnRequestRenamesEvenAnEmptyFile) {
  auto writer = MakeWriter(100);
  ASSERT_TRUE(writer->Rotate().ok());  // nothing there yet: just a new file
  EXPECT_EQ(Names(), std::vector<std::string>{"velanx.log"});

  clock_.Advance(seconds(1));
  ASSERT_TRUE(writer->Rotate().ok());
  const std::string first = BackupName(log_, kStart + seconds(1));
  EXPECT_EQ(Names(), (std::vector<std::string>{first, "velanx.log"}));
  EXPECT_EQ(ReadFile(dir_ / first), "");

  ASSERT_TRUE(writer->WriteRecord("after\n").ok());
  EXPECT_EQ(ReadFile(log_), "after\n");
}

// A rename that fails loses the record at hand and leaves no file open; each later record tries
// again, and once the rename works the log carries on.
TEST_F(RotatingWriterTest, FailedRotationLosesRecordAndNextRecordRetries) {
  auto writer = MakeWriter(12);
  ASSERT_TRUE(writer->WriteRecord("0123456\n").ok());
  // A non-empty directory where the backup should go makes the rename fail, even for root.
  fs::create_directories(Backup(kStart) + "/x");

  EXPECT_FALSE(writer->WriteRecord("lost\n").ok());
  EXPECT_FALSE(writer->WriteRecord("gone\n").ok());  // reopens, finds it full, fails again
  EXPECT_EQ(ReadFile(log_), "0123456\n");

  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(writer->WriteRecord("kept\n").ok());
  EXPECT_EQ(ReadFile(Backup(kStart + milliseconds(1))), "0123456\n");
  EXPECT_EQ(ReadFile(log_), "kept\n");
  writer->WaitForPruning();
  EXPECT_TRUE(fs::is_directory(Backup(kStart)));  // pruning leaves directories alone
}

TEST_F(RotatingWriterTest, UnusableDirectoryFailsWithoutCrashing) {
  WriteFile(dir_ / "file", "");
  log_ = dir_ / "file/velanx.log";
  auto writer = MakeWriter(100);
  EXPECT_FALSE(writer->WriteRecord("a\n").ok());
  EXPECT_FALSE(writer->Rotate().ok());
  EXPECT_FALSE(writer->WriteRecord("b\n").ok());
}

// Twelve rotations keep the ten newest backups; a compressed twin of a kept backup is the same
// backup, not an eleventh. Names that are not backups stay.
TEST_F(RotatingWriterTest, PruningKeepsTheNewestBackups) {
  const std::vector<std::string> foreign = {"other.txt", "velanx-notadate.log", "velanx-2026-13-01T00-00-00.000.log"};
  for (const auto& name : foreign) WriteFile(dir_ / name, "x");
  WriteFile(Backup(kStart + seconds(3)) + ".gz", "z");

  auto writer = MakeWriter(100);
  std::vector<std::string> want = foreign;
  for (int i = 1; i <= 12; ++i) {
    clock_.Set(kStart + seconds(i));
    ASSERT_TRUE(writer->Rotate().ok());
    if (i >= 2) want.push_back(BackupName(log_, kStart + seconds(i)));  // the first found no file
  }
  writer->WaitForPruning();
  // 11 backups made: 2..12. The newest ten are 3..12, and 3 has its ".gz" twin.
  want.erase(std::find(want.begin(), want.end(), BackupName(log_, kStart + seconds(2))));
  want.push_back(BackupName(log_, kStart + seconds(3)) + ".gz");
  want.push_back("velanx.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);
}

TEST_F(RotatingWriterTest, PruningDropsBackupsOlderThanMaxAge) {
  const std::vector<system_clock::time_point> kept = {kStart - hours(1), kStart - hours(72)};
  const std::vector<system_clock::time_point> dropped = {kStart - hours(72) - milliseconds(1), kStart - days(10)};
  for (auto t : kept) WriteFile(Backup(t), "k");
  for (auto t : dropped) WriteFile(Backup(t), "d");
  WriteFile(Backup(kStart - days(20)) + ".gz", "d");
  WriteFile(dir_ / "other.txt", "x");
  WriteFile(log_, "log\n");

  auto writer = MakeWriter(100);
  ASSERT_TRUE(writer->WriteRecord("more\n").ok());  // opening the file starts a pass
  writer->WaitForPruning();
  std::vector<std::string> want = {"other.txt", "velanx.log"};
  for (auto t : kept) want.push_back(BackupName(log_, t));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);
  EXPECT_EQ(ReadFile(log_), "log\nmore\n");
}

// Records from many threads, with rotations among them: every file holds whole records only,
// none over the limit, and no record is lost.
TEST_F(RotatingWriterTest, ConcurrentWritesNeverStraddleFiles) {
  clock_.TickOnEachReading();
  auto writer = MakeWriter(1000, 0, seconds(0));
  constexpr int kThreads = 4, kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        char rec[32];
        std::snprintf(rec, sizeof rec, "thread %d record %04d\n", t, i);
        ASSERT_TRUE(writer->WriteRecord(rec).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  writer.reset();

  int records = 0, files = 0;
  for (const auto& name : Names()) {
    const std::string content = ReadFile(dir_ / name);
    ++files;
    EXPECT_LE(content.size(), 1000u) << name;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line); ++records) {
      int t = -1, i = -1;
      EXPECT_EQ(std::sscanf(line.c_str(), "thread %d record %d", &t, &i), 2) << name << ": " << line;
      EXPECT_EQ(line.size(), 20u) << name << ": " << line;
    }
    EXPECT_TRUE(content.empty() || content.back() == '\n') << name;
  }
  EXPECT_EQ(records, kThreads * kRecords);
  EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace velanx::platform::log
