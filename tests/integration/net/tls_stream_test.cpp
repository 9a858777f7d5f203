#include "platform/net/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velanx::platform::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A server TlsStream and a client of Asio's own TLS stream, connected over loopback, both on
// one io_context that the test runs.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::TestPki pki = testing::MakeTestPki(dir_, {"localhost"});
    serverCtx_.use_certificate_chain(asio::buffer(pki.ecdsa_pem));
    serverCtx_.use_private_key(asio::buffer(pki.ecdsa_pem), ssl::context::pem);
    clientCtx_.load_verify_file(pki.ca_file);
    clientCtx_.set_verify_mode(ssl::verify_peer);

    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Small socket buffers, so that a large write has to wait for the reader.
    client_.next_layer().open(tcp::v4());
    client_.next_layer().set_option(asio::socket_base::receive_buffer_size(32 * 1024));
    client_.next_layer().connect(acceptor.local_endpoint());
    server_.emplace(acceptor.accept(), serverCtx_);
    server_->next_layer().set_option(asio::socket_base::send_buffer_size(32 * 1024));
    SSL_set_tlsext_host_name(client_.native_handle(), "localhost");
    error_code serverEc, clientEc;
    asio::co_spawn(io_, serverHandshake(&*server_, &serverEc), asio::detached);
    asio::co_spawn(io_, clientHandshake(&client_, &clientEc), asio::detached);
    io_.run_for(std::chrono::seconds(20));
    io_.restart();
    ASSERT_FALSE(serverEc) << serverEc.message();
    ASSERT_FALSE(clientEc) << clientEc.message();
  }

  static asio::awaitable<void> serverHandshake(TlsStream* s, error_code* out) {
    auto [ec] = co_await s->async_handshake(TlsStream::server, kTuple);
    *out = ec;
  }
  static asio::awaitable<void> clientHandshake(ssl::stream<tcp::socket>* s, error_code* out) {
    auto [ec] = co_await s->async_handshake(ssl::stream_base::client, kTuple);
    *out = ec;
  }

  testing::TempDir dir_;
  asio::io_context io_;
  ssl::context serverCtx_{ssl::context::tls_server};
  ssl::context clientCtx_{ssl::context::tls_client};
  ssl::stream<tcp::socket> client_{io_, clientCtx_};
  std::optional<TlsStream> server_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return s;
}

struct Transfer {
  error_code write_ec, read_ec;
  std::string received;  // by the client
  std::string ping;      // by the server, while its write was in flight
};

asio::awaitable<void> serverWrites(TlsStream* s, const std::string* data, Transfer* t) {
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(*data), kTuple);
  t->write_ec = ec;
}
asio::awaitable<void> serverReadsPing(TlsStream* s, Transfer* t) {
  char buf[16];
  auto [ec, n] = co_await asio::async_read(*s, asio::buffer(buf, 4), kTuple);
  t->read_ec = ec;
  t->ping.assign(buf, n);
}
// Reads slowly, so that the server's socket fills up and its writes have to wait.
asio::awaitable<void> clientReadsSlowly(ssl::stream<tcp::socket>* c, size_t total, Transfer* t) {
  co_await asio::async_write(*c, asio::buffer("ping", 4), kTuple);
  asio::steady_timer pause(c->get_executor());
  char buf[4096];
  size_t sincePause = 0;
  while (t->received.size() < total) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    t->received.append(buf, n);
    sincePause += n;
    if (sincePause >= 512 * 1024) {
      sincePause = 0;
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(kTuple);
    }
  }
}

TEST_F(TlsStreamTest, LargeWriteToASlowReaderArrivesWholeWhileAReadIsInFlight) {
  const std::string data = Pattern(6 * 1024 * 1024 + 123);
  Transfer t;
  asio::co_spawn(io_, serverReadsPing(&*server_, &t), asio::detached);
  asio::co_spawn(io_, serverWrites(&*server_, &data, &t), asio::detached);
  asio::co_spawn(io_, clientReadsSlowly(&client_, data.size(), &t), asio::detached);
  io_.run();
  EXPECT_FALSE(t.write_ec) << t.write_ec.message();
  EXPECT_FALSE(t.read_ec) << t.read_ec.message();
  EXPECT_EQ(t.ping, "ping");
  ASSERT_EQ(t.received.size(), data.size());
  EXPECT_TRUE(t.received == data);
}

asio::awaitable<void> readUntilEnd(TlsStream* s, std::string* got, error_code* end) {
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
    got->append(buf, n);
    if (ec) {
      *end = ec;
      error_code ignored;
      s->next_layer().close(ignored);  // the client's shutdown waits for our close_notify otherwise
      co_return;
    }
  }
}
asio::awaitable<void> clientSendsThenEnds(ssl::stream<tcp::socket>* c, bool cleanly) {
  co_await asio::async_write(*c, asio::buffer("last words", 10), kTuple);
  if (cleanly) {
    co_await c->async_shutdown(kTuple);
  } else {
    // A FIN without close_notify (closing with the server's session tickets unread would send a
    // reset instead).
    error_code ignored;
    c->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// The server reads what came before the end, then the end as boost::asio::ssl::stream names it.
class TlsStreamEndTest : public TlsStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsStreamEndTest, ClientEndIsEofWithCloseNotifyAndTruncatedWithout) {
  const bool cleanly = GetParam();
  std::string got;
  error_code end;
  asio::co_spawn(io_, readUntilEnd(&*server_, &got, &end), asio::detached);
  asio::co_spawn(io_, clientSendsThenEnds(&client_, cleanly), asio::detached);
  io_.run();
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(end, cleanly ? error_code(asio::error::eof) : error_code(ssl::error::stream_truncated)) << end.message();
}
INSTANTIATE_TEST_SUITE_P(CleanAndCut, TlsStreamEndTest, ::testing::Bool());

// Reads until `want` bytes are here, in small reads, so that most of them start with nothing to
// read and wait.
asio::awaitable<void> serverReadsAll(TlsStream* s, size_t want, std::string* got, error_code* out) {
  char buf[1000];
  while (got->size() < want) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
    got->append(buf, n);
    if (ec) {
      *out = ec;
      co_return;
    }
  }
}
asio::awaitable<void> clientWritesInBursts(ssl::stream<tcp::socket>* c, const std::string* data) {
  asio::steady_timer pause(c->get_executor());
  // Bursts of one byte, of less than a record and of several records, each after a pause in
  // which the server waits for the socket.
  const size_t bursts[] = {1, 300, 511, 512, 513, 5000, 16384, 40000};
  size_t at = 0;
  for (size_t i = 0; at < data->size(); ++i) {
    const size_t n = std::min(bursts[i % std::size(bursts)], data->size() - at);
    co_await asio::async_write(*c, asio::buffer(data->data() + at, n), kTuple);
    at += n;
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(kTuple);
  }
}

TEST_F(TlsStreamTest, BytesArriveInOrderWhateverTheRecordsSizeAfterAWait) {
  const std::string data = Pattern(3 * (1 + 300 + 511 + 512 + 513 + 5000 + 16384 + 40000));
  std::string got;
  error_code ec;
  asio::co_spawn(io_, serverReadsAll(&*server_, data.size(), &got, &ec), asio::detached);
  asio::co_spawn(io_, clientWritesInBursts(&client_, &data), asio::detached);
  io_.run_for(std::chrono::seconds(20));  // a lost byte would leave the server waiting
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A read given up while it waited (as a deadline does) leaves the stream whole: the next read
// gets the bytes that came after.
asio::awaitable<void> serverGivesUpThenReadsAgain(TlsStream* s, bool* gaveUp, std::string* got, error_code* out) {
  using namespace asio::experimental::awaitable_operators;
  char buf[64];
  asio::steady_timer deadline(s->get_executor(), std::chrono::milliseconds(20));
  auto first = co_await (s->async_read_some(asio::buffer(buf), kTuple) || deadline.async_wait(kTuple));
  *gaveUp = first.index() == 1;
  auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
  got->assign(buf, n);
  *out = ec;
}
asio::awaitable<void> clientWritesLate(ssl::stream<tcp::socket>* c) {
  asio::steady_timer pause(c->get_executor(), std::chrono::milliseconds(80));
  co_await pause.async_wait(kTuple);
  co_await asio::async_write(*c, asio::buffer("late", 4), kTuple);
}

TEST_F(TlsStreamTest, AReadGivenUpWhileWaitingLeavesTheStreamWhole) {
  bool gaveUp = false;
  std::string got;
  error_code ec;
  asio::co_spawn(io_, serverGivesUpThenReadsAgain(&*server_, &gaveUp, &got, &ec), asio::detached);
  asio::co_spawn(io_, clientWritesLate(&client_), asio::detached);
  io_.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "late");
}

// A reset that comes while the server waits is the socket's error, as a read would have found it.
TEST_F(TlsStreamTest, AResetWhileWaitingIsTheSocketsError) {
  std::string got;
  error_code ec;
  asio::co_spawn(io_, serverReadsAll(&*server_, 1, &got, &ec), asio::detached);
  asio::steady_timer later(io_, std::chrono::milliseconds(20));
  later.async_wait([this](const error_code&) {
    client_.next_layer().set_option(asio::socket_base::linger(true, 0));
    client_.next_layer().close();
  });
  io_.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ec, error_code(asio::error::connection_reset)) << ec.message();
}

// Ending the stream while a read waits cancels the read, whose end must not touch the stream.
TEST_F(TlsStreamTest, EndingTheStreamWhileAReadWaitsCancelsTheRead) {
  std::string got;
  error_code ec;
  asio::co_spawn(io_, serverReadsAll(&*server_, 1, &got, &ec), asio::detached);
  asio::steady_timer later(io_, std::chrono::milliseconds(20));
  later.async_wait([this](const error_code&) { server_.reset(); });
  io_.run_for(std::chrono::seconds(20));
  EXPECT_EQ(ec, error_code(asio::error::operation_aborted)) << ec.message();
}

// After its socket was closed the stream must not reach the next socket that gets the same
// descriptor number: its reads and writes fail instead.
TEST_F(TlsStreamTest, AClosedStreamNeverTouchesTheSocketThatTakesItsDescriptorNumber) {
  const int old_fd = server_->next_layer().native_handle();
  server_->next_layer().close();
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket other_client(io_);
  other_client.connect(acceptor.local_endpoint());
  tcp::socket other_server = acceptor.accept();
  // The kernel hands out the lowest free number: one of the new sockets now has the old one.
  ASSERT_TRUE(other_client.native_handle() == old_fd || other_server.native_handle() == old_fd ||
              acceptor.native_handle() == old_fd);

  const TlsStream::Step wrote = server_->TryWrite("not for you", 11);
  EXPECT_TRUE(wrote.ec) << "wrote " << wrote.bytes;
  char buf[64];
  const TlsStream::Step read = server_->TryRead(buf, sizeof buf);
  EXPECT_TRUE(read.ec || read.want != TlsStream::Want::kDone);
  const TlsStream::Step shut = server_->TryShutdown();
  EXPECT_TRUE(shut.ec || shut.want != TlsStream::Want::kDone);
  // Nothing reached either end of the other connection.
  other_client.non_blocking(true);
  other_server.non_blocking(true);
  error_code ec1, ec2;
  EXPECT_EQ(other_client.receive(asio::buffer(buf), 0, ec1), 0u);
  EXPECT_EQ(ec1, error_code(asio::error::would_block)) << ec1.message();
  EXPECT_EQ(other_server.receive(asio::buffer(buf), 0, ec2), 0u);
  EXPECT_EQ(ec2, error_code(asio::error::would_block)) << ec2.message();
}

asio::awaitable<void> serverShutsDown(TlsStream* s, error_code* out) {
  auto [ec] = co_await s->async_shutdown(kTuple);
  *out = ec;
}
asio::awaitable<void> clientReadsToEndThenShutsDown(ssl::stream<tcp::socket>* c, error_code* out) {
  char buf[64];
  auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), kTuple);
  *out = ec;
  co_await c->async_shutdown(kTuple);  // answers the close_notify
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyAndWaitsForThePeers) {
  error_code serverEc, clientEc;
  asio::co_spawn(io_, serverShutsDown(&*server_, &serverEc), asio::detached);
  asio::co_spawn(io_, clientReadsToEndThenShutsDown(&client_, &clientEc), asio::detached);
  io_.run();
  EXPECT_EQ(clientEc, error_code(asio::error::eof)) << clientEc.message();
  EXPECT_FALSE(serverEc) << serverEc.message();
}

// Writes of every size, each tried at once first (what the socket takes now) and the rest left to
// the asynchronous write, as the HTTP layers do; then the close_notify.
asio::awaitable<void> serverWritesPiecesThenShutsDown(TlsStream* s, const std::string* data,
                                                      const std::vector<size_t>* sizes, error_code* out) {
  size_t at = 0;
  for (const size_t size : *sizes) {
    const asio::const_buffer piece(data->data() + at, size);
    error_code ec;
    const size_t now = s->WriteNow(piece, ec);
    if (!ec && now < size) std::tie(ec, std::ignore) = co_await asio::async_write(*s, piece + now, kTuple);
    if (ec) {
      *out = ec;
      co_return;
    }
    at += size;
  }
  auto [ec] = co_await s->async_shutdown(kTuple);
  *out = ec;
}
asio::awaitable<void> clientReadsSlowlyToEnd(ssl::stream<tcp::socket>* c, std::string* got, error_code* end) {
  asio::steady_timer pause(c->get_executor());
  char buf[8192];
  for (size_t reads = 0;; ++reads) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), kTuple);
    got->append(buf, n);
    if (ec) {
      *end = ec;
      break;
    }
    if (reads % 16 == 15) {  // the server's socket fills up meanwhile
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(kTuple);
    }
  }
  co_await c->async_shutdown(kTuple);
}

// The records of a large write leave in batches; a batch the socket takes only in part must
// still go out whole, in order, before the next write's records and before the close_notify.
TEST_F(TlsStreamTest, WritesOfEverySizeArriveInOrderBeforeTheCloseNotify) {
  const std::vector<size_t> sizes = {1,      16383, 16384,  16385, 5,       100000, 131072,
                                     131073, 7,     300000, 65536, 1000000, 2,      16384 * 9};
  size_t total = 0;
  for (const size_t n : sizes) total += n;
  const std::string data = Pattern(total);
  std::string got;
  error_code serverEc, clientEnd;
  asio::co_spawn(io_, serverWritesPiecesThenShutsDown(&*server_, &data, &sizes, &serverEc), asio::detached);
  asio::co_spawn(io_, clientReadsSlowlyToEnd(&client_, &got, &clientEnd), asio::detached);
  io_.run_for(std::chrono::seconds(60));  // a lost record would leave the client waiting
  EXPECT_FALSE(serverEc) << serverEc.message();
  EXPECT_EQ(clientEnd, error_code(asio::error::eof)) << clientEnd.message();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace velanx::platform::net
