#include "platform/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace velanx::platform::log {
namespace {

using namespace std::chrono;

class RecordingSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Local time UTC+3 without relying on installed zone files.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "ABC-3", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// 2026-03-02 09:05:03.900 in UTC+3.
const system_clock::time_point kInstant =
    sys_days(year(2026) / 3 / 2) + hours(6) + minutes(5) + seconds(3) + milliseconds(900);

TEST_F(LocalZone, PrefixIsLocalDateAndTimeWithoutFractions) {
  EXPECT_EQ(RecordPrefix(kInstant), "2026/03/02 09:05:03 ");
}

TEST_F(LocalZone, RecordForms) {
  auto sink = std::make_shared<RecordingSink>();
  Logger logger(sink, [] { return kInstant; });

  logger.Println("loading", "targets", Error("file missing"));
  logger.Println("port", 8080);
  logger.Printf("%s ready\n", "engine");
  logger.Printf("%d targets", 3);
  logger.Printf("");
  logger.Println("two\nlines");

  const std::vector<std::string> want = {
      "2026/03/02 09:05:03 loading targets file missing\n",
      "2026/03/02 09:05:03 port 8080\n",
      "2026/03/02 09:05:03 engine ready\n",
      "2026/03/02 09:05:03 3 targets\n",
      "2026/03/02 09:05:03 \n",
      "2026/03/02 09:05:03 two\nlines\n",
  };
  EXPECT_EQ(sink->records(), want);
}

// Hands a record on one byte at a time, so that two records written at once would mix.
class SlowSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    for (char c : record) {
      {
        std::lock_guard lock(mu_);
        out_ += c;
      }
      std::this_thread::yield();
    }
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::string out_;
};

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  auto sink = std::make_shared<SlowSink>();
  Logger logger(sink, [] { return kInstant; });
  constexpr int kThreads = 6, kRecords = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        logger.Println("thread", t, "record", i, std::string(40, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();

  const std::string prefix = RecordPrefix(kInstant);
  std::vector<int> next(kThreads, 0);
  std::istringstream in(sink->out());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    int t = -1, i = -1;
    char rest[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "thread %d record %d %63s", &t, &i, rest), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(rest, std::string(40, static_cast<char>('a' + t))) << line;
  }
  EXPECT_EQ(lines, kThreads * kRecords);
}

TEST(Logger, StdWritesToStandardErrorUntilSetUp) {
  testing::TempDir dir;
  const std::string err_path = dir / "stderr";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(1);
    Std().Println("before", "set-up");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string err = testing::ReadFile(err_path);
  ASSERT_EQ(err.size(), 20 + std::string("before set-up\n").size()) << err;
  EXPECT_EQ(err.substr(20), "before set-up\n");
}

}  // namespace
}  // namespace velanx::platform::log
