// The real engine with a cluster file, in private namespaces with a real etcd: the table is kept
// in etcd and followed from it; a cluster file that cannot be used leaves a single node.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/process.h"

namespace {

using velanx::testing::RunInNamespace;

const std::string kHelpers = R"sh(
mkdir -p /opt/t
wait_check() {  # until the engine answers the health check, at most 3 s
  for i in $(seq 1 300); do [ "$($VELANX msg check 2>/dev/null)" = kcehc ] && return 0; sleep 0.01; done
  return 1
}
wait_for() {  # until the command succeeds, at most 30 s
  for i in $(seq 1 3000); do eval "$1" >/dev/null 2>&1 && return 0; sleep 0.01; done
  echo "timed out: $1"; return 1
}
start_etcd() {
  etcd --name t --data-dir /opt/t/etcd --listen-client-urls http://127.0.0.1:2379 \
    --advertise-client-urls http://127.0.0.1:2379 --listen-peer-urls http://127.0.0.1:2380 \
    --initial-advertise-peer-urls http://127.0.0.1:2380 --initial-cluster t=http://127.0.0.1:2380 \
    > /opt/t/etcd.log 2>&1 &
  wait_for "etcdctl --endpoints=http://127.0.0.1:2379 get x"
}
get() { etcdctl --endpoints=http://127.0.0.1:2379 get /velanx/mappings --print-value-only; }
)sh";

std::string StripPrefixes(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )", std::regex::multiline);
  return std::regex_replace(log, prefix, "");
}

TEST(ClusterEngineTest, TheTableIsKeptInEtcdAndFollowedFromIt) {
  const auto r = RunInNamespace(kHelpers + R"sh(
start_etcd
mkdir -p /opt/velanx/data && printf 'local.example 8001\n' > /opt/velanx/data/forward_targets.txt
$VELANX cluster join http://127.0.0.1:2379 > /dev/null
$VELANX serve > /opt/t/out 2>&1 &
wait_check || echo "no answer"
wait_for '[ "$(get)" = "local.example 8001" ]'
$VELANX add a.example 8080
echo "etcd: $(get)"
etcdctl --endpoints=http://127.0.0.1:2379 put /velanx/mappings "$(printf 'b.example 9090\nlocal.example 8001')" > /dev/null
wait_for '[ "$($VELANX list)" = "$(printf "b.example 9090\nlocal.example 8001")" ]'
echo "file: $(cat /opt/velanx/data/forward_targets.txt)"
echo ---
cat /opt/t/out
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_EQ(out.find("no answer"), std::string::npos) << out;
  EXPECT_EQ(out.find("timed out"), std::string::npos) << out;
  EXPECT_NE(out.find("etcd: local.example 8001\na.example 8080\n"), std::string::npos) << out;
  EXPECT_NE(out.find("file: b.example 9090\nlocal.example 8001\n---\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Loaded mappings from: /opt/velanx/data/forward_targets.txt\nServing http://local.example\n"
                     "cluster: sharing the mappings through etcd at http://127.0.0.1:2379\n"),
            std::string::npos)
      << out;
  // The watch seeds the cluster while the control task starts: either may log first.
  EXPECT_LT(out.find("cluster: sharing"), out.find("Started UDP server\n")) << out;
  EXPECT_NE(out.find("cluster: this node's table seeds the cluster's mappings (revision "), std::string::npos) << out;
  EXPECT_NE(out.find("New UDP message: add a.example 8080\nForwarding http://a.example to port 8080\n"
                     "Updating config file /opt/velanx/data/forward_targets.txt\n"
                     "Content: local.example 8001\na.example 8080\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("cluster: applying the mappings of revision "), std::string::npos) << out;
}

TEST(ClusterEngineTest, AnUnusableClusterFileLeavesASingleNode) {
  const auto r = RunInNamespace(kHelpers + R"sh(
mkdir -p /opt/velanx/data && printf 'endpoint http://127.0.0.1:2379\nbogus 1\n' > /opt/velanx/data/cluster.conf
$VELANX serve > /opt/t/out 2>&1 &
wait_check || echo "no answer"
$VELANX add a.example 8080
echo "file: $(cat /opt/velanx/data/forward_targets.txt)"
echo ---
cat /opt/t/out
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_EQ(out.find("no answer"), std::string::npos) << out;
  EXPECT_NE(out.find("file: a.example 8080\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Loaded mappings from: /opt/velanx/data/forward_targets.txt\n"
                     "cluster: /opt/velanx/data/cluster.conf: line 2: unknown setting \"bogus\"; running as a single "
                     "node\nStarted UDP server\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("cluster: sharing"), std::string::npos) << out;
}

}  // namespace
