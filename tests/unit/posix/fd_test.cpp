#include "platform/posix/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace velanx::platform::posix {
namespace {

using velanx::testing::ReadFile;
using velanx::testing::TempDir;
using velanx::testing::WriteFile;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Whether anything (a link too, dangling or not) is at path.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Interrupts one thread with a signal whose handler does not restart system calls, over and over,
// until stopped: every blocking read or write in that thread then sees EINTR or returns short.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) : target_(target) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++delivered; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Interrupter() {
    stop_ = true;
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }
  static inline std::atomic<int> delivered{0};

 private:
  pthread_t target_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A write to a pipe nobody reads fails with EPIPE instead of ending the test.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(FdTest, OwnsExactlyOneDescriptor) {
  Pipe p = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(p.read.valid() && p.write.valid());
  const int r = p.read.get();
  const int w = p.write.get();

  Fd moved(std::move(p.read));
  EXPECT_FALSE(p.read.valid());
  EXPECT_EQ(moved.get(), r);
  {
    Fd other(std::move(p.write));
    other = std::move(moved);  // closes w, now holds r
    EXPECT_FALSE(isOpen(w));
    EXPECT_TRUE(isOpen(r));
    Fd& same = other;
    other = std::move(same);  // a self-move keeps it
    EXPECT_TRUE(isOpen(r));
  }
  EXPECT_FALSE(isOpen(r));  // closed once, when its last owner went

  Pipe q = OpenPipe(O_CLOEXEC);
  const int released = q.read.release();
  EXPECT_FALSE(q.read.valid());
  EXPECT_TRUE(isOpen(released));
  EXPECT_EQ(q.write.close(), 0);
  EXPECT_FALSE(q.write.valid());
  EXPECT_EQ(q.write.close(), 0);  // nothing left to close
  Fd adopted;
  adopted.reset(released);
  adopted.reset();
  EXPECT_FALSE(isOpen(released));
}

TEST(FdTest, PipeFlagsAndRefusal) {
  Pipe p = OpenPipe(O_CLOEXEC | O_NONBLOCK);
  ASSERT_TRUE(p.read.valid());
  EXPECT_TRUE(::fcntl(p.read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p.write.get(), F_GETFL) & O_NONBLOCK);
  errno = 0;
  const Pipe bad = OpenPipe(-1);
  EXPECT_FALSE(bad.read.valid() || bad.write.valid());
  EXPECT_EQ(errno, EINVAL);
}

// Several times a pipe's capacity, through a slow reader, with signals raining on the writer:
// every short and interrupted write is finished, in order.
TEST(FdTest, WriteAllFinishesInterruptedAndShortWrites) {
  Pipe p = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(p.read.valid());
  const std::string data = pattern(4 << 20);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = RetryOnEintr([&] { return ::read(p.read.get(), buf, sizeof buf); });
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  const int before = Interrupter::delivered;
  size_t written = 0;
  {
    Interrupter signals(::pthread_self());
    written = WriteAll(p.write.get(), data);
  }
  p.write.reset();
  reader.join();
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(received == data) << received.size();
  EXPECT_GT(Interrupter::delivered, before);
}

TEST(FdTest, WriteAllReportsHowFarItGot) {
  const IgnoreSigpipe noSigpipe;
  // The reader takes some and goes away: what was written is counted, the rest fails with EPIPE.
  Pipe p = OpenPipe(O_CLOEXEC);
  const std::string data = pattern(1 << 20);
  std::thread reader([&] {
    std::string got(100000, '\0');
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::read(p.read.get(), got.data() + have, got.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    p.read.reset();
  });
  errno = 0;
  const size_t written = WriteAll(p.write.get(), data);
  reader.join();
  EXPECT_EQ(errno, EPIPE);
  EXPECT_GE(written, 100000u);
  EXPECT_LT(written, data.size());

  // A descriptor open only for reading writes nothing.
  Pipe q = OpenPipe(O_CLOEXEC);
  errno = 0;
  EXPECT_EQ(WriteAll(q.read.get(), "x"), 0u);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(WriteAll(q.write.get(), ""), 0u);  // nothing asked, nothing written, no failure
}

TEST(FdTest, ReadAllReadsToTheEndOrJustPastTheLimit) {
  TempDir dir;
  const std::string big = pattern(300 * 1024 + 17);  // several reads
  WriteFile(dir / "big", big);
  WriteFile(dir / "empty", "");
  struct Case {
    std::string file;
    size_t limit;
    std::string prefix;  // what out held before
    bool whole;          // all of the file appended
  };
  const Case cases[] = {
      {"big", SIZE_MAX, "", true},        {"big", SIZE_MAX, "kept:", true},
      {"big", big.size(), "", true},       // exactly the limit is not too much
      {"big", big.size() - 1, "", false},  // one byte over is seen
      {"big", 1000, "", false},           {"empty", 0, "", true},
  };
  for (const Case& c : cases) {
    const Fd fd(::open((dir / c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string out = c.prefix;
    ASSERT_TRUE(ReadAll(fd.get(), out, c.limit)) << c.file << " " << c.limit;
    const std::string content = c.file == "big" ? big : "";
    if (c.whole) {
      EXPECT_EQ(out, c.prefix + content) << c.limit;
    } else {
      EXPECT_GT(out.size(), c.limit);
      EXPECT_LE(out.size(), c.limit + 64 * 1024);  // at most one read past the limit
      EXPECT_EQ(out, content.substr(0, out.size())) << c.limit;
    }
  }

  const Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string out;
  errno = 0;
  EXPECT_FALSE(ReadAll(directory.get(), out));
  EXPECT_EQ(errno, EISDIR);
}

TEST(FdTest, ReadAllAndRetryOnEintrSurviveSignals) {
  const IgnoreSigpipe noSigpipe;
  Pipe p = OpenPipe(O_CLOEXEC);
  const std::string data = pattern(2 << 20);
  // The writer is slow, so the reader blocks (and is interrupted) again and again.
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 8192) {
      const std::string_view chunk = std::string_view(data).substr(at, 8192);
      if (WriteAll(p.write.get(), chunk) != chunk.size()) break;
      if (at % (256 * 1024) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    p.write.reset();
  });
  std::string out;
  bool ok = false;
  char first = 0;
  {
    Interrupter signals(::pthread_self());
    // A single blocking read, retried until the writer's first bytes arrive.
    ok = RetryOnEintr([&] { return ::read(p.read.get(), &first, 1); }) == 1;
    ok = ok && ReadAll(p.read.get(), out);
  }
  p.read.reset();  // a reader that gave up lets the writer end too
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(first + out == data) << out.size();
}

TEST(FdTest, ReplaceFileGivesTheExactModeOrKeepsTheOldOne) {
  TempDir dir;
  const std::string path = dir / "file";
  struct Case {
    const char* what;
    mode_t existing;  // 0: no file there
    ReplaceOptions options;
    mode_t expected;
  };
  const Case cases[] = {
      {"new, fixed name", 0, {.temp = path + ".new", .mode = 0751}, 0751},
      {"new, unique name", 0, {.temp = path + ".tmp-XXXXXX", .mode = 0640}, 0640},
      {"existing, mode given", 0604, {.temp = path + ".new", .mode = 0600}, 0600},
      {"existing kept", 0604, {.temp = path + ".new", .mode = 0600, .keep_mode_and_owner = true}, 0604},
      {"none to keep", 0, {.temp = path + ".tmp-XXXXXX", .mode = 0644, .keep_mode_and_owner = true}, 0644},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.existing != 0) {
      WriteFile(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    const mode_t mask = ::umask(077);  // the mask must not narrow the mode asked for
    const auto failed = ReplaceFile(path, c.options, "new content");
    ::umask(mask);
    ASSERT_FALSE(failed) << c.what << ": " << failed->step << " " << std::strerror(failed->err);
    EXPECT_EQ(ReadFile(path), "new content") << c.what;
    EXPECT_EQ(statOf(path).st_mode & 07777, c.expected) << c.what;
    EXPECT_EQ(entriesIn(dir.path()), 1u) << c.what;  // no temporary file left
  }
}

TEST(FdTest, ReplaceFileKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  const std::string path = dir / "owned";
  WriteFile(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  ASSERT_FALSE(ReplaceFile(path, {.temp = path + ".tmp-XXXXXX", .keep_mode_and_owner = true}, "new"));
  EXPECT_EQ(statOf(path).st_uid, 4321u);
  EXPECT_EQ(statOf(path).st_gid, 8765u);
  // Without keeping, the new file is the caller's.
  ASSERT_FALSE(ReplaceFile(path, {.temp = path + ".tmp-XXXXXX"}, "newer"));
  EXPECT_EQ(statOf(path).st_uid, 0u);
}

TEST(FdTest, ReplaceFileNeverWritesThroughWhatIsAtTheTemporaryName) {
  TempDir dir;
  const std::string path = dir / "file";
  WriteFile(dir / "victim", "keep");
  const std::vector<std::function<void()>> plants = {
      [&] { ASSERT_EQ(::symlink((dir / "victim").c_str(), (path + ".new").c_str()), 0); },
      [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (path + ".new").c_str()), 0); },
      [&] { ASSERT_EQ(::link((dir / "victim").c_str(), (path + ".new").c_str()), 0); },
      [&] { WriteFile(path + ".new", "stale"); },
      [&] { ASSERT_EQ(::mkdir((path + ".new").c_str(), 0700), 0); },
  };
  for (size_t i = 0; i < plants.size(); ++i) {
    plants[i]();
    const auto failed = ReplaceFile(path, {.temp = path + ".new"}, "content");
    ASSERT_FALSE(failed) << i;
    EXPECT_EQ(ReadFile(path), "content") << i;
    EXPECT_EQ(ReadFile(dir / "victim"), "keep") << i;
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << i;
    EXPECT_FALSE(present(path + ".new")) << i;
  }
}

TEST(FdTest, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "file";
  struct Case {
    const char* what;
    std::string target;
    std::string temp;
    bool writes;
    OsFailure::Step step;
    int err;
  };
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  WriteFile(dir / "sub/inside", "x");
  const Case cases[] = {
      {"the content cannot be written", path, path + ".new", false, OsFailure::kWrite, ENOSPC},
      {"unique name, same", path, path + ".tmp-XXXXXX", false, OsFailure::kWrite, ENOSPC},
      {"the temporary cannot be made", path, dir / "missing/file.new", true, OsFailure::kCreate, ENOENT},
      {"a directory is in the way", dir / "sub", dir / "sub.new", true, OsFailure::kRename, EISDIR},
  };
  for (const Case& c : cases) {
    WriteFile(path, "old");
    const auto failed = ReplaceFile(c.target, {.temp = c.temp}, [&](int fd) {
      if (c.writes) return WriteAll(fd, "partial new") == 11;
      (void)WriteAll(fd, "partial");
      errno = ENOSPC;
      return false;
    });
    ASSERT_TRUE(failed) << c.what;
    EXPECT_EQ(failed->step, c.step) << c.what;
    EXPECT_EQ(failed->err, c.err) << c.what << ": " << std::strerror(failed->err);
    if (!c.temp.ends_with("XXXXXX")) {
      EXPECT_EQ(failed->path, c.temp) << c.what;
    }
    EXPECT_EQ(ReadFile(path), "old") << c.what;
    EXPECT_EQ(entriesIn(dir.path()), 2u) << c.what;  // the file and sub, nothing else
    EXPECT_EQ(ReadFile(dir / "sub/inside"), "x") << c.what;
  }
  // Keeping the mode of a file that cannot be examined fails before anything is made.
  const auto failed = ReplaceFile(dir / "file/below", {.temp = dir / "x.new", .keep_mode_and_owner = true}, "x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, OsFailure::kExamine);
  EXPECT_EQ(failed->err, ENOTDIR);
  EXPECT_FALSE(present(dir / "x.new"));
}

}  // namespace
}  // namespace velanx::platform::posix
