#include "core/access_log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace velanx::core {
namespace {

namespace asio = boost::asio;

// Keeps each Write apart, to see how the lines were grouped.
class WritesSink final : public platform::log::Sink {
 public:
  void Write(std::string_view record) override { writes.emplace_back(record); }
  std::vector<std::string> writes;
};

class AccessLogTest : public ::testing::Test {
 protected:
  AccessLogTest() { platform::log::Std().SetOutput(sink_); }
  ~AccessLogTest() override { platform::log::Std().SetOutput(std::make_shared<platform::log::FdSink>(2)); }

  std::shared_ptr<WritesSink> sink_ = std::make_shared<WritesSink>();
};

const std::regex kThreeLines(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 10\.0\.0\.1:5 a\.example GET /1\n)"
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 10\.0\.0\.2:6 b\.example POST /2\?x=y\n)"
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 10\.0\.0\.3:7 c\.example HEAD /3\n)");

TEST_F(AccessLogTest, LinesOfOnePassGoOutTogetherInOrderAndLaterOnesSeparately) {
  asio::io_context io;
  const auto ex = io.get_executor();
  asio::post(io, [&] {
    LogAccess(ex, "10.0.0.1:5", "a.example", "GET", "/1");
    LogAccess(ex, "10.0.0.2:6", "b.example", "POST", "/2?x=y");
    LogAccess(ex, "10.0.0.3:7", "c.example", "HEAD", "/3");
    // Nothing is written while the handler that logged is still running.
    EXPECT_TRUE(sink_->writes.empty());
  });
  io.run();
  ASSERT_EQ(sink_->writes.size(), 1u);
  EXPECT_TRUE(std::regex_match(sink_->writes[0], kThreeLines)) << sink_->writes[0];

  // A later pass starts a batch of its own.
  io.restart();
  asio::post(io, [&] { LogAccess(ex, "[::1]:9", "d.example", "GET", "/4"); });
  io.run();
  ASSERT_EQ(sink_->writes.size(), 2u);
  EXPECT_TRUE(sink_->writes[1].ends_with(" [::1]:9 d.example GET /4\n")) << sink_->writes[1];
}

TEST_F(AccessLogTest, LinesAreWrittenEvenWhenTheLoopGoesAwayFirst) {
  {
    asio::io_context io;
    const auto ex = io.get_executor();
    LogAccess(ex, "10.0.0.1:5", "a.example", "GET", "/1");
    LogAccess(ex, "10.0.0.2:6", "b.example", "POST", "/2?x=y");
    LogAccess(ex, "10.0.0.3:7", "c.example", "HEAD", "/3");
    EXPECT_TRUE(sink_->writes.empty());
  }  // never run
  ASSERT_EQ(sink_->writes.size(), 1u);
  EXPECT_TRUE(std::regex_match(sink_->writes[0], kThreeLines)) << sink_->writes[0];

  // The next line on this thread starts afresh.
  asio::io_context io;
  LogAccess(io.get_executor(), "10.0.0.4:8", "e.example", "GET", "/5");
  io.run();
  ASSERT_EQ(sink_->writes.size(), 2u);
  EXPECT_TRUE(sink_->writes[1].ends_with(" 10.0.0.4:8 e.example GET /5\n")) << sink_->writes[1];
}

}  // namespace
}  // namespace velanx::core
