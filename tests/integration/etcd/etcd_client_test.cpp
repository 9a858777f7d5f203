/*
 * Runs the etcd client against real members started for the tests, and against hand-made ones that
 * send canned bytes for replies a healthy member would not give. The client's calls are
 * coroutines: single calls go through a helper that runs one to its end on a private io_context,
 * while tests needing two things at once spawn both on one io_context and look at the results
 * after it has run. Most tests share one member and keep apart by key prefix; tests that kill a
 * member or need TLS start their own. Watches append what they deliver to a record that the stop
 * condition usually reads too, so a test decides from the events seen when its watch ends.
 */
#include "platform/etcd/etcd_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <thread>

#include "testing/etcd_server.h"

namespace velanx::platform::etcd {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::EtcdServer;
using testing::EtcdServerOptions;

// Awaits the task and puts its result into *out, which stays empty until then, so an empty
// optional tells the caller that the task never finished. The out pointer has to outlive the
// coroutine.
template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one call on an io_context of its own, for at most a minute.
template <class T>
T Await(asio::awaitable<T> task) {
  // A fresh io_context for each call means no leftover work of an earlier call can run here or
  // keep this one waiting. T has to be constructible from Error, because a time-out is reported as
  // a failed T and not as an exception.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, storeInto(std::move(task), &out), asio::detached);
  // Returns as soon as the coroutine is done and no work is left; the minute is only the upper
  // limit for a call that hangs.
  io.run_for(std::chrono::seconds(60));
  if (!out) return Error("the call did not finish within a minute");
  return std::move(*out);
}

// Records a test failure and returns null when the settings are refused. The EXPECT does not stop
// the calling test, so callers check for null before they use the client.
std::shared_ptr<Client> MakeClient(ClientSettings settings) {
  Result<std::shared_ptr<Client>> made = Client::Make(std::move(settings));
  EXPECT_TRUE(made.ok()) << made.error().Message();
  return made.ok() ? made.value() : nullptr;
}

// Shortcut for one endpoint with the other settings left at their defaults.
std::shared_ptr<Client> MakeClient(const std::string& endpoint) {
  ClientSettings settings;
  settings.endpoints = {endpoint};
  return MakeClient(std::move(settings));
}

// Keeps the order in which the range returned the keys, so comparing with a list checks the order
// as well as the contents.
std::vector<std::string> KeysOf(const RangeResult& range) {
  std::vector<std::string> keys;
  for (const KeyValue& kv : range.kvs) keys.push_back(kv.key);
  return keys;
}

// One plain member for the whole suite; every test works under a prefix of its own.
class EtcdClientTest : public ::testing::Test {
 protected:
  // The member is started once, before the first test, since a start for each test would be slow.
  // It is held by a raw pointer that TearDownTestSuite deletes and clears.
  static void SetUpTestSuite() {
    server_ = new EtcdServer();
    const Status started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Gives each test a new client, so which endpoint a client prefers or what it has open is not
  // carried over. The prefix comes from the test's name, for example
  // "/t/LeaseNotKeptAliveExpires/", and ends in a slash so that no test's prefix can be the
  // beginning of another's.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    client_ = MakeClient(server_->Endpoint());
    ASSERT_NE(client_, nullptr);
    prefix_ = std::string("/t/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }

  // Owned by the suite functions above, and null outside the time between them.
  static EtcdServer* server_;
  std::shared_ptr<Client> client_;
  std::string prefix_;
};

EtcdServer* EtcdClientTest::server_ = nullptr;

// Follows five keys through put, single-key range, prefix range, overwrite and delete. Revisions
// belong to the whole store and not to a key, so each later write must return a higher one,
// whichever key it touches.
TEST_F(EtcdClientTest, PutRangeAndDeleteKeepBytesAndRevisions) {
  // Every byte value, NUL included, in key and value: the gateway's base64 must carry them.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // The length is given because the literal has a NUL inside, at which a plain C string would end.
  // The key starts with "b", so it sorts after "ab" and before "c".
  const std::string binaryKey = prefix_ + std::string("b\0\xff", 3);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {prefix_ + "a", "1"}, {prefix_ + "a/x", "22"}, {prefix_ + "ab", ""}, {binaryKey, binary}, {prefix_ + "c", "333"}};
  int64_t last = 0;
  for (const auto& [key, value] : entries) {
    Result<int64_t> revision = Await(client_->Put(key, value));
    ASSERT_TRUE(revision.ok()) << revision.error().Message();
    EXPECT_GT(revision.value(), last);
    last = revision.value();
  }

  // Without a range end only the exact key is read. A key written once has version 1 and equal
  // creation and modification revisions, while the reply's own revision is the store's and may be
  // higher.
  Result<RangeResult> one = Await(client_->Range(binaryKey));
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_EQ(one.value().kvs.size(), 1u);
  EXPECT_EQ(one.value().kvs[0].key, binaryKey);
  EXPECT_EQ(one.value().kvs[0].value, binary);
  EXPECT_EQ(one.value().kvs[0].version, 1);
  EXPECT_EQ(one.value().kvs[0].create_revision, one.value().kvs[0].mod_revision);
  EXPECT_GE(one.value().revision, last);

  // Prefix ranges: "a" also covers "a/x" and "ab"; "a/" only "a/x"; the whole prefix all five, in
  // key order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> prefixes = {
      {prefix_ + "a", {prefix_ + "a", prefix_ + "a/x", prefix_ + "ab"}},
      {prefix_ + "a/", {prefix_ + "a/x"}},
      {prefix_, {prefix_ + "a", prefix_ + "a/x", prefix_ + "ab", binaryKey, prefix_ + "c"}},
      {prefix_ + "none", {}},
  };
  for (const auto& [prefix, want] : prefixes) {
    // PrefixEnd gives the first key after the prefix, and the end itself is excluded. For the
    // prefix ending in "a" the range stops at "b", which leaves out the binary key; for "a/" it
    // stops at "a0", which leaves out "ab".
    Result<RangeResult> range = Await(client_->Range(prefix, PrefixEnd(prefix)));
    ASSERT_TRUE(range.ok()) << range.error().Message();
    EXPECT_EQ(KeysOf(range.value()), want) << prefix;
  }
  // An empty value must come back as a key with an empty value, not as a missing key, hence the
  // check for one entry before its value is read.
  Result<RangeResult> empty = Await(client_->Range(prefix_ + "ab"));
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty.value().kvs.size(), 1u);
  EXPECT_EQ(empty.value().kvs[0].value, "");

  // A second put raises the version and keeps the creation revision.
  Result<int64_t> again = Await(client_->Put(prefix_ + "c", "4444"));
  ASSERT_TRUE(again.ok());
  Result<RangeResult> c = Await(client_->Range(prefix_ + "c"));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.value().kvs.size(), 1u);
  EXPECT_EQ(c.value().kvs[0].value, "4444");
  EXPECT_EQ(c.value().kvs[0].version, 2);
  EXPECT_EQ(c.value().kvs[0].mod_revision, again.value());
  EXPECT_LT(c.value().kvs[0].create_revision, again.value());

  // A delete is a change too and takes a revision of its own, higher than that of the put before
  // it.
  Result<int64_t> deletedOne = Await(client_->Delete(prefix_ + "c"));
  ASSERT_TRUE(deletedOne.ok()) << deletedOne.error().Message();
  EXPECT_GT(deletedOne.value(), again.value());
  // Removes "a", "a/x" and "ab" in one call. With "c" already deleted, only the binary key
  // remains, as it lies beyond the range's end.
  Result<int64_t> deletedA = Await(client_->Delete(prefix_ + "a", PrefixEnd(prefix_ + "a")));
  ASSERT_TRUE(deletedA.ok());
  Result<RangeResult> left = Await(client_->Range(prefix_, PrefixEnd(prefix_)));
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(KeysOf(left.value()), std::vector<std::string>{binaryKey});
}

// The end of a prefix range is the prefix with its last byte raised by one: "/" is 0x2f and
// becomes "0", 0x30. A trailing 0xff cannot be raised, so it is dropped and the byte before it
// raised, which turns "a\xff" into "b". When no byte can be raised, or there is none, the end is a
// single NUL, which etcd reads as no upper limit.
TEST(EtcdPrefixEnd, IncrementsTheLastByteThatCan) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"a", "b"},
                                                                  {"/velanx/", "/velanx0"},
                                                                  {std::string("a\xff", 2), "b"},
                                                                  {std::string("\xff\xff", 2), std::string(1, '\0')},
                                                                  {"", std::string(1, '\0')}};
  for (const auto& [prefix, end] : cases) EXPECT_EQ(PrefixEnd(prefix), end) << prefix;
}

// One writer of a shared counter: read, then compare-and-swap on the mod revision, retrying until
// its increment lands. The barrier makes both writers read before either writes, so that while
// both run, every round has one winner and one loser who must retry.
struct CasWriter {
  // Counts only swaps that won, and so also decides when the writer's loop ends.
  int successes = 0;
  int retries = 0;
  // Stays empty when all went well. It is checked after the threads have joined, so the writers
  // need no test macros of their own.
  std::string error;
};

// The barrier blocks the whole thread and not just the coroutine, so the two writers must run on
// different threads; on a shared one the first to arrive would keep the second from ever arriving.
// The client and the key are taken by value, so that the coroutine's frame keeps them alive across
// its suspensions.
asio::awaitable<void> incrementTimes(std::shared_ptr<Client> client, std::string key, int times,
                                     std::barrier<>* together, CasWriter* out) {
  while (out->successes < times) {
    Result<RangeResult> read = co_await client->Range(key);
    if (!read.ok()) {
      out->error = read.error().Message();
      break;
    }
    // Zero stands for a key that does not exist yet. In the first round both writers may find
    // nothing and compare with 0; the winner creates the key with "1", and the loser's comparison
    // then fails because the key has a real revision.
    int64_t modRevision = 0;
    int value = 0;
    if (!read.value().kvs.empty()) {
      modRevision = read.value().kvs[0].mod_revision;
      value = std::stoi(read.value().kvs[0].value);
    }
    // Must stand between the read and the transaction: with both values read before either is
    // written, the two writers compare against the same revision and cannot both win. Once the
    // other writer has dropped out, this returns at once.
    together->arrive_and_wait();
    // The mod revision changes with every write to the key, so this holds only if nobody has
    // written since the read, even if someone had put the same value back.
    Compare unchanged;
    unchanged.key = key;
    unchanged.target = Compare::Target::kModRevision;
    unchanged.number = modRevision;
    TxnOp put;
    put.key = key;
    put.value = std::to_string(value + 1);
    // Runs only when the comparison fails, in the same transaction, so it shows the state that
    // made it fail.
    TxnOp get;
    get.kind = TxnOp::Kind::kRange;
    get.key = key;
    std::vector<Compare> compare = {unchanged};
    std::vector<TxnOp> success = {put};
    std::vector<TxnOp> failure = {get};
    Result<TxnResult> txn = co_await client->Txn(std::move(compare), std::move(success), std::move(failure));
    if (!txn.ok()) {
      out->error = txn.error().Message();
      break;
    }
    if (txn.value().succeeded) {
      ++out->successes;
      // A put yields no range result, so an entry here would mean that the branches or the kinds
      // of results got mixed up.
      if (!txn.value().ranges.empty()) out->error = "the success branch ran no range, yet one came back";
    } else {
      // Nothing was written, so the loop goes round again with a new read; the value read before
      // is of no use any more.
      ++out->retries;
      // The failure branch's range shows the value that beat this writer.
      if (txn.value().ranges.size() != 1 || txn.value().ranges[0].kvs.size() != 1 ||
          txn.value().ranges[0].kvs[0].mod_revision == modRevision) {
        // The failed comparison means the key has moved on, so the branch must return exactly one
        // key with a revision other than the one compared with.
        out->error = "the failure branch's range is missing or stale";
      }
    }
  }
  // Reached on success and on both error exits. It takes this writer out of the barrier for good;
  // without it the other writer would wait forever for a partner that has finished.
  together->arrive_and_drop();
}

// Two writers each add 1 to the same key ten times. A lost update would leave the counter below
// 20, even though each writer had counted ten successes.
TEST_F(EtcdClientTest, CompareAndSwapLosesNoUpdateOfTwoConcurrentWriters) {
  constexpr int kTimes = 10;
  const std::string key = prefix_ + "counter";
  // The count has to match the number of writer threads started below.
  std::barrier<> together(2);
  CasWriter writers[2];
  // One client shared by two threads, each with its own io_context.
  std::vector<std::thread> threads;
  for (CasWriter& writer : writers) {
    // Each thread gets the pointer to its own record, so the records need no lock; they are read
    // only after the joins.
    threads.emplace_back([&, out = &writer] {
      asio::io_context io;
      asio::co_spawn(io, incrementTimes(client_, key, kTimes, &together, out), asio::detached);
      // Returns when the writer's coroutine is finished, as nothing else keeps this io_context
      // busy. There is no time limit here.
      io.run();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const CasWriter& writer : writers) {
    EXPECT_EQ(writer.error, "");
    EXPECT_EQ(writer.successes, kTimes);
  }
  // While both run, each round has exactly one loser, and both run for at least kTimes rounds.
  EXPECT_GE(writers[0].retries + writers[1].retries, kTimes);
  Result<RangeResult> final = Await(client_->Range(key));
  ASSERT_TRUE(final.ok());
  ASSERT_EQ(final.value().kvs.size(), 1u);
  EXPECT_EQ(final.value().kvs[0].value, std::to_string(2 * kTimes));
  // The version counts the writes since the key was created, so 20 also proves that no losing
  // transaction wrote anything.
  EXPECT_EQ(final.value().kvs[0].version, 2 * kTimes);
}

// Checks each compare target with one row that holds and one that does not, then uses a comparison
// to take a lock and delete another key in one transaction.
TEST_F(EtcdClientTest, TxnComparesEachTarget) {
  const std::string key = prefix_ + "k";
  Result<int64_t> put = Await(client_->Put(key, "v1"));
  ASSERT_TRUE(put.ok());
  Result<RangeResult> read = Await(client_->Range(key));
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.value().kvs.size(), 1u);
  // The expected revisions are taken from a read, as their numbers depend on what other tests
  // wrote before.
  const KeyValue kv = read.value().kvs[0];
  struct Case {
    Compare::Target target;
    int64_t number;
    std::string value;
    bool holds;
  };
  // Rows that compare a number leave the value empty, and rows that compare the value leave the
  // number 0; the target picks which of the two counts.
  const std::vector<Case> cases = {
      {Compare::Target::kCreateRevision, kv.create_revision, "", true},
      {Compare::Target::kCreateRevision, 0, "", false},
      {Compare::Target::kModRevision, kv.mod_revision, "", true},
      {Compare::Target::kModRevision, kv.mod_revision - 1, "", false},
      {Compare::Target::kVersion, 1, "", true},
      {Compare::Target::kVersion, 2, "", false},
      {Compare::Target::kValue, 0, "v1", true},
      {Compare::Target::kValue, 0, "v2", false},
  };
  for (const Case& c : cases) {
    Compare compare;
    compare.key = key;
    compare.target = c.target;
    compare.number = c.number;
    compare.value = c.value;
    std::vector<Compare> compares = {compare};
    // With both branches empty the transaction only answers whether the comparison held. It leaves
    // the key as it was, so the revisions read above stay right for every row.
    Result<TxnResult> txn = Await(client_->Txn(std::move(compares), {}, {}));
    ASSERT_TRUE(txn.ok()) << txn.error().Message();
    EXPECT_EQ(txn.value().succeeded, c.holds) << static_cast<int>(c.target) << " " << c.number << " " << c.value;
  }
  // A key that does not exist has create revision 0: the "create if absent" lock.
  Compare absent;
  absent.key = prefix_ + "lock";
  absent.target = Compare::Target::kCreateRevision;
  absent.number = 0;
  TxnOp take;
  take.key = absent.key;
  take.value = "me";
  // Put in the same branch as the lock, so that one transaction carries two kinds of operation
  // that take effect together.
  TxnOp del;
  del.kind = TxnOp::Kind::kDelete;
  del.key = key;
  // The first pass finds no lock, creates it and deletes the key. In the second the lock has a
  // creation revision above 0, so the same comparison fails and nothing is done.
  for (const bool first : {true, false}) {
    std::vector<Compare> compares = {absent};
    std::vector<TxnOp> success = {take, del};
    Result<TxnResult> txn = Await(client_->Txn(std::move(compares), std::move(success), {}));
    ASSERT_TRUE(txn.ok()) << txn.error().Message();
    EXPECT_EQ(txn.value().succeeded, first);
  }
  Result<RangeResult> gone = Await(client_->Range(key));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone.value().kvs.empty());
}

// The lease lasts far longer than the test should take, so a key that disappears has gone because
// of the revoke and not by expiry.
TEST_F(EtcdClientTest, RevokedLeaseTakesItsKeysAndCannotBeKeptAlive) {
  Result<int64_t> lease = Await(client_->LeaseGrant(std::chrono::seconds(60)));
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  // Zero means "no lease" on a key, so it can never be the id of a granted one.
  ASSERT_NE(lease.value(), 0);
  const std::string key = prefix_ + "held";
  Result<int64_t> put = Await(client_->Put(key, "x", lease.value()));
  ASSERT_TRUE(put.ok()) << put.error().Message();
  Result<RangeResult> held = Await(client_->Range(key));
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held.value().kvs.size(), 1u);
  // The key itself names the lease it hangs on; this shows that the put really passed the id on.
  EXPECT_EQ(held.value().kvs[0].lease, lease.value());
  Status alive = Await(client_->LeaseKeepAlive(lease.value()));
  EXPECT_TRUE(alive.ok()) << alive.error().Message();

  Status revoked = Await(client_->LeaseRevoke(lease.value()));
  ASSERT_TRUE(revoked.ok()) << revoked.error().Message();
  Result<RangeResult> gone = Await(client_->Range(key));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone.value().kvs.empty());
  // Keeping a revoked lease alive has to be an error. A caller that saw success would go on
  // believing that its keys are still held.
  Status late = Await(client_->LeaseKeepAlive(lease.value()));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().Message().find("expired"), std::string::npos) << late.error().Message();
  // The member's own errors come back with its text: the lease is unknown now.
  Status twice = Await(client_->LeaseRevoke(lease.value()));
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().Message().find("lease not found"), std::string::npos) << twice.error().Message();
  // A put that names an unknown lease must fail as a whole; writing the key without a lease would
  // leave it behind forever.
  Result<int64_t> orphan = Await(client_->Put(key, "y", lease.value()));
  ASSERT_FALSE(orphan.ok());
  EXPECT_NE(orphan.error().Message().find("lease not found"), std::string::npos) << orphan.error().Message();
}

// Checks that a single keep-alive only renews the lease for a while, and that the key goes by
// itself once the renewals stop.
TEST_F(EtcdClientTest, LeaseNotKeptAliveExpires) {
  Result<int64_t> lease = Await(client_->LeaseGrant(std::chrono::seconds(2)));
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  const std::string key = prefix_ + "ephemeral";
  ASSERT_TRUE(Await(client_->Put(key, "x", lease.value())).ok());
  ASSERT_TRUE(Await(client_->LeaseKeepAlive(lease.value())).ok());
  bool gone = false;
  // Polls instead of sleeping for the two seconds, because a member may grant a longer time than
  // asked for and removes expired leases with some delay. The loop ends at the first read that
  // finds no key, or after a minute.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !gone && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Result<RangeResult> range = Await(client_->Range(key));
    ASSERT_TRUE(range.ok()) << range.error().Message();
    gone = range.value().kvs.empty();
  }
  EXPECT_TRUE(gone);
  Status late = Await(client_->LeaseKeepAlive(lease.value()));
  EXPECT_FALSE(late.ok());
}

// ---- watch ----

struct Seen {
  // The events of all batches in one list, so tests need not care how the member grouped them.
  std::vector<WatchEvent> events;
  std::vector<int64_t> revisions;  // the revision of each batch, empty ones included
};

// Runs a watch that records everything in *seen. The callback and a stop condition that reads the
// same record run on one io_context with one thread, so they need no lock. The record must outlive
// the watch; the client, the keys and the condition are held by the coroutine itself.
asio::awaitable<Status> watchUntil(std::shared_ptr<Client> client, std::string key, std::string rangeEnd, int64_t start,
                                   Seen* seen, std::function<bool()> stop) {
  Client::OnEvents onEvents = [seen](const std::vector<WatchEvent>& events, int64_t revision) {
    seen->events.insert(seen->events.end(), events.begin(), events.end());
    // Recorded even when the batch has no events, as such a batch still tells how far the watch
    // has come.
    seen->revisions.push_back(revision);
  };
  Status ended =
      co_await client->Watch(std::move(key), std::move(rangeEnd), start, std::move(onEvents), std::move(stop));
  co_return ended;
}

// Waits without blocking the thread, so that a watch on the same io_context goes on running in the
// meantime. The put's result replaces whatever *out held before.
asio::awaitable<void> putLater(std::shared_ptr<Client> client, std::string key, std::string value,
                               std::chrono::milliseconds after, Result<int64_t>* out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(after);
  co_await timer.async_wait(asio::use_awaitable);
  *out = co_await client->Put(std::move(key), std::move(value));
}

// Starts a watch one revision after the first put, so that put must not appear. The put of "1",
// the put to "b" and the delete come from history, and the fourth change is made while the watch
// is running.
TEST_F(EtcdClientTest, WatchDeliversPastAndNewChangesInOrderUntilStopped) {
  Result<int64_t> before = Await(client_->Put(prefix_ + "a", "0"));
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(Await(client_->Put(prefix_ + "a", "1")).ok());
  ASSERT_TRUE(Await(client_->Put(prefix_ + "b", "2")).ok());
  ASSERT_TRUE(Await(client_->Delete(prefix_ + "a")).ok());
  ASSERT_TRUE(Await(client_->Put("/t/outside", "x")).ok());  // not under the prefix

  // Three past changes from the start revision on, then one made while the watch runs.
  asio::io_context io;
  Seen seen;
  std::optional<Status> ended;
  // Starts as an error, so that a put that never ran is reported as a failure.
  Result<int64_t> live = Error("not yet");
  // Four is the three past changes and the live one. The key outside the prefix would make it
  // five, or push out an expected one, and fail the comparison below.
  auto stop = [&seen] { return seen.events.size() >= 4; };
  asio::co_spawn(io,
                 storeInto(watchUntil(client_, prefix_, PrefixEnd(prefix_), before.value() + 1, &seen, stop), &ended),
                 asio::detached);
  // The delay gives the watch time to deliver the past changes first, so this one should reach it
  // as news.
  asio::co_spawn(io, putLater(client_, prefix_ + "c", "3", std::chrono::milliseconds(300), &live), asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the watch did not end";
  EXPECT_TRUE(ended->ok()) << ended->error().Message();
  ASSERT_TRUE(live.ok()) << live.error().Message();

  struct Want {
    WatchEvent::Type type;
    std::string key, value;
  };
  const std::vector<Want> want = {{WatchEvent::Type::kPut, prefix_ + "a", "1"},
                                  {WatchEvent::Type::kPut, prefix_ + "b", "2"},
                                  {WatchEvent::Type::kDelete, prefix_ + "a", ""},
                                  {WatchEvent::Type::kPut, prefix_ + "c", "3"}};
  ASSERT_EQ(seen.events.size(), want.size());
  // Each event must be newer than the one before, starting from the put that was left out. A
  // delete counts as well: its mod revision is that of the deletion.
  int64_t last = before.value();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen.events[i].type, want[i].type) << i;
    EXPECT_EQ(seen.events[i].kv.key, want[i].key) << i;
    EXPECT_EQ(seen.events[i].kv.value, want[i].value) << i;
    EXPECT_GT(seen.events[i].kv.mod_revision, last) << i;
    last = seen.events[i].kv.mod_revision;
  }
  EXPECT_EQ(seen.events.back().kv.mod_revision, live.value());
  // A batch's revision is that of the store when it was sent, so it cannot be older than the last
  // event inside it.
  EXPECT_GE(seen.revisions.back(), live.value());
}

// No key under this prefix ever changes, so the watch has to consult its stop condition without an
// event to prompt it. If it asked only after a batch of changes, it would hang and leave the
// result empty.
TEST_F(EtcdClientTest, IdleWatchEndsWhenStopSays) {
  asio::io_context io;
  Seen seen;
  std::optional<Status> ended;
  std::atomic<bool> stopNow{false};
  asio::co_spawn(
      io, storeInto(watchUntil(client_, prefix_, PrefixEnd(prefix_), 0, &seen, [&] { return stopNow.load(); }), &ended),
      asio::detached);
  asio::steady_timer timer(io);
  timer.expires_after(std::chrono::milliseconds(500));
  // Runs on the same io_context as the watch, so it can fire only if the idle watch leaves the
  // thread free.
  timer.async_wait([&](boost::system::error_code) { stopNow = true; });
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the watch did not end";
  EXPECT_TRUE(ended->ok()) << ended->error().Message();
  EXPECT_TRUE(seen.events.empty());
}

// Compacting at the second put's revision removes the history before it, and the watch then asks
// to start at the first put. It has to fail; starting later without a word would hide a lost
// change from the caller.
TEST_F(EtcdClientTest, WatchFromACompactedRevisionFailsSayingSo) {
  Result<int64_t> first = Await(client_->Put(prefix_ + "k", "1"));
  ASSERT_TRUE(first.ok());
  Result<int64_t> second = Await(client_->Put(prefix_ + "k", "2"));
  ASSERT_TRUE(second.ok());
  const testing::ProcessResult compacted =
      server_->Curl("/v3/kv/compaction", "{\"revision\":\"" + std::to_string(second.value()) + "\"}");
  ASSERT_EQ(compacted.status, 0) << compacted.err;
  Seen seen;
  // The stop condition never holds, so only an error can end this watch within the minute.
  Status ended = Await(watchUntil(client_, prefix_, PrefixEnd(prefix_), first.value(), &seen, [] { return false; }));
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(ended.error().Message().find("compacted"), std::string::npos) << ended.error().Message();
  EXPECT_TRUE(seen.events.empty());
}

// ---- endpoints ----

// A member that answers every request with the same canned reply; counts the connections.
class CannedMember {
 public:
  // Listens before the thread starts, so the endpoint can be used as soon as the constructor
  // returns; early connections wait in the backlog. Port 0 lets the system pick a free port.
  explicit CannedMember(std::string reply) : reply_(std::move(reply)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedMember() {
    boost::system::error_code ignored;
    // Set before the wake-up connection is made. In the other order the thread could accept that
    // connection, still find the flag down and wait for a request that never comes.
    stopping_ = true;
    // Wakes the blocking accept.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int Connections() const { return connections_.load(); }

 private:
  // Serves one connection at a time with blocking calls; the io_context is never run.
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // Checked again after the accept, so the destructor's own connection is neither counted nor
      // answered.
      if (ec || stopping_) break;
      ++connections_;
      // The request is small; read what came, answer, close.
      char buffer[4096];
      // Errors from here on go into ec and are not looked at. A client may well hang up early, for
      // example when the reply is over its size limit, and an exception would end the whole test
      // process from this thread.
      socket.read_some(asio::buffer(buffer), ec);
      asio::write(socket, asio::buffer(reply_), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  std::string reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  // Started in the constructor's body, when all members are initialised, including the two
  // declared after it that the thread uses.
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

// The length is computed from the body, so the client knows where the reply ends. The reason
// phrase is a dummy, which leaves only the status code and the body to tell the client what went
// wrong.
std::string HttpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A port nothing listens on.
std::string ClosedEndpoint() {
  asio::io_context io;
  // Binds to learn a port that is free right now, then closes it, so that connecting to it is
  // refused at once and no time-out is needed.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// Puts the only working member last, so a first call must get past three different kinds of
// failure. Connections to the third member show how often a client has gone down the list.
TEST_F(EtcdClientTest, FailsOverToTheNextMemberAndStaysThere) {
  // Members that cannot serve: a closed port, one that never answers (its connections wait in
  // the backlog), and one that has lost its leader.
  asio::io_context io;
  // The system completes the connection for a listening socket even if nobody accepts it. The
  // client therefore connects and sends, and only its request time-out moves it on.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string silentEndpoint = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  CannedMember noLeader(
      HttpReply(503, R"({"error":"etcdserver: no leader","message":"etcdserver: no leader","code":14})"));
  ClientSettings settings;
  settings.endpoints = {ClosedEndpoint(), silentEndpoint, noLeader.Endpoint(), server_->Endpoint()};
  // Keeps the wait at the silent member short, well within the minute that the test allows.
  settings.request_timeout = std::chrono::seconds(2);
  // Takes the store's present revision, so the watch can start right after it. The put is then
  // delivered even if it lands before the watch has found its way to the working member.
  Result<RangeResult> now = Await(client_->Range(prefix_));
  ASSERT_TRUE(now.ok());
  // A watch goes through the same members, while a put does.
  std::shared_ptr<Client> watcher = MakeClient(settings);
  ASSERT_NE(watcher, nullptr);
  Seen early;
  std::optional<Status> watchedEarly;
  Result<int64_t> put = Error("not yet");
  asio::co_spawn(io,
                 storeInto(watchUntil(watcher, prefix_, PrefixEnd(prefix_), now.value().revision + 1, &early,
                                      [&early] { return !early.events.empty(); }),
                           &watchedEarly),
                 asio::detached);
  // A second client with the same list, so that both have to go through the failing members on
  // their own.
  std::shared_ptr<Client> client = MakeClient(settings);
  ASSERT_NE(client, nullptr);
  asio::co_spawn(io, putLater(client, prefix_ + "k", "v", std::chrono::milliseconds(0), &put), asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(put.ok()) << put.error().Message();
  ASSERT_TRUE(watchedEarly.has_value());
  EXPECT_TRUE(watchedEarly->ok()) << watchedEarly->error().Message();
  ASSERT_EQ(early.events.size(), 1u);
  EXPECT_EQ(early.events[0].kv.mod_revision, put.value());
  // One connection from the watcher and one from the client that did the put.
  EXPECT_EQ(noLeader.Connections(), 2);
  // The member that worked is asked first from now on.
  for (int i = 0; i < 3; ++i) {
    Result<RangeResult> range = Await(client->Range(prefix_ + "k"));
    ASSERT_TRUE(range.ok()) << range.error().Message();
    ASSERT_EQ(range.value().kvs.size(), 1u);
  }
  // The same must hold for a watch on the client that has already found the working member. It
  // starts at the put's own revision, so the first event comes at once and ends it.
  Seen seen;
  Status watched = Await(
      watchUntil(client, prefix_, PrefixEnd(prefix_), put.value(), &seen, [&seen] { return !seen.events.empty(); }));
  EXPECT_TRUE(watched.ok()) << watched.error().Message();
  // Still two: neither the three reads nor the watch went back to the start of the list.
  EXPECT_EQ(noLeader.Connections(), 2);
}

// Each case must fail with a message that holds all its texts. When several endpoints fail, the
// message has to tell what happened at each, so the second case looks for the refused connection
// as well as the HTTP status.
TEST_F(EtcdClientTest, ErrorsNameTheirCause) {
  // A member's own error that another member would repeat is not retried elsewhere.
  CannedMember badRequest(HttpReply(400, R"({"error":"etcdserver: key is not provided","code":3})"));
  CannedMember notJson(HttpReply(502, "<html>bad gateway</html>"));
  // Well-formed apart from its size: the value alone is 4096 bytes, four times the limit set
  // below, so only the limit can be the reason for the failure.
  CannedMember big(HttpReply(
      200, R"({"header":{"revision":"1"},"kvs":[{"key":"YQ==","value":")" + std::string(4096, 'A') + R"("}]})"));
  struct Case {
    std::vector<std::string> endpoints;
    std::vector<std::string> texts;  // each in the error
    int badRequestConnections;
  };
  // The second endpoint in the first case is a working member. Had the client moved on to it, the
  // call would have succeeded and the test would fail.
  const std::vector<Case> cases = {
      {{badRequest.Endpoint(), server_->Endpoint()}, {"key is not provided"}, 1},
      {{ClosedEndpoint(), notJson.Endpoint()}, {"no endpoint answered", "refused", "HTTP 502"}, 1},
      {{big.Endpoint()}, {"no endpoint answered", "body limit"}, 1},
  };
  for (const Case& c : cases) {
    ClientSettings settings;
    settings.endpoints = c.endpoints;
    settings.max_reply = 1024;
    std::shared_ptr<Client> client = MakeClient(settings);
    ASSERT_NE(client, nullptr);
    Result<RangeResult> range = Await(client->Range("a"));
    ASSERT_FALSE(range.ok()) << c.endpoints[0];
    for (const std::string& text : c.texts) {
      EXPECT_NE(range.error().Message().find(text), std::string::npos) << range.error().Message();
    }
  }
  // Exactly one connection also shows that the refused request was not tried again at the same
  // member.
  EXPECT_EQ(badRequest.Connections(), 1);
}

// A watch reply streamed by a hand-made member: the header, then each piece as one chunk.
std::string StreamedReply(int status, const std::vector<std::string>& pieces) {
  // No Content-Length here: the body's end is marked by the last, empty chunk, as in a stream
  // whose length is not known beforehand.
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const std::string& piece : pieces) {
    // The chunk size is written in hexadecimal, so a piece of 20 bytes is announced as "14". A
    // piece must not be empty, because a size of 0 would end the body early.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Feeds the watch one prepared stream for each case. Objects are separated by line breaks and not
// by chunks, so one object may span several chunks. Each stream ends in an error, even the good
// one, since a member that closes a watch has not been asked to.
TEST(EtcdClientWatchStream, ObjectsAreTakenAsTheyComeAndBadOnesEndTheWatch) {
  // The member's confirmation that the watch exists. It is no batch, so its revision 6 is missing
  // from the expected lists.
  const std::string created = R"({"result":{"header":{"revision":"6"},"created":true}})"
                              "\n";
  // Carries a revision but no events, and is expected as an empty batch with revision 7.
  const std::string progress = R"({"result":{"header":{"revision":"7"}}})"
                               "\n";
  // One event split across two chunks, the line break in the second.
  const std::string event =
      R"({"result":{"header":{"revision":"8"},"events":[{"type":"DELETE","kv":{"key":"YQ==","mod_revision":"8"}}]}})";
  struct Case {
    std::string name;
    std::string reply;
    std::vector<int64_t> revisions;  // of the batches delivered
    std::string error;
  };
  // The oversized object never gets its line break. The client has to give up once it has gathered
  // more than the limit, instead of collecting bytes until an end turns up.
  const std::vector<Case> cases = {
      {"member ends the stream",
       StreamedReply(200, {created, progress, event.substr(0, 20), event.substr(20) + "\n"}),
       {7, 8},
       "ended the stream"},
      {"object longer than max_reply",
       StreamedReply(200, {created, "{\"result\":{\"x\":\"" + std::string(3000, 'x')}),
       {},
       "exceeds 1024 bytes"},
      {"error in the stream",
       StreamedReply(200, {created, R"({"error":{"grpc_code":2,"message":"boom"}})"
                                    "\n"}),
       {},
       "boom"},
      {"cancelled",
       StreamedReply(200, {created, R"({"result":{"canceled":true,"cancel_reason":"why"}})"
                                    "\n"}),
       {},
       "cancelled by the server: why"},
      {"not JSON", StreamedReply(200, {"<html>\n"}), {}, "not JSON"},
      {"bad base64",
       StreamedReply(200, {R"({"result":{"events":[{"kv":{"key":"!!"}}]}})"
                           "\n"}),
       {},
       "not base64"},
      {"error status", HttpReply(503, R"({"error":"etcdserver: no leader","code":14})"), {}, "no leader"},
  };
  for (const Case& c : cases) {
    CannedMember member(c.reply);
    ClientSettings settings;
    settings.endpoints = {member.Endpoint()};
    settings.max_reply = 1024;
    std::shared_ptr<Client> client = MakeClient(settings);
    ASSERT_NE(client, nullptr);
    Seen seen;
    // The condition never asks to stop, so the reason for the end has to come from the stream.
    Status ended = Await(watchUntil(client, "a", "", 0, &seen, [] { return false; }));
    ASSERT_FALSE(ended.ok()) << c.name;
    EXPECT_NE(ended.error().Message().find(c.error), std::string::npos) << c.name << ": " << ended.error().Message();
    EXPECT_EQ(seen.revisions, c.revisions) << c.name;
    // Only the first case delivers two batches. The progress one adds no event, so the list holds
    // just the split delete, put together again and with its key decoded from base64.
    if (c.revisions.size() == 2) {
      ASSERT_EQ(seen.events.size(), 1u);
      EXPECT_EQ(seen.events[0].type, WatchEvent::Type::kDelete);
      EXPECT_EQ(seen.events[0].kv.key, "a");
      EXPECT_EQ(seen.events[0].kv.mod_revision, 8);
    }
  }
}

// Uses a member of its own, because killing the shared one would break the tests that run after
// this.
TEST(EtcdClientWatchStream, EndsWithAnErrorWhenTheMemberGoes) {
  EtcdServer server;
  const Status started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::shared_ptr<Client> client = MakeClient(server.Endpoint());
  ASSERT_NE(client, nullptr);
  // Gives the watch something to deliver at once: it starts at this put's revision, and the first
  // event then triggers the kill.
  Result<int64_t> put = Await(client->Put("k", "v"));
  ASSERT_TRUE(put.ok());
  asio::io_context io;
  Seen seen;
  std::optional<Status> ended;
  // The member is killed once the watch has shown it is running.
  Client::OnEvents onEvents = [&](const std::vector<WatchEvent>& events, int64_t) {
    seen.events.insert(seen.events.end(), events.begin(), events.end());
    // Called from inside the watch's callback, so the stream is certainly open when the member
    // goes.
    server.Stop();
  };
  asio::co_spawn(io, storeInto(client->Watch("k", "", put.value(), onEvents, [] { return false; }), &ended),
                 asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the watch did not end";
  // A lost member must not look like a normal stop, or the caller would not know that it has to
  // start the watch again.
  EXPECT_FALSE(ended->ok());
  EXPECT_EQ(seen.events.size(), 1u);
}

// Plain http is accepted only for loopback addresses, and https for others too. Every endpoint is
// checked, so one bad entry after a good one still refuses the whole list. A client certificate
// without its key is refused as well.
TEST(EtcdClientMake, RefusesUnusableSettings) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string ca_file, cert_file, key_file;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, "", "", "", "no endpoint"},
      {{"http://10.0.0.5:2379"}, "", "", "", "loopback"},
      {{"http://127.0.0.1:2379", "http://etcd.example:2379"}, "", "", "", "loopback"},
      {{"http://192.168.1.1"}, "", "", "", "loopback"},
      {{"ftp://127.0.0.1:2379"}, "", "", "", "not an http"},
      {{"http://127.0.0.1:99999"}, "", "", "", "bad port"},
      {{"http://127.0.0.1:2379/v3"}, "", "", "", "only scheme"},
      {{"https://10.0.0.5:2379"}, "/nonexistent/ca.pem", "", "", "CA file"},
      {{"https://10.0.0.5:2379"}, "", "/nonexistent/c.pem", "", "both"},
      {{"http://127.0.0.1:2379", "http://localhost:2379", "http://[::1]:2379", "http://127.8.9.10"}, "", "", "", ""},
      {{"https://10.0.0.5:2379", "https://[fd00::1]:2379", "https://etcd.example"}, "", "", "", ""},
  };
  for (const Case& c : cases) {
    ClientSettings settings;
    settings.endpoints = c.endpoints;
    settings.ca_file = c.ca_file;
    settings.cert_file = c.cert_file;
    settings.key_file = c.key_file;
    // Calls Make directly, since the helper above would report each expected refusal as a test
    // failure. Nothing listens for the accepted rows, so the settings have to be judged without a
    // connection.
    Result<std::shared_ptr<Client>> made = Client::Make(settings);
    const std::string name = c.endpoints.empty() ? "(none)" : c.endpoints.back();
    if (c.error.empty()) {
      EXPECT_TRUE(made.ok()) << name << ": " << made.error().Message();
    } else {
      ASSERT_FALSE(made.ok()) << name;
      EXPECT_NE(made.error().Message().find(c.error), std::string::npos) << name << ": " << made.error().Message();
    }
  }
}

// The member demands a client certificate, and the client checks the member's chain and address.
// Each case but the first two breaks one of these conditions, and the put must then fail.
TEST(EtcdClientTls, MemberAndClientCertificatesAreVerified) {
  EtcdServer server;
  const Status started = server.Start(EtcdServerOptions{.tls = true, .client_cert_auth = true});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  const std::string byName = "https://localhost:" + std::to_string(server.ClientPort());
  struct Case {
    std::string name, endpoint, ca, cert, key;
    std::string error;  // empty: works
  };
  const std::vector<Case> cases = {
      {"by address", server.Endpoint(), server.CaFile(), server.ClientCertFile(), server.ClientKeyFile(), ""},
      {"by name", byName, server.CaFile(), server.ClientCertFile(), server.ClientKeyFile(), ""},
      // Under TLS 1.3 the member refuses after the client's handshake is over: the refusal shows as
      // its alert or as a reset, whichever comes first.
      {"no client certificate", server.Endpoint(), server.CaFile(), "", "", "no endpoint answered"},
      {"certificate of another CA", server.Endpoint(), server.CaFile(), server.StrangerCertFile(),
       server.StrangerKeyFile(), "no endpoint answered"},
      // The member's certificate does not chain to this root.
      {"wrong trust root", server.Endpoint(), server.StrangerCertFile(), server.ClientCertFile(),
       server.ClientKeyFile(), "certificate verify failed"},
      // The member also listens on 127.0.0.2, which its certificate does not name.
      {"address not in the certificate", "https://127.0.0.2:" + std::to_string(server.ClientPort()), server.CaFile(),
       server.ClientCertFile(), server.ClientKeyFile(), "IP address mismatch"},
      {"system trust store", server.Endpoint(), "", server.ClientCertFile(), server.ClientKeyFile(),
       "certificate verify failed"},
  };
  ClientSettings good;
  good.endpoints = {server.Endpoint()};
  good.ca_file = server.CaFile();
  good.cert_file = server.ClientCertFile();
  good.key_file = server.ClientKeyFile();
  // A client known to work, used to look into the store after a case whose own client cannot get
  // in.
  std::shared_ptr<Client> goodClient = MakeClient(good);
  ASSERT_NE(goodClient, nullptr);
  for (const Case& c : cases) {
    ClientSettings settings;
    settings.endpoints = {c.endpoint};
    settings.ca_file = c.ca;
    settings.cert_file = c.cert;
    settings.key_file = c.key;
    std::shared_ptr<Client> client = MakeClient(settings);
    ASSERT_NE(client, nullptr) << c.name;
    // The key has the case's name in it, so a write by one case cannot be taken for that of
    // another.
    Result<int64_t> put = Await(client->Put("/tls/" + c.name, "v"));
    if (c.error.empty()) {
      ASSERT_TRUE(put.ok()) << c.name << ": " << put.error().Message();
      Result<RangeResult> range = Await(client->Range("/tls/" + c.name));
      ASSERT_TRUE(range.ok()) << c.name;
      ASSERT_EQ(range.value().kvs.size(), 1u);
      Seen seen;
      // The watch is tried over TLS as well as the plain calls. It starts at the put's revision,
      // so it gets its event and ends without another write.
      Status watched =
          Await(watchUntil(client, "/tls/" + c.name, "", put.value(), &seen, [&seen] { return !seen.events.empty(); }));
      EXPECT_TRUE(watched.ok()) << c.name << ": " << watched.error().Message();
    } else {
      ASSERT_FALSE(put.ok()) << c.name;
      EXPECT_NE(put.error().Message().find(c.error), std::string::npos) << c.name << ": " << put.error().Message();
      // Nothing was written on the way.
      Result<RangeResult> range = Await(goodClient->Range("/tls/" + c.name));
      ASSERT_TRUE(range.ok()) << c.name << ": " << range.error().Message();
      EXPECT_TRUE(range.value().kvs.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velanx::platform::etcd
