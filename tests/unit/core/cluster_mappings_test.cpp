// The cluster store's own decisions, against an in-memory stand-in for etcd that can lose every
// race on purpose: a lost compare-and-swap is read again and retried, the retries are bounded, a
// failed read refuses the change, and the reachability lines come once per change of state. The
// behaviour against a real etcd is pinned in tests/integration/core/cluster_mappings_test.cpp.
#include "core/cluster_mappings.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/logger.h"
#include "testing/temp_dir.h"

namespace velanx::core {
namespace {

namespace etcd = platform::etcd;
namespace asio = boost::asio;
using velanx::testing::ReadFile;
using velanx::testing::TempDir;
using velanx::testing::WriteFile;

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

// One key's worth of etcd: revisions, the transaction's compare, and a rival that writes between
// each read and the transaction that follows it, as many times as it is told to.
class OneKeyStore final : public etcd::Client {
 public:
  bool reachable = true;
  int rival_writes = 0;
  std::string value;
  int64_t mod_revision = 0, create_revision = 0, revision = 1;
  int txns = 0;
  std::vector<etcd::Compare> last_compare;

  asio::awaitable<Result<etcd::RangeResult>> Range(std::string key, std::string) override {
    if (!reachable) co_return Error("connection refused");
    etcd::RangeResult r;
    r.revision = revision;
    if (create_revision != 0) {
      etcd::KeyValue kv;
      kv.key = key;
      kv.value = value;
      kv.mod_revision = mod_revision;
      kv.create_revision = create_revision;
      r.kvs.push_back(kv);
    }
    co_return r;
  }
  asio::awaitable<Result<etcd::TxnResult>> Txn(std::vector<etcd::Compare> compare, std::vector<etcd::TxnOp> success,
                                               std::vector<etcd::TxnOp>) override {
    if (!reachable) co_return Error("connection refused");
    ++txns;
    last_compare = compare;
    if (rival_writes > 0) {
      --rival_writes;
      put((value.empty() ? "" : value + "\n") + "rival" + std::to_string(txns) + ".example 9" + std::to_string(txns));
    }
    etcd::TxnResult r;
    r.succeeded = true;
    for (const etcd::Compare& c : compare) {
      const int64_t actual = c.target == etcd::Compare::Target::kCreateRevision ? create_revision : mod_revision;
      if (actual != c.number) r.succeeded = false;
    }
    if (r.succeeded) {
      for (const etcd::TxnOp& op : success) put(op.value);
    }
    r.revision = revision;
    co_return r;
  }
  void put(const std::string& v) {
    value = v;
    ++revision;
    mod_revision = revision;
    if (create_revision == 0) create_revision = revision;
  }

  asio::awaitable<Result<int64_t>> Put(std::string, std::string, int64_t) override { co_return Error("unused"); }
  asio::awaitable<Result<int64_t>> Delete(std::string, std::string) override { co_return Error("unused"); }
  asio::awaitable<Result<int64_t>> LeaseGrant(std::chrono::seconds) override { co_return Error("unused"); }
  asio::awaitable<Status> LeaseKeepAlive(int64_t) override { co_return Error("unused"); }
  asio::awaitable<Status> LeaseRevoke(int64_t) override { co_return Error("unused"); }
  asio::awaitable<Status> Watch(std::string, std::string, int64_t, OnEvents, std::function<bool()>) override {
    co_return Error("unused");
  }
};

class ClusterStoreDecisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    platform::log::Std().SetOutput(log_);
    ::mkdir((dir_ / "data").c_str(), 0755);
    WriteFile(dir_ / "data/forward_targets.txt", "local.example 8001");
    server_ = NewCoreServerWithConfigLoaded(dir_.path());
    etcd_ = std::make_shared<OneKeyStore>();
    store_ = std::make_shared<ClusterMappings>(*server_, etcd_);
    server_->SetStore(store_);
  }
  void TearDown() override { platform::log::Std().SetOutput(std::make_shared<platform::log::FdSink>(2)); }

  std::string File() const { return ReadFile(dir_ / "data/forward_targets.txt"); }

  TempDir dir_;
  std::shared_ptr<LogCapture> log_;
  std::unique_ptr<CoreServer> server_;
  std::shared_ptr<OneKeyStore> etcd_;
  std::shared_ptr<ClusterMappings> store_;
};

TEST_F(ClusterStoreDecisionsTest, AnAbsentKeyIsCreatedFromThisNodesTableOnlyIfStillAbsent) {
  HandleAddTargetRequest(*server_, "a.example 8002");
  ASSERT_EQ(etcd_->last_compare.size(), 1u);
  EXPECT_EQ(etcd_->last_compare[0].target, etcd::Compare::Target::kCreateRevision);
  EXPECT_EQ(etcd_->last_compare[0].number, 0);
  EXPECT_EQ(etcd_->value, "local.example 8001\na.example 8002");
  EXPECT_EQ(File(), etcd_->value);
  EXPECT_EQ(store_->AppliedRevision(), etcd_->mod_revision);

  HandleRemoveTargetRequest(*server_, "local.example");
  EXPECT_EQ(etcd_->last_compare[0].target, etcd::Compare::Target::kModRevision);
  EXPECT_EQ(etcd_->value, "a.example 8002");
  EXPECT_EQ(WriteTargetList(*server_->Targets()), "a.example 8002");
}

TEST_F(ClusterStoreDecisionsTest, ALostRaceIsReadAgainAndTheRivalsChangesSurvive) {
  etcd_->put("shared.example 7000");
  etcd_->create_revision = etcd_->revision;
  etcd_->rival_writes = 3;
  HandleAddTargetRequest(*server_, "a.example 8002");
  EXPECT_EQ(etcd_->txns, 4);
  EXPECT_EQ(etcd_->value,
            "shared.example 7000\nrival1.example 91\nrival2.example 92\nrival3.example 93\na.example 8002");
  EXPECT_EQ(WriteTargetList(*server_->Targets()), etcd_->value);
  EXPECT_EQ(File(), etcd_->value);
  EXPECT_NE(log_->text().find("Forwarding http://a.example to port 8002\nUpdating config file "), std::string::npos)
      << log_->text();
}

TEST_F(ClusterStoreDecisionsTest, EndlessRacesAreGivenUpAfterEightAttempts) {
  etcd_->rival_writes = 1000;
  HandleAddTargetRequest(*server_, "a.example 8002");
  EXPECT_EQ(etcd_->txns, 8);
  EXPECT_EQ(WriteTargetList(*server_->Targets()), "local.example 8001");
  EXPECT_EQ(File(), "local.example 8001");
  const std::string log = log_->text();
  EXPECT_NE(
      log.find("cluster: mappings not changed (the table kept changing under 8 attempts); the table stays as it is"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("Forwarding"), std::string::npos);
  EXPECT_EQ(log.find("Updating config file"), std::string::npos);
}

TEST_F(ClusterStoreDecisionsTest, UnreachableRefusesEveryChangeAndIsLoggedOncePerChangeOfState) {
  etcd_->reachable = false;
  HandleAddTargetRequest(*server_, "a.example 8002");
  HandleRemoveTargetRequest(*server_, "local.example");
  EXPECT_EQ(WriteTargetList(*server_->Targets()), "local.example 8001");
  EXPECT_EQ(File(), "local.example 8001");
  etcd_->reachable = true;
  HandleAddTargetRequest(*server_, "a.example 8002");
  HandleAddTargetRequest(*server_, "b.example 8003");
  EXPECT_EQ(File(), "local.example 8001\na.example 8002\nb.example 8003");

  const std::string log = log_->text();
  const std::string down = "cluster: etcd unreachable (connection refused); serving the last table seen\n";
  const std::string refused = "cluster: mappings not changed (connection refused); the table stays as it is\n";
  const size_t first = log.find(down);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(down, first + 1), std::string::npos) << log;
  const size_t firstRefusal = log.find(refused);
  ASSERT_NE(firstRefusal, std::string::npos) << log;
  EXPECT_NE(log.find(refused, firstRefusal + 1), std::string::npos) << log;
  const size_t up = log.find("cluster: etcd reachable again\n");
  ASSERT_NE(up, std::string::npos) << log;
  EXPECT_EQ(log.find("cluster: etcd reachable again\n", up + 1), std::string::npos) << log;
  EXPECT_LT(up, log.find("Forwarding http://a.example to port 8002"));
}

}  // namespace
}  // namespace velanx::core
