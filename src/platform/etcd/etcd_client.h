// A client of an etcd v3 cluster through its JSON gateway (POST /v3/kv/range, /v3/kv/put,
// /v3/kv/deleterange, /v3/kv/txn, /v3/lease/grant, /v3/lease/keepalive, /v3/lease/revoke,
// /v3/watch), over HTTP/1.1: TLS with the cluster's CA and, when given, a client certificate,
// or plain HTTP to a loopback member only (keys and certificates travel through it).
//
// Keys and values are bytes (the gateway's base64 is this file's business). Every request goes to
// the first endpoint that answers, in the order given, starting with the one that last worked;
// each attempt is bounded by the request time-out and each reply by max_reply.
//
// Threads: any. Each call runs on the calling coroutine's executor with a connection of its own
// (requests are rare: mapping changes, issuance locks, validation look-ups), so one client may be
// shared by every thread. A watch keeps its connection for as long as it runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace velanx::platform::etcd {

struct ClientSettings {
  std::vector<std::string> endpoints;  // "https://10.0.0.5:2379", or "http://127.0.0.1:2379"
  std::string ca_file;                 // trust root of the members' certificates (https)
  std::string cert_file, key_file;     // the client certificate and key, both or neither
  std::chrono::milliseconds request_timeout{5000};
  size_t max_reply = 8 << 20;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;  // the store's revision when it was read
};

// One comparison of a transaction; each holds when the key's target EQUALS the value given
// (a key that does not exist has create_revision, mod_revision and version 0).
struct Compare {
  enum class Target { kCreateRevision, kModRevision, kVersion, kValue };
  std::string key;
  Target target = Target::kModRevision;
  int64_t number = 0;  // for the revisions and the version
  std::string value;   // for kValue
};

struct TxnOp {
  enum class Kind { kPut, kDelete, kRange };
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;      // kPut
  int64_t lease = 0;      // kPut: 0 for none
  std::string range_end;  // kDelete, kRange: empty for the key alone
};

struct TxnResult {
  bool succeeded = false;
  int64_t revision = 0;
  std::vector<RangeResult> ranges;  // one per kRange op of the branch that ran, in order
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for a delete: the key and mod_revision only
};

// The end of the range of keys that start with prefix (etcd's range_end for a prefix).
std::string PrefixEnd(std::string_view prefix);

// Transaction parts, spelled once for every user.
inline Compare KeyAbsent(std::string key) {
  Compare c;
  c.key = std::move(key);
  c.target = Compare::Target::kCreateRevision;
  return c;
}
inline Compare ModRevisionIs(std::string key, int64_t revision) {
  Compare c;
  c.key = std::move(key);
  c.target = Compare::Target::kModRevision;
  c.number = revision;
  return c;
}
inline TxnOp PutOp(std::string key, std::string value, int64_t lease = 0) {
  TxnOp o;
  o.kind = TxnOp::Kind::kPut;
  o.key = std::move(key);
  o.value = std::move(value);
  o.lease = lease;
  return o;
}
inline TxnOp KeyOp(TxnOp::Kind kind, std::string key) {
  TxnOp o;
  o.kind = kind;
  o.key = std::move(key);
  return o;
}

class Client {
 public:
  // Fails when the settings are unusable (no endpoint, a plain-HTTP endpoint that is not on
  // loopback, a certificate file that cannot be loaded).
  static Result<std::shared_ptr<Client>> Make(ClientSettings settings);
  virtual ~Client() = default;

  virtual boost::asio::awaitable<Result<RangeResult>> Range(std::string key, std::string range_end = {}) = 0;
  // The revision of the change.
  virtual boost::asio::awaitable<Result<int64_t>> Put(std::string key, std::string value, int64_t lease = 0) = 0;
  virtual boost::asio::awaitable<Result<int64_t>> Delete(std::string key, std::string range_end = {}) = 0;
  virtual boost::asio::awaitable<Result<TxnResult>> Txn(std::vector<Compare> compare, std::vector<TxnOp> success,
                                                        std::vector<TxnOp> failure) = 0;

  // A lease's id; keys put with it go when it expires or is revoked.
  virtual boost::asio::awaitable<Result<int64_t>> LeaseGrant(std::chrono::seconds ttl) = 0;
  // One refresh; fails when the lease has expired already.
  virtual boost::asio::awaitable<Status> LeaseKeepAlive(int64_t lease) = 0;
  virtual boost::asio::awaitable<Status> LeaseRevoke(int64_t lease) = 0;

  // Watches [key, range_end) from start_revision (0: from now), calling on_events on the calling
  // executor with each batch and the revision it brought the store to, until the connection
  // fails, the watch is cancelled by the server (a compacted start revision), or `stop` returns
  // true when checked between batches (at least once a second). Returns why it ended; the caller
  // watches again from the revision after the last it saw.
  using OnEvents = std::function<void(const std::vector<WatchEvent>& events, int64_t revision)>;
  virtual boost::asio::awaitable<Status> Watch(std::string key, std::string range_end, int64_t start_revision,
                                               OnEvents on_events, std::function<bool()> stop) = 0;
};

}  // namespace velanx::platform::etcd
