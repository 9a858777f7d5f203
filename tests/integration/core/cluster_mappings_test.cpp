// Two nodes in one process, each a CoreServer with its own mappings file and its own cluster
// store, sharing one real etcd: a change on one reaches the other's table and file in order,
// changes made at once on both survive, and an etcd outage keeps every table and file as they
// were, refuses changes, and is followed by the watch resuming.
#include "core/cluster_mappings.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"
#include "platform/posix/fd.h"
#include "testing/pebble_ca.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::core {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;
namespace vt = velanx::testing;
using namespace std::chrono_literals;

// Collects the log records of the whole test process. The nodes of a test share one instance, so a
// count is the sum over the nodes: 2 can mean one line from each of two. The mutex is needed
// because records can come from several threads while the test reads.
class LogCapture final : public platform::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    // The prefix is 19 characters of date and time plus a space. A record shorter than 20
    // characters would make substr throw std::out_of_range.
    text_ += record.substr(20);  // "YYYY/MM/DD HH:MM:SS "
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Counts substring matches in one copy of the text, so records written meanwhile are not seen.
  // The line may be just part of a record, such as its beginning.
  size_t count(const std::string& line) {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One etcd member that can be stopped and started again on the same ports and data: an outage
// and a recovery, as a node sees them.
class RestartableEtcd {
 public:
  RestartableEtcd() {
    // The ports are drawn once, here, so that Endpoint() stays the same over Stop and Start and
    // clients made earlier can reconnect. The peer port is drawn again until it differs, as one
    // member cannot listen on the same address twice.
    client_ = vt::FreeLoopbackPort();
    peer_ = vt::FreeLoopbackPort();
    while (peer_ == client_) peer_ = vt::FreeLoopbackPort();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(client_); }

  ::testing::AssertionResult Start() {
    // A cluster of one: etcd requires the advertised peer URL to match the entry for its own name
    // in --initial-cluster, so "t=" has to follow --name.
    const std::string peerUrl = "http://127.0.0.1:" + std::to_string(peer_);
    const std::vector<std::string> argv = {"/usr/bin/etcd",
                                           "--name",
                                           "t",
                                           "--data-dir",
                                           dir_ / "data",
                                           "--listen-client-urls",
                                           Endpoint(),
                                           "--advertise-client-urls",
                                           Endpoint(),
                                           "--listen-peer-urls",
                                           peerUrl,
                                           "--initial-advertise-peer-urls",
                                           peerUrl,
                                           "--initial-cluster",
                                           "t=" + peerUrl,
                                           "--logger",
                                           "zap"};
    // The data directory outlives the process, so a second Start comes up with the keys and
    // revisions of the first.
    if (!process_.Start(argv, {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}, dir_ / "etcd.log")) {
      return ::testing::AssertionFailure() << "cannot start etcd";
    }
    // A running process is not enough: Start succeeds once a range request gets a reply with a
    // header, which etcd sends whether or not the key exists. The loop ends early if etcd exits,
    // and the failure then carries its log.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && process_.Running()) {
      const auto r = vt::Run(
          {"curl", "-sS", "--max-time", "5", "-X", "POST", Endpoint() + "/v3/kv/range", "-d", "{\"key\":\"eA==\"}"});
      if (r.status == 0 && r.out.find("\"header\"") != std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "etcd did not answer: " << vt::ReadFile(dir_ / "etcd.log");
  }
  void Stop() { process_.Stop(); }

 private:
  // Declared before process_ and so destroyed after it; the directory has to be there for as long
  // as the process object is.
  vt::TempDir dir_;
  vt::BackgroundProcess process_;
  uint16_t client_ = 0, peer_ = 0;
};

// Hands a coroutine's result to a caller that is not one. The optional spares T a default
// constructor; what out points to must outlive the coroutine.
template <class T>
asio::awaitable<void> into(asio::awaitable<T> call, std::optional<T>* out) {
  *out = co_await std::move(call);
}

// Runs one call of a client to its end on a private io_context.
template <class T>
T Sync(asio::awaitable<T> call) {
  std::optional<T> out;
  asio::io_context io;
  asio::co_spawn(io, into(std::move(call), &out), asio::detached);
  // Returns when the context has no work left, which is after the coroutine has stored its result,
  // so out is read only then.
  io.run();
  return std::move(*out);
}

// The condition is tested before the clock, so one that already holds returns without sleeping,
// and one that came true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One node of the cluster. The destructor stops the store before any member goes, because the
// store works on *server by reference and the server's file lies in dir.
struct Node {
  vt::TempDir dir;
  std::unique_ptr<CoreServer> server;
  std::shared_ptr<ClusterMappings> store;

  // Writes the live table in the form of the mappings file, so that table, file and etcd value can
  // be compared as plain strings.
  std::string Table() const { return WriteTargetList(*server->Targets()); }
  std::string File() const { return vt::ReadFile(server->MappingsFile); }
  ~Node() {
    if (store) store->Stop();
  }
};

class ClusterMappingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    // The logger is global to the process, so it is redirected before any node starts; otherwise
    // the first seeding line could be missed.
    platform::log::Std().SetOutput(log_);
    ASSERT_TRUE(etcd_.Start());
    etcd::ClientSettings settings;
    settings.endpoints = {etcd_.Endpoint()};
    // Below StartNode's default change bound of 5000 ms, so a request normally times out by itself
    // first. The silent etcd test turns this round, with 120 s against 300 ms.
    settings.request_timeout = 2000ms;
    auto client = etcd::Client::Make(settings);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = client.value();
  }
  void TearDown() override {
    // The nodes go while the capture is still installed, so what they log when stopping ends up
    // there and not on standard error.
    nodes_.clear();
    platform::log::Std().SetOutput(std::make_shared<platform::log::FdSink>(2));
  }

  // A node started from the mappings file given (none when nullopt), with short waits.
  Node& StartNode(std::optional<std::string> file, const std::shared_ptr<etcd::Client>& client = nullptr,
                  std::chrono::milliseconds changeBound = 5000ms) {
    // Held by pointer, so the reference returned to the test stays valid when nodes_ grows with
    // later nodes.
    auto node = std::make_unique<Node>();
    ::mkdir((node->dir / "data").c_str(), 0755);
    // Must come before the server is made, since that is when the configuration is loaded.
    if (file) vt::WriteFile(node->dir / "data/forward_targets.txt", *file);
    node->server = NewCoreServerWithConfigLoaded(node->dir.path());
    ClusterMappingsSettings settings;
    settings.change_bound = changeBound;
    // Short waits let a node notice soon that etcd is back, and put several retries into the
    // one-second sleep of the outage test.
    settings.first_retry = 100ms;
    settings.max_retry = 400ms;
    node->store = std::make_shared<ClusterMappings>(*node->server, client ? client : client_, settings);
    // The store is attached before it starts, so the server already has it when the first table
    // arrives from etcd.
    node->server->SetStore(node->store);
    node->store->Start();
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  // Reads past the nodes, straight from etcd. A missing key gives "<absent>", which no test can
  // confuse with an empty table.
  std::string EtcdTable() {
    auto read = Sync(client_->Range(ClusterMappingsKey(), ""));
    EXPECT_TRUE(read.ok());
    if (!read.ok() || read.value().kvs.empty()) return "<absent>";
    return read.value().kvs.front().value;
  }

  // Both nodes hold text in their tables and their files.
  static bool Holds(const Node& n, const std::string& text) { return n.Table() == text && n.File() == text; }

  std::shared_ptr<LogCapture> log_;
  RestartableEtcd etcd_;
  std::shared_ptr<etcd::Client> client_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterMappingsTest, FirstNodeSeedsLaterNodesAdoptAndChangesReachEveryNodeInOrder) {
  Node& a = StartNode("a.example 8001\n\nb.example 8002\n");
  ASSERT_TRUE(WaitFor([&] { return a.store->AppliedRevision() > 0; }));
  // The blank line of a's file is gone and there is no newline at the end: the seed is the parsed
  // table written out again, not the file's bytes.
  EXPECT_EQ(EtcdTable(), "a.example 8001\nb.example 8002");
  EXPECT_EQ(log_->count("cluster: this node's table seeds the cluster's mappings"), 1u) << log_->text();

  // The second node's own file loses to the cluster's table, and is rewritten with it.
  Node& b = StartNode("stale.example 9");
  EXPECT_EQ(b.Table(), "stale.example 9");  // served at once, before etcd answered
  ASSERT_TRUE(WaitFor([&] { return Holds(b, "a.example 8001\nb.example 8002"); })) << b.Table();

  HandleAddTargetRequest(*a.server, "c.example 8003");
  // Checked without waiting: the handler returns only when the change is in its own node's table
  // and file. The other node learns of it through its watch, hence the WaitFor below.
  EXPECT_TRUE(Holds(a, "a.example 8001\nb.example 8002\nc.example 8003"));
  EXPECT_TRUE(WaitFor([&] { return Holds(b, "a.example 8001\nb.example 8002\nc.example 8003"); })) << b.Table();

  HandleAddTargetRequest(*b.server, "a.example 7001");  // in place, not appended
  HandleRemoveTargetRequest(*b.server, "b.example");
  const std::string last = "a.example 7001\nc.example 8003";
  EXPECT_TRUE(Holds(b, last));
  EXPECT_TRUE(WaitFor([&] { return Holds(a, last); })) << a.Table();
  EXPECT_EQ(EtcdTable(), last);
  // Equal revisions show that both nodes stand at the same etcd write, although b made it and a
  // only received it.
  EXPECT_EQ(a.store->AppliedRevision(), b.store->AppliedRevision());

  // A change that changes nothing writes nothing to etcd.
  const int64_t before = b.store->AppliedRevision();
  HandleRemoveTargetRequest(*a.server, "nothing.example");
  EXPECT_EQ(a.store->AppliedRevision(), before);
  EXPECT_TRUE(Holds(a, last));

  // Removed behind the nodes' backs: they keep serving what they had.
  ASSERT_TRUE(Sync(client_->Delete(ClusterMappingsKey(), "")).ok());
  // Two lines, one from each node, prove that both have seen the deletion before their tables are
  // checked.
  ASSERT_TRUE(WaitFor([&] {
    return log_->count("cluster: the mappings were deleted from etcd; keeping the last table seen") == 2;
  })) << log_->text();
  EXPECT_TRUE(Holds(a, last));
  EXPECT_TRUE(Holds(b, last));
}

TEST_F(ClusterMappingsTest, ChangesMadeAtOnceOnBothNodesAllSurvive) {
  Node& a = StartNode(std::nullopt);
  Node& b = StartNode(std::nullopt);
  // Either node may seed the empty table, so one applied revision is enough to begin; the other
  // node may still be catching up when the adds start.
  ASSERT_TRUE(WaitFor([&] { return a.store->AppliedRevision() > 0 || b.store->AppliedRevision() > 0; }));
  constexpr int kEach = 12;
  auto adds = [](Node* node, const std::string& name) {
    for (int i = 0; i < kEach; ++i) HandleAddTargetRequest(*node->server, name + std::to_string(i) + ".example 80");
  };
  // Each thread changes only its own node, so the two meet in etcd, where both write the same key.
  std::thread ta(adds, &a, "a"), tb(adds, &b, "b");
  ta.join();
  tb.join();

  const std::string table = EtcdTable();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_NE(table.find("a" + std::to_string(i) + ".example 80"), std::string::npos) << table;
    EXPECT_NE(table.find("b" + std::to_string(i) + ".example 80"), std::string::npos) << table;
  }
  // 24 entries without a final newline have 2 * 12 - 1 = 23 newlines. Together with the searches
  // above this rules out duplicates as well as losses.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2 * kEach - 1) << table;
  EXPECT_TRUE(WaitFor([&] { return Holds(a, table) && Holds(b, table); })) << a.Table() << "\n--\n" << b.Table();
  EXPECT_EQ(log_->count("cluster: mappings not changed"), 0u) << log_->text();
}

TEST_F(ClusterMappingsTest, OutageKeepsEveryTableRefusesChangesAndTheWatchResumes) {
  Node& a = StartNode("a.example 8001");
  ASSERT_TRUE(WaitFor([&] { return a.store->AppliedRevision() > 0; }));
  Node& b = StartNode(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return Holds(b, "a.example 8001"); }));

  etcd_.Stop();
  const std::string down = "cluster: etcd unreachable (";
  // Both nodes must have noticed the outage before the changes are tried. The text stops at the
  // bracket because the reason after it can vary.
  ASSERT_TRUE(WaitFor([&] { return log_->count(down) == 2; })) << log_->text();
  HandleAddTargetRequest(*a.server, "x.example 8009");
  HandleRemoveTargetRequest(*b.server, "a.example");
  // One refused add on a and one refused remove on b.
  EXPECT_EQ(log_->count("cluster: mappings not changed ("), 2u) << log_->text();
  EXPECT_EQ(log_->count("Forwarding http://x.example"), 0u);
  EXPECT_TRUE(Holds(a, "a.example 8001"));
  EXPECT_TRUE(Holds(b, "a.example 8001"));
  // A node that starts now serves its own file.
  Node& c = StartNode("c.example 8003");
  EXPECT_EQ(c.Table(), "c.example 8003");
  // Once per change of state, however many retries.
  std::this_thread::sleep_for(1s);
  // One line each from a, b and c, which started during the outage; retries in the meantime add
  // none.
  EXPECT_EQ(log_->count(down), 3u) << log_->text();

  ASSERT_TRUE(etcd_.Start());
  ASSERT_TRUE(WaitFor([&] { return log_->count("cluster: etcd reachable again") == 3; })) << log_->text();
  // Etcd kept its data over the restart, so c's own file gives way to the cluster's table, just as
  // for a node that joins while etcd is up.
  EXPECT_TRUE(WaitFor([&] { return Holds(c, "a.example 8001"); })) << c.Table();
  HandleAddTargetRequest(*a.server, "x.example 8009");
  const std::string next = "a.example 8001\nx.example 8009";
  EXPECT_TRUE(Holds(a, next));
  EXPECT_TRUE(WaitFor([&] { return Holds(b, next) && Holds(c, next); })) << b.Table() << "\n--\n" << c.Table();
}

// A member that takes connections and never answers holds a change no longer than the change
// bound, however long the client would wait: the control task goes on.
TEST_F(ClusterMappingsTest, ASilentEtcdIsAnsweredByTheChangeBound) {
  // Nothing ever accepts on this socket. The kernel still completes connections into the listen
  // backlog, so the client connects and sends, but gets no reply.
  const platform::posix::Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 64), 0);
  // The port was left at 0 for the kernel to choose; this call writes the chosen one back into
  // addr.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  etcd::ClientSettings settings;
  settings.endpoints = {"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  // Far longer than the 300 ms bound, so only the bound can end the wait.
  settings.request_timeout = 120s;
  auto client = etcd::Client::Make(settings);
  ASSERT_TRUE(client.ok()) << client.error().Message();

  Node& n = StartNode("a.example 8001", client.value(), 300ms);
  HandleAddTargetRequest(*n.server, "b.example 8002");
  HandleRemoveTargetRequest(*n.server, "a.example");
  // Each change waits out its own bound and logs its own refusal, while the unreachable line below
  // appears once, for the change of state.
  EXPECT_EQ(log_->count("cluster: mappings not changed (no answer within 300 ms); the table stays as it is\n"), 2u)
      << log_->text();
  EXPECT_EQ(log_->count("cluster: etcd unreachable (no answer within 300 ms); serving the last table seen\n"), 1u)
      << log_->text();
  EXPECT_TRUE(Holds(n, "a.example 8001"));
}

}  // namespace
}  // namespace velanx::core
