// Certificate managers of two nodes sharing one real etcd: one order per name and kind across the
// nodes, one account, locks of dead nodes taken over, validations answered by either node, and no
// order at all while etcd cannot be reached. Handshakes come from openssl s_client.
#include "platform/acme/cluster_certs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/acme/cert_manager.h"
#include "platform/etcd/etcd_client.h"
#include "platform/net/tls_acceptor.h"
#include "testing/etcd_server.h"
#include "testing/pebble_ca.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::CertifiedKey;
using net::CertifiedKeyPtr;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class FakeClock {
 public:
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Runs one client call to its end on a context of its own.
template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> call, std::optional<T>* into) {
  into->emplace(co_await std::move(call));
}

template <class T>
T runSync(asio::awaitable<T> call) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, storeInto(std::move(call), &result), asio::detached);
  io.run();
  return std::move(*result);
}

std::shared_ptr<etcd::Client> makeClient(const std::string& endpoint) {
  etcd::ClientSettings s;
  s.endpoints = {endpoint};
  s.request_timeout = 2s;
  Result<std::shared_ptr<etcd::Client>> made = etcd::Client::Make(s);
  EXPECT_TRUE(made.ok()) << made.error().Message();
  return made.ok() ? made.value() : nullptr;
}

std::optional<etcd::KeyValue> etcdGet(etcd::Client& client, const std::string& key) {
  Result<etcd::RangeResult> got = runSync(client.Range(key));
  EXPECT_TRUE(got.ok()) << got.error().Message();
  if (!got.ok() || got.value().kvs.empty()) return std::nullopt;
  return got.value().kvs.front();
}

// The leaf the server sent, in PEM form, from s_client's output.
std::string servedLeaf(const std::string& out) {
  const size_t begin = out.find("-----BEGIN CERTIFICATE-----");
  const size_t end = out.find("-----END CERTIFICATE-----", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return out.substr(begin, end - begin);
}

std::string leafOf(const std::string& pem) { return servedLeaf(pem); }

int count(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

asio::awaitable<void> writeProtocolAndClose(net::TlsConnection conn) {
  const std::string line = "alpn=" + conn.alpn + "\n";
  co_await asio::async_write(conn.stream, asio::buffer(line), kUseTuple);
  co_await conn.stream.async_shutdown(kUseTuple);
}

void onHandshake(net::TlsConnection conn) {
  const auto executor = conn.stream.get_executor();
  asio::co_spawn(executor, writeProtocolAndClose(std::move(conn)), asio::detached);
}

asio::awaitable<void> acceptLoop(tcp::acceptor* listener, net::TlsAcceptor* tls) {
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(kUseTuple);
    if (ec) co_return;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    tls->Accept(std::move(socket), remote, onHandshake);
  }
}

// One node: its own cache directory, etcd client, certificate manager and TLS port. The port is
// bound at once (the CA may have to be told it), the manager made by Start.
class Node {
 public:
  explicit Node(const std::string& endpoint, ClusterCertSettings cluster = {}) : cluster_(std::move(cluster)) {
    cluster_.client = makeClient(endpoint);
    cluster_.cache_dir = cache_.path();
  }
  ~Node() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start(CertManagerSettings s) {
    s.cache_dir = cache_.path();
    s.logger = logger_;
    s.store = std::make_shared<ClusterCertStore>(cluster_);
    s.coordinator = std::make_shared<ClusterIssuance>(cluster_);
    manager_ = std::make_unique<CertManager>(std::move(s));
    tls_ = std::make_unique<net::TlsAcceptor>(*manager_, logger_, net::TlsAcceptorSettings{manager_->Alpn()});
    asio::co_spawn(io_, acceptLoop(&listener_, tls_.get()), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  uint16_t Port() const { return listener_.local_endpoint().port(); }

  std::string SClient(const std::string& name, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"openssl",     "s_client", "-connect", "127.0.0.1:" + std::to_string(Port()),
                                     "-servername", name,       "-ign_eof"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing::ProcessResult r = testing::Run(argv, 60s);
    return r.out + r.err;
  }

  std::string Log() { return sink_->Text(); }
  std::string Cached(const std::string& entry) const { return testing::ReadFile(cache_ / entry); }
  void WriteCached(const std::string& entry, const std::string& data) const {
    testing::WriteFile(cache_ / entry, data);
  }
  CertManager& Manager() { return *manager_; }
  etcd::Client& Etcd() { return *cluster_.client; }
  const std::string& Name() const { return cluster_.node; }

 private:
  testing::TempDir cache_;
  ClusterCertSettings cluster_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::Logger logger_{sink_};
  asio::io_context io_;
  std::unique_ptr<CertManager> manager_;
  std::unique_ptr<net::TlsAcceptor> tls_;
  tcp::acceptor listener_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

// The CA stand-in: counts orders, takes `takes` for each, hands out the node's own test
// certificate of the kind asked for (each node has its own, so a test can tell whose is served).
struct Issuer {
  std::atomic<int> orders{0};
  std::chrono::milliseconds takes{1000};
};

asio::awaitable<ObtainResult> slowObtain(Issuer* issuer, CertifiedKeyPtr cert) {
  issuer->orders.fetch_add(1);
  asio::steady_timer timer(co_await asio::this_coro::executor, issuer->takes);
  co_await timer.async_wait(kUseTuple);
  co_return ObtainResult(cert);
}

const std::vector<std::string> kRsaOnly = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs",
                                           "RSA+SHA256"};

class ClusterCertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pkiDirA_ = new testing::TempDir();
    pkiDirB_ = new testing::TempDir();
    pkiA_ = new testing::TestPki(testing::MakeTestPki(*pkiDirA_, {"shop.test", "blog.test"}));
    pkiB_ = new testing::TestPki(testing::MakeTestPki(*pkiDirB_, {"shop.test", "blog.test"}));
  }
  static void TearDownTestSuite() {
    delete pkiA_;
    delete pkiB_;
    delete pkiDirA_;
    delete pkiDirB_;
  }
  void SetUp() override {
    const Status started = etcd_.Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
  }

  // The nodes' managers order through the issuer with their own PKI's certificates.
  void StartWithIssuer(Node& node, const testing::TestPki& pki, CertManagerSettings s = {}) {
    s.clock = [this] { return clock_.Now(); };
    auto ecdsa = CertifiedKey::FromPEM(pki.ecdsa_pem);
    auto rsa = CertifiedKey::FromPEM(pki.rsa_pem);
    ASSERT_TRUE(ecdsa.ok() && rsa.ok());
    s.obtain = [this, e = ecdsa.value(), r = rsa.value()](const std::string&, KeyKind kind, Deadline) {
      return slowObtain(&issuer_, kind == KeyKind::kECDSA ? e : r);
    };
    node.Start(std::move(s));
  }

  static testing::TempDir* pkiDirA_;
  static testing::TempDir* pkiDirB_;
  static testing::TestPki* pkiA_;
  static testing::TestPki* pkiB_;
  testing::EtcdServer etcd_;
  FakeClock clock_;
  Issuer issuer_;
};
testing::TempDir* ClusterCertsTest::pkiDirA_ = nullptr;
testing::TempDir* ClusterCertsTest::pkiDirB_ = nullptr;
testing::TestPki* ClusterCertsTest::pkiA_ = nullptr;
testing::TestPki* ClusterCertsTest::pkiB_ = nullptr;

// Both kinds on both nodes at once: one order per kind, and both nodes serve its result. The order
// takes longer than the lock's TTL, so only a lock that is kept alive keeps the other node waiting.
TEST_F(ClusterCertsTest, ConcurrentFirstHandshakesOnTwoNodesMakeOneOrderPerKind) {
  issuer_.takes = 3500ms;
  ClusterCertSettings shortLocks;
  shortLocks.lock_ttl = 2s;
  shortLocks.keep_alive = 1s;
  Node a(etcd_.Endpoint(), shortLocks), b(etcd_.Endpoint(), shortLocks);
  StartWithIssuer(a, *pkiA_);
  StartWithIssuer(b, *pkiB_);

  struct Client {
    Node* node;
    std::vector<std::string> args;
    std::future<std::string> out;
  };
  std::vector<Client> clients;
  for (Node* node : {&a, &b}) {
    clients.push_back({node, {}, {}});
    clients.push_back({node, kRsaOnly, {}});
  }
  for (Client& c : clients) {
    c.out = std::async(std::launch::async, [&c] { return c.node->SClient("shop.test", c.args); });
  }
  std::vector<std::string> leaves;
  for (Client& c : clients) {
    const std::string out = c.out.get();
    EXPECT_NE(out.find("alpn="), std::string::npos) << out;
    leaves.push_back(servedLeaf(out));
  }
  EXPECT_EQ(issuer_.orders.load(), 2);
  // ECDSA on a and on b, RSA on a and on b.
  EXPECT_EQ(leaves[0], leaves[2]);
  EXPECT_EQ(leaves[1], leaves[3]);
  EXPECT_NE(leaves[0], leaves[1]);
  for (const std::string& leaf : leaves) {
    EXPECT_TRUE(leaf == leafOf(pkiA_->ecdsa_pem) || leaf == leafOf(pkiB_->ecdsa_pem) ||
                leaf == leafOf(pkiA_->rsa_pem) || leaf == leafOf(pkiB_->rsa_pem));
  }

  for (KeyKind kind : {KeyKind::kECDSA, KeyKind::kRSA}) {
    const std::string entry = CertCacheKey("shop.test", kind);
    const std::optional<etcd::KeyValue> shared = etcdGet(a.Etcd(), "/velanx/certs/" + entry);
    ASSERT_TRUE(shared.has_value()) << entry;
    EXPECT_EQ(a.Cached(entry), shared->value);
    EXPECT_EQ(b.Cached(entry), shared->value);
    // Released, not left to its lease.
    EXPECT_FALSE(etcdGet(a.Etcd(), "/velanx/locks/" + entry).has_value());
  }
  // Each kind: one node's "obtained" line, the other's "took" line.
  const std::string logs = a.Log() + b.Log();
  for (const char* kind : {"ecdsa", "rsa"}) {
    const std::string k(kind);
    EXPECT_EQ(count(logs, "acme: obtained the " + k + " certificate for shop\\.test in "), 1) << logs;
    EXPECT_EQ(count(logs, "acme: took the " + k + " certificate for shop\\.test from the cluster; it expires 20"), 1)
        << logs;
  }
}

// A node that cannot be asked about its held lock any more (its lease is not kept alive) holds it
// for the lease's TTL only; the waiting node then orders under its own lock.
TEST_F(ClusterCertsTest, ALockOfADeadNodeIsTakenOverAfterItsTTL) {
  Node b(etcd_.Endpoint());
  const std::string entry = CertCacheKey("shop.test", KeyKind::kECDSA);
  const Result<int64_t> dead = runSync(b.Etcd().LeaseGrant(2s));
  ASSERT_TRUE(dead.ok()) << dead.error().Message();
  etcd::Compare free;
  free.key = "/velanx/locks/" + entry;
  free.target = etcd::Compare::Target::kCreateRevision;
  etcd::TxnOp take;
  take.key = free.key;
  take.value = "a node that died";
  take.lease = dead.value();
  const Result<etcd::TxnResult> taken = runSync(b.Etcd().Txn({free}, {take}, {}));
  ASSERT_TRUE(taken.ok() && taken.value().succeeded);

  // What the lock looked like while b ordered.
  struct Seen {
    std::mutex mu;
    std::optional<etcd::KeyValue> lock;
    int orders = 0;
  } seen;
  auto cert = CertifiedKey::FromPEM(pkiB_->ecdsa_pem);
  ASSERT_TRUE(cert.ok());
  CertManagerSettings s;
  etcd::Client* client = &b.Etcd();
  s.obtain = [&seen, client, key = free.key, c = cert.value()](const std::string&, KeyKind,
                                                               Deadline) -> asio::awaitable<ObtainResult> {
    Result<etcd::RangeResult> lock = co_await client->Range(key);
    std::lock_guard guard(seen.mu);
    ++seen.orders;
    if (lock.ok() && !lock.value().kvs.empty()) seen.lock = lock.value().kvs.front();
    co_return ObtainResult(c);
  };
  b.Start(std::move(s));

  const std::string out = b.SClient("shop.test");
  EXPECT_NE(out.find("alpn="), std::string::npos) << out;
  EXPECT_EQ(servedLeaf(out), leafOf(pkiB_->ecdsa_pem));
  std::lock_guard guard(seen.mu);
  EXPECT_EQ(seen.orders, 1);
  ASSERT_TRUE(seen.lock.has_value());
  EXPECT_NE(seen.lock->lease, dead.value());
  EXPECT_NE(seen.lock->value, "a node that died");
  EXPECT_NE(seen.lock->lease, 0);
}

// A validation certificate registered on a is what b answers an acme-tls/1 handshake with, while
// it is registered; the published entry has a lease.
TEST_F(ClusterCertsTest, ValidationRegisteredOnOneNodeIsServedByTheOther) {
  Node a(etcd_.Endpoint()), b(etcd_.Endpoint());
  StartWithIssuer(a, *pkiA_);
  StartWithIssuer(b, *pkiB_);
  const std::string refused = b.SClient("shop.test", {"-alpn", "acme-tls/1"});
  EXPECT_NE(refused.find("alert number 80"), std::string::npos) << refused;

  auto validation = CertifiedKey::FromPEM(pkiA_->validation_pem);
  ASSERT_TRUE(validation.ok());
  a.Manager().PutValidationCertificate("shop.test", validation.value());
  std::optional<etcd::KeyValue> published;
  ASSERT_TRUE(eventually([&] { return (published = etcdGet(a.Etcd(), "/velanx/challenges/shop.test")).has_value(); }));
  EXPECT_NE(published->lease, 0);

  const std::string out = b.SClient("SHOP.test.", {"-alpn", "acme-tls/1"});
  EXPECT_NE(out.find("alpn=acme-tls/1\n"), std::string::npos) << out;
  EXPECT_EQ(servedLeaf(out), leafOf(pkiA_->validation_pem));
  // Other names, and ordinary handshakes, are not affected.
  EXPECT_NE(b.SClient("blog.test", {"-alpn", "acme-tls/1"}).find("alert number 80"), std::string::npos);
  EXPECT_EQ(issuer_.orders.load(), 0);

  a.Manager().RemoveValidationCertificate("shop.test");
  ASSERT_TRUE(eventually([&] { return !etcdGet(a.Etcd(), "/velanx/challenges/shop.test").has_value(); }));
  const std::string after = b.SClient("shop.test", {"-alpn", "acme-tls/1"});
  EXPECT_NE(after.find("alert number 80"), std::string::npos) << after;
  EXPECT_NE(b.Log().find("acme: no pending validation for shop.test\n"), std::string::npos) << b.Log();
}

// A TCP relay in front of etcd that the test can take down (connections refused, open ones cut)
// and bring back on the same port.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Down() {
    Sync([this] {
      acceptor_.reset();
      for (auto& s : open_) {
        boost::system::error_code ec;
        s->close(ec);
      }
      open_.clear();
    });
  }
  void Up() {
    Sync([this] {
      acceptor_.emplace(io_);
      const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
      acceptor_->open(at.protocol());
      acceptor_->set_option(tcp::acceptor::reuse_address(true));
      acceptor_->bind(at);
      acceptor_->listen();
      asio::co_spawn(io_, Accept(), asio::detached);
    });
  }

 private:
  template <class F>
  void Sync(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> Accept() {
    tcp::acceptor* acceptor = &*acceptor_;
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      if (ec) co_return;
      auto in = std::make_shared<tcp::socket>(std::move(socket));
      auto out = std::make_shared<tcp::socket>(io_);
      const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), target_);
      auto [cec] = co_await out->async_connect(to, kUseTuple);
      if (cec) continue;
      open_.push_back(in);
      open_.push_back(out);
      asio::co_spawn(io_, Pipe(in, out), asio::detached);
      asio::co_spawn(io_, Pipe(out, in), asio::detached);
    }
  }
  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kUseTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  uint16_t target_;
  uint16_t port_ = 0;
  asio::io_context io_;
  // While it is down nothing else keeps the context running.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::thread thread_;
};

// With etcd out of reach nothing is ordered and the handshake fails like any failed issuance; once
// it answers again (and the pause after the failure is over), issuance works.
TEST_F(ClusterCertsTest, NoOrderWhileEtcdCannotBeReachedAndIssuanceWorksOnceItIsBack) {
  Relay relay(etcd_.ClientPort());
  Node a(relay.Endpoint());
  StartWithIssuer(a, *pkiA_);
  issuer_.takes = 10ms;

  relay.Down();
  const std::string refused = a.SClient("shop.test");
  EXPECT_NE(refused.find("alert number 80"), std::string::npos) << refused;
  EXPECT_EQ(issuer_.orders.load(), 0);
  EXPECT_TRUE(eventually([&] {
    return a.Log().find("acme: not ordering the ecdsa certificate for shop.test: ") != std::string::npos;
  })) << a.Log();

  relay.Up();
  // Still within the pause that follows a failed attempt.
  EXPECT_NE(a.SClient("shop.test").find("alert number 80"), std::string::npos);
  EXPECT_EQ(issuer_.orders.load(), 0);
  clock_.Advance(kFailurePause + 1s);
  const std::string out = a.SClient("shop.test");
  EXPECT_NE(out.find("alpn="), std::string::npos) << out;
  EXPECT_EQ(issuer_.orders.load(), 1);
  EXPECT_TRUE(etcdGet(a.Etcd(), "/velanx/certs/" + CertCacheKey("shop.test", KeyKind::kECDSA)).has_value());
}

// The real CA: a orders for shop.test, but the CA's validation reaches b, which answers with the
// validation certificate a published; b then orders for blog.test with a's account key.
TEST_F(ClusterCertsTest, WithARealCAOneAccountAndValidationsReachingTheOtherNode) {
  Node a(etcd_.Endpoint()), b(etcd_.Endpoint());
  testing::PebbleCA ca;
  const Status started = ca.Start({b.Port(), 0, 0});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  for (Node* node : {&a, &b}) {
    CertManagerSettings s;
    s.directory_url = ca.DirectoryUrl();
    s.ca_root_file = ca.ApiRootFile();
    node->Start(std::move(s));
  }
  const std::vector<std::string> verify = {"-CAfile", ca.IssuingRootFile(), "-verify_return_error"};
  const std::string first = a.SClient("shop.test", verify);
  EXPECT_NE(first.find("Verify return code: 0 (ok)"), std::string::npos) << first << a.Log() << b.Log();
  EXPECT_NE(a.Log().find("acme: obtained the ecdsa certificate for shop.test"), std::string::npos) << a.Log();

  const std::string second = b.SClient("blog.test", verify);
  EXPECT_NE(second.find("Verify return code: 0 (ok)"), std::string::npos) << second << b.Log();
  // b took a's certificate for shop.test rather than ordering again.
  const std::string third = b.SClient("shop.test", verify);
  EXPECT_EQ(servedLeaf(third), servedLeaf(first));
  EXPECT_EQ(ca.CountRequests("POST", "newOrder"), 2);

  const std::optional<etcd::KeyValue> account = etcdGet(a.Etcd(), "/velanx/certs/" + std::string(kAccountKeyEntry));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(a.Cached(std::string(kAccountKeyEntry)), account->value);
  EXPECT_EQ(b.Cached(std::string(kAccountKeyEntry)), account->value);
  // a registered the account; b found it with the shared key.
  EXPECT_EQ(a.Manager().Counters().accounts, 1u);
  EXPECT_EQ(b.Manager().Counters().accounts, 1u);
  EXPECT_EQ(ca.CountRequests("POST", "newAccount"), 2);
  // The challenges are gone once the orders are done.
  EXPECT_TRUE(eventually([&] { return !etcdGet(a.Etcd(), "/velanx/challenges/shop.test").has_value(); }));
}

// A node whose certificate is due for renewal first looks in etcd: another node renewed already,
// so it takes that one instead of ordering. Until then its handshakes keep the local copy.
TEST_F(ClusterCertsTest, ADueRenewalTakesTheNewerCertificateAnotherNodePutInEtcd) {
  testing::TempDir dir;
  const testing::ProcessResult made = testing::Run(
      {"bash", "-c",
       "set -e; cd '" + dir.path() +
           "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem "
           "-days 60 -subj /CN=renewed -addext subjectAltName=DNS:shop.test 2>/dev/null; cat k.pem c.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string newer = made.out;
  const std::string entry = CertCacheKey("shop.test", KeyKind::kECDSA);

  Node b(etcd_.Endpoint());
  b.WriteCached(entry, pkiA_->ecdsa_pem);  // 30 days: due after 20
  const Result<int64_t> put = runSync(b.Etcd().Put("/velanx/certs/" + entry, newer));
  ASSERT_TRUE(put.ok()) << put.error().Message();
  CertManagerSettings s;
  s.random = [] { return 0.5; };
  s.renewal_check = 20ms;
  StartWithIssuer(b, *pkiB_, std::move(s));

  EXPECT_EQ(servedLeaf(b.SClient("shop.test")), leafOf(pkiA_->ecdsa_pem));
  clock_.Advance(std::chrono::hours(24 * 21));
  EXPECT_TRUE(eventually([&] {
    return b.Log().find("acme: took the ecdsa certificate for shop.test from the cluster; it expires ") !=
           std::string::npos;
  })) << b.Log();
  EXPECT_EQ(servedLeaf(b.SClient("shop.test")), leafOf(newer));
  EXPECT_EQ(b.Cached(entry), newer);
  EXPECT_EQ(issuer_.orders.load(), 0);
  EXPECT_EQ(b.Log().find("renewed"), std::string::npos) << b.Log();
}

}  // namespace
}  // namespace velanx::platform::acme
