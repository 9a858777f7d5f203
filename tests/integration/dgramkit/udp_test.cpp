#include "dgramkit/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace velanx::dgramkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes that are not text, NULs included, so nothing stops at a terminator.
std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
  return bytes;
}

Socket udpSocket(const char* ip, int port) {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Socket();
  return socket;
}

bool connectTo(const Socket& socket, const char* ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool portIsFree(int port) { return udpSocket("127.0.0.1", port).valid(); }

int freePort() { return Listen(0).LocalPort(); }

// One datagram from fd within the time, with its sender's address if asked.
std::optional<std::string> awaitDatagram(int fd, std::chrono::milliseconds within, std::string* sender = nullptr) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
  char buffer[65536];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  if (sender != nullptr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    *sender = text;
  }
  return std::string(buffer, static_cast<size_t>(n));
}

// Raises the stop flag and sends empty datagrams until the serve loop has returned: the loop
// looks at the flag only after its next datagram. For scope exits on failed assertions too.
class StopOnExit {
 public:
  StopOnExit(std::atomic<bool>& stop, const int& port, std::future<void>& done)
      : stop_(stop), port_(port), done_(done) {}
  ~StopOnExit() {
    stop_ = true;
    while (done_.valid() && done_.wait_for(0s) != std::future_status::ready) SendUDP(port_, "", {}, 20ms);
  }

 private:
  std::atomic<bool>& stop_;
  const int& port_;
  std::future<void>& done_;
};

// The state of the test servers: what the handler saw, and whether two calls ever overlapped.
struct Recorder {
  std::function<std::string(std::string_view)> reply;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<std::string> requests;

  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

std::string recordAndReply(Recorder& recorder, std::string_view request) {
  if (recorder.active.fetch_add(1) != 0) recorder.overlapped = true;
  {
    std::lock_guard lock(recorder.mutex);
    recorder.requests.emplace_back(request);
  }
  std::string reply = recorder.reply(request);
  recorder.active.fetch_sub(1);
  return reply;
}

// A server on an ephemeral loopback port, serving on its own thread until the test ends.
class ServerTest : public ::testing::Test {
 protected:
  void Start(std::function<std::string(std::string_view)> reply) {
    recorder_.reply = std::move(reply);
    Socket socket = Listen(0);
    port_ = socket.LocalPort();
    ASSERT_GT(port_, 0);
    done_ = std::async(std::launch::async, [this, socket = std::move(socket)]() mutable {
      Serve(std::move(socket), recorder_, recordAndReply, &stop_);
    });
  }

  Recorder recorder_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::future<void> done_;
  StopOnExit stopOnExit_{stop_, port_, done_};
};

TEST_F(ServerTest, HandlerGetsAtMostTheFirst1024BytesOfARequest) {
  Start([](std::string_view request) { return "n=" + std::to_string(request.size()); });
  for (const size_t size : {0u, 1u, 1023u, 1024u, 1025u, 1500u}) {
    SCOPED_TRACE(size);
    const std::string request = pattern(size);
    const size_t seen = std::min<size_t>(size, 1024);
    const UDPReply got = SendUDP(port_, request, {}, 2s);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.reply, "n=" + std::to_string(seen));
    const auto requests = recorder_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), request.substr(0, seen));
  }
}

TEST_F(ServerTest, ReplyIsCutToTheClientsBuffer) {
  // The request asks for a reply of that many bytes.
  Start([](std::string_view request) { return pattern(request.empty() ? 0 : std::stoul(std::string(request))); });
  struct Case {
    size_t replySize;
    size_t bufferSize;  // 0: no buffer of the caller's
    size_t expected;
  };
  for (const Case c : {Case{0, 0, 0}, Case{0, 16, 0}, Case{10, 0, 10}, Case{1024, 0, 1024}, Case{1500, 0, 1024},
                       Case{1500, 100, 100}, Case{50, 100, 50}, Case{4000, 3000, 3000}}) {
    SCOPED_TRACE(::testing::Message() << c.replySize << " into " << c.bufferSize);
    std::string buffer(c.bufferSize, '?');
    const UDPReply got = SendUDP(port_, std::to_string(c.replySize), buffer, 2s);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.reply, pattern(c.replySize).substr(0, c.expected));
    if (c.bufferSize > 0) {
      EXPECT_EQ(buffer.substr(0, c.expected), got.reply);
    }
  }
}

TEST_F(ServerTest, MessageHelpersCarryTextBothWays) {
  Start([](std::string_view request) { return "re:" + std::string(request); });
  EXPECT_EQ(SendUDPMessageString(port_, "list").reply, "re:list");
  EXPECT_TRUE(SendUDPMessageString(port_, "").ok);
  const UDPReply got = SendUDPMessage(port_, std::string("a\0b", 3));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.reply, std::string("re:a\0b", 6));
}

TEST_F(ServerTest, ServesOneDatagramAtATimeInArrivalOrder) {
  Start([](std::string_view request) {
    std::this_thread::sleep_for(1ms);  // widen the window in which a second call could overlap
    return "re:" + std::string(request);
  });

  // Queued back to back from one socket, answered in the same order.
  Socket client = udpSocket("127.0.0.1", 0);
  ASSERT_TRUE(connectTo(client, "127.0.0.1", port_));
  constexpr int kQueued = 20;
  for (int i = 0; i < kQueued; ++i) {
    const std::string message = std::to_string(i);
    ASSERT_EQ(::send(client.fd(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
  }
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(awaitDatagram(client.fd(), 2000ms), "re:" + std::to_string(i));

  // Several senders at once: each gets its own reply, and handler calls never overlap.
  std::vector<std::thread> senders;
  std::atomic<int> good{0};
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 10; ++i) {
        const std::string message = std::to_string(s) + "/" + std::to_string(i);
        const UDPReply got = SendUDP(port_, message, {}, 2s);
        if (got.ok && got.reply == "re:" + message) ++good;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(good, 40);
  EXPECT_FALSE(recorder_.overlapped);
  const auto requests = recorder_.Requests();
  ASSERT_EQ(requests.size(), kQueued + 40u);
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(requests[i], std::to_string(i));
}

TEST(SendUDPTest, NothingListeningFailsWithoutWaitingForTheTimeout) {
  const int port = freePort();
  const auto start = Clock::now();
  const UDPReply got = SendUDP(port, "hello", {}, 5s);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.reply, "");
  EXPECT_LT(Clock::now() - start, 2500ms);  // the refusal ends the wait, not the time-out
}

TEST(SendUDPTest, SilentServerFailsAfterTheTimeout) {
  Socket silent = Listen(0);  // bound, never answers
  const int port = silent.LocalPort();
  struct Case {
    const char* name;
    std::function<UDPReply()> send;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"zero", [&] { return SendUDP(port, "m", {}, 0s); }, 100ms},
      {"negative", [&] { return SendUDP(port, "m", {}, -3s); }, 100ms},
      {"given", [&] { return SendUDP(port, "m", {}, 300ms); }, 300ms},
      {"message", [&] { return SendUDPMessage(port, "m"); }, 100ms},
      {"text", [&] { return SendUDPMessageString(port, "m"); }, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const UDPReply got = c.send();
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.reply, "");
    EXPECT_GE(waited, c.wait);
    EXPECT_LT(waited, c.wait + 2s);
    EXPECT_EQ(awaitDatagram(silent.fd(), 0ms), "m");  // it was sent, just never answered
  }
}

TEST(StartUDPServerTest, StopFlagEndsServingAfterTheNextDatagramAndClosesTheSocket) {
  const int port = freePort();
  std::atomic<bool> stop{false};
  int calls = 0;
  std::future<void> done = std::async(std::launch::async, [&] {
    StartUDPServer(
        calls, port, [](int& n, std::string_view) { return std::to_string(++n); }, &stop);
  });
  const StopOnExit stopOnExit(stop, port, done);
  // Refused at once until the server thread has bound the port.
  UDPReply first;
  for (const auto until = Clock::now() + 10s; !first.ok && Clock::now() < until;) {
    first = SendUDP(port, "a", {}, 100ms);
    if (!first.ok) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.reply, "1");

  // Let the loop get back into its read, then raise the flag: that read still serves one more.
  std::this_thread::sleep_for(100ms);
  stop = true;
  const UDPReply last = SendUDP(port, "b", {}, 2s);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.reply, "2");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(portIsFree(port));
  EXPECT_FALSE(SendUDP(port, "c", {}, 100ms).ok);
  EXPECT_EQ(calls, 2);
}

TEST(ListenTest, PortThatCannotBeBoundEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this process's port number
  Socket first = Listen(0);
  const int firstPort = first.LocalPort();
  const std::string port = std::to_string(firstPort);
  const std::string inUse = std::system_category().message(EADDRINUSE);
  // Exactly one line, naming the address and the reason.
  EXPECT_EXIT(Listen(firstPort), ::testing::ExitedWithCode(2),
              "^[^\n]*127\\.0\\.0\\.1:" + port + "[^\n]*" + inUse + "[^\n]*\n$");
  EXPECT_EXIT(Listen(70000), ::testing::ExitedWithCode(2), "^[^\n]*127\\.0\\.0\\.1:70000[^\n]*\n$");

  // The holder of the port goes on serving.
  std::atomic<bool> stop{false};
  int state = 0;
  std::future<void> done = std::async(std::launch::async, [&] {
    Serve(
        std::move(first), state, [](int&, std::string_view) { return std::string("still here"); }, &stop);
  });
  const StopOnExit stopOnExit(stop, firstPort, done);
  EXPECT_EQ(SendUDP(firstPort, "x", {}, 2s).reply, "still here");
}

// Runs in a private network namespace where 192.0.2.1 is a local, non-loopback address: the test
// binary starts itself there again with this variable set.
constexpr char kInNamespace[] = "VELANX_DGRAMKIT_TEST_IN_NETNS";

TEST_F(ServerTest, DatagramsFromOutsideLoopbackNeverReachTheHandler) {
  if (std::getenv(kInNamespace) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string script =
        "set -e\n"
        "ip link set lo up\n"
        // A dummy device where the kernel has one, else one end of a veth pair.
        "ip link add d0 type dummy 2>/dev/null || { ip link add d0 type veth peer name d1; ip link set d1 up; }\n"
        "ip addr add 192.0.2.1/24 dev d0\n"
        "ip link set d0 up\n"
        "export " +
        std::string(kInNamespace) + "=1\nexec '" + self + "' --gtest_filter=" + filter + "\n";
    const auto result = velanx::testing::Run({"unshare", "--net", "bash", "-c", script}, 60s);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out << result.err;
    return;
  }

  // The namespace really delivers 192.0.2.1 -> 127.0.0.1, so a silence below is the server's doing.
  {
    Socket probe = udpSocket("127.0.0.1", 0);
    Socket from = udpSocket("192.0.2.1", 0);
    ASSERT_TRUE(probe.valid() && from.valid());
    ASSERT_TRUE(connectTo(from, "127.0.0.1", probe.LocalPort()));
    ASSERT_EQ(::send(from.fd(), "p", 1, 0), 1);
    std::string sender;
    ASSERT_EQ(awaitDatagram(probe.fd(), 2000ms, &sender), "p");
    ASSERT_EQ(sender, "192.0.2.1");
  }

  Start([](std::string_view request) { return "re:" + std::string(request); });
  Socket foreign = udpSocket("192.0.2.1", 0);
  ASSERT_TRUE(connectTo(foreign, "127.0.0.1", port_));
  ASSERT_EQ(::send(foreign.fd(), "foreign", 7, 0), 7);
  // The server is bound to 127.0.0.1 only: the same port on the other address has nobody, even
  // for a loopback sender.
  Socket elsewhere = udpSocket("127.0.0.1", 0);
  ASSERT_TRUE(connectTo(elsewhere, "192.0.2.1", port_));
  ASSERT_EQ(::send(elsewhere.fd(), "elsewhere", 9, 0), 9);

  // Sent after the foreign datagram, so answered only after that one was read and dropped.
  const UDPReply local = SendUDP(port_, "local", {}, 2s);
  EXPECT_TRUE(local.ok);
  EXPECT_EQ(local.reply, "re:local");
  EXPECT_FALSE(awaitDatagram(foreign.fd(), 300ms).has_value());
  EXPECT_FALSE(awaitDatagram(elsewhere.fd(), 0ms).has_value());
  EXPECT_EQ(recorder_.Requests(), std::vector<std::string>{"local"});
}

}  // namespace
}  // namespace velanx::dgramkit
