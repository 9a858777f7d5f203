#include "core/control_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/logger.h"
#include "testing/temp_dir.h"

namespace velanx::core {
namespace {

using velanx::testing::ReadFile;
using velanx::testing::TempDir;

class Capture final : public platform::log::Sink {
 public:
  void Write(std::string_view record) override { text += record.substr(20); }
  std::string text;
};

class ControlHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::Std().SetOutput(log_);
    server_ = NewCoreServerWithConfigLoaded(dir_.path());
    log_->text.clear();
    SetExitTask([this] { ++exits_; });
  }
  void TearDown() override {
    platform::log::Std().SetOutput(std::make_shared<platform::log::FdSink>(2));
    SetExitTask(nullptr);
  }
  std::string Mappings() const { return ReadFile(dir_ / "data/forward_targets.txt"); }

  TempDir dir_;
  std::shared_ptr<Capture> log_ = std::make_shared<Capture>();
  std::unique_ptr<CoreServer> server_;
  int exits_ = 0;
};

TEST(SplitCommandTest, SplitsOnceAtTheFirstSpaceOnly) {
  struct Case {
    std::string_view message, word, remainder;
  } cases[] = {
      {"add a.example 80", "add", "a.example 80"},
      {"add  a.example 80", "add", " a.example 80"},
      {"list", "list", ""},
      {"list\n", "list\n", ""},
      {"check\tx", "check\tx", ""},
      {" check", "", "check"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto split = splitCommand(c.message);
    EXPECT_EQ(split.word, c.word) << c.message;
    EXPECT_EQ(split.remainder, c.remainder) << c.message;
  }
}

TEST_F(ControlHandlerTest, RepliesOfTheMessageSet) {
  struct Case {
    std::string message, reply;
  } cases[] = {
      {"check", "kcehc"},
      {"check and more", "kcehc"},
      {"version", "0.2.0"},
      {"version x", "0.2.0"},
      {"Check", ""},
      {"LIST", ""},
      {"list\n", ""},
      {"check\n", ""},
      {"", ""},
      {"nonsense words", ""},
      {std::string("chec\0k", 6), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(udpHandler(*server_, c.message), c.reply) << c.message;
  EXPECT_EQ(exits_, 0);
}

TEST_F(ControlHandlerTest, AddListRemoveChangeTableAndFileWithEmptyReplies) {
  EXPECT_EQ(udpHandler(*server_, "list"), "");
  EXPECT_EQ(udpHandler(*server_, "add a.example 8080"), "");
  EXPECT_EQ(udpHandler(*server_, "add  b.example 81"), "");  // two spaces: the scan skips them
  EXPECT_EQ(udpHandler(*server_, "list"), "a.example 8080\nb.example 81");
  EXPECT_EQ(Mappings(), "a.example 8080\nb.example 81");
  EXPECT_EQ(udpHandler(*server_, "remove a.example"), "");
  EXPECT_EQ(udpHandler(*server_, "list ignored"), "b.example 81");
  EXPECT_EQ(Mappings(), "b.example 81");
}

TEST_F(ControlHandlerTest, AddWithoutTargetLogsEofAndWritesNothing) {
  for (const char* msg : {"add", "add ", "add    "}) {
    log_->text.clear();
    EXPECT_EQ(udpHandler(*server_, msg), "");
    EXPECT_EQ(log_->text, std::string("New UDP message: ") + msg + "\nInvalid target: EOF\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/forward_targets.txt"));
}

TEST_F(ControlHandlerTest, RemoveWithoutRemainderStillRewritesTheFile) {
  udpHandler(*server_, "add a.example 1");
  log_->text.clear();
  EXPECT_EQ(udpHandler(*server_, "remove"), "");
  EXPECT_EQ(Mappings(), "a.example 1");
  EXPECT_NE(log_->text.find("Updating config file"), std::string::npos);
}

TEST_F(ControlHandlerTest, LogsTheRawMessageBytes) {
  udpHandler(*server_, "");
  udpHandler(*server_, "two\nlines \xff");
  EXPECT_EQ(log_->text, "New UDP message: \nNew UDP message: two\nlines \xff\n");
}

TEST_F(ControlHandlerTest, ShutdownLogsAndStartsTheExitTaskWithAnEmptyReply) {
  EXPECT_EQ(udpHandler(*server_, "shutdown now"), "");
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(log_->text, "New UDP message: shutdown now\nRecieved shutdown command!\n");
}

}  // namespace
}  // namespace velanx::core
