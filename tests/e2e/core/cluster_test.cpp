// Three nodes serving the same domain through one etcd cluster, with the real binary. The world is
// built inside the test's namespaces: a bridge, an etcd cluster of three members (TLS on client
// and peer URLs, client certificates required, all made with openssl here), three velanx nodes
// (each with its own network namespace and its own mount namespace holding a tmpfs on
// /opt/velanx, since the engine's paths and ports are fixed) and the CA (pebble with
// pebble-challtestsrv as its DNS, reached under the production directory's host name).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "testing/process.h"

namespace {

using velanx::testing::RunInNamespace;

// With VELANX_CLUSTER_TEST_NODE set, this program is the local service on port 8080 of that node:
// it answers "hello from node <name>", so a reply tells which node's service it came from.
int ServeNodeIfAsked() {
  const char* node = std::getenv("VELANX_CLUSTER_TEST_NODE");
  if (node == nullptr) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) ::_exit(1);
  const std::string body = std::string("hello from node ") + node;
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
}

const int kNodeService = ServeNodeIfAsked();

std::string Self() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The world. Addresses on the bridge br0 (10.78.0.1 in the test's own namespace): the CA 10.78.0.2,
// the etcd members m1..m3 10.78.0.11..13, the nodes a, b, c 10.78.0.21..23. The CA's DNS sends
// every name to node a unless told otherwise. pebble serves its directory at /dir on port 14000,
// so a static copy of it answers the production URL on port 443. Files: /opt/ca (the CA),
// /opt/pki (the etcd cluster's certificates), /opt/t (logs and results).
//
// Helpers for the scenarios: node N CMD runs CMD in node N's network and mount namespaces;
// ectl runs etcdctl against the whole cluster with a client certificate; wait_for CMD retries CMD
// for up to 20 s (within N CMD: for N s); start_nodes starts each node's service and engine and
// waits until they answer.
const std::string kWorld = R"sh(
set -e
BUDGET=${BUDGET:-100}
mkdir -p /opt/t /opt/ca /opt/pki /opt/etcd /opt/velanx
W=/opt/ca; P=/opt/pki
mkdir -p /run/netns /run/mntns
mount -t tmpfs tmpfs /run/netns; mount -t tmpfs tmpfs /run/mntns; mount --make-private /run/mntns
ip link add br0 type bridge; ip addr add 10.78.0.1/24 dev br0; ip link set br0 up
on_bridge() {
  ip netns add $1
  ip link add v-$1 type veth peer name eth0 netns $1
  ip link set v-$1 master br0 up
  ip netns exec $1 sh -c "ip link set lo up; ip addr add $2/24 dev eth0; ip link set eth0 up"
}
on_bridge ca 10.78.0.2
for i in 1 2 3; do on_bridge m$i 10.78.0.1$i; done
on_bridge a 10.78.0.21; on_bridge b 10.78.0.22; on_bridge c 10.78.0.23
addr() { case $1 in a) echo 10.78.0.21;; b) echo 10.78.0.22;; c) echo 10.78.0.23;; esac; }
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# The etcd cluster's CA; each member's certificate serves clients and peers and is a peer's client
# certificate too; each node has a client certificate of its own, and the test one as "admin".
cd $P
ec ca.key
openssl req -x509 -new -key ca.key -subj '/CN=velanx e2e etcd CA' -days 2 -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
for i in 1 2 3; do
  ec m$i.key
  openssl req -x509 -new -key m$i.key -CA ca.pem -CAkey ca.key -subj /CN=m$i -days 2 \
    -addext basicConstraints=critical,CA:FALSE -addext "subjectAltName=DNS:m$i,IP:10.78.0.1$i" \
    -addext extendedKeyUsage=serverAuth,clientAuth -out m$i.pem
done
for n in a b c admin; do
  ec $n.key
  openssl req -x509 -new -key $n.key -CA ca.pem -CAkey ca.key -subj /CN=node-$n -days 2 \
    -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=clientAuth -out $n.pem
done
EP=https://10.78.0.11:2379,https://10.78.0.12:2379,https://10.78.0.13:2379
CLUSTER=m1=https://10.78.0.11:2380,m2=https://10.78.0.12:2380,m3=https://10.78.0.13:2380
# Starts member $1 (again, on its data once it has some); its pid goes to /opt/t/m$1.pid.
member() {
  local i=$1
  ip netns exec m$i etcd --name m$i --data-dir /opt/etcd/m$i \
    --listen-client-urls https://10.78.0.1$i:2379 --advertise-client-urls https://10.78.0.1$i:2379 \
    --listen-peer-urls https://10.78.0.1$i:2380 --initial-advertise-peer-urls https://10.78.0.1$i:2380 \
    --initial-cluster $CLUSTER --initial-cluster-state new --initial-cluster-token velanx-e2e \
    --cert-file $P/m$i.pem --key-file $P/m$i.key --trusted-ca-file $P/ca.pem --client-cert-auth \
    --peer-cert-file $P/m$i.pem --peer-key-file $P/m$i.key --peer-trusted-ca-file $P/ca.pem \
    --peer-client-cert-auth >> /opt/t/m$i.log 2>&1 &
  echo $! > /opt/t/m$i.pid
}
for i in 1 2 3; do member $i; done
ectl() { ETCDCTL_API=3 etcdctl --endpoints=$EP --cacert $P/ca.pem --cert $P/admin.pem --key $P/admin.key "$@"; }
# Gives up at the time-out or once the scenario has used up its budget (seconds since the start),
# so that a world in which nothing works still ends with its logs.
within() {
  local end=$((SECONDS + $1)); shift
  while ! "$@"; do [ $SECONDS -lt $end ] && [ $SECONDS -lt $BUDGET ] || return 1; sleep 0.05; done
}
wait_for() { within 20 "$@"; }

# The CA.
cd $W
ec api-ca.key
openssl req -x509 -new -key api-ca.key -subj '/CN=test ACME API CA' -days 2 -out api-ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
ec api.key
openssl req -x509 -new -key api.key -CA api-ca.pem -CAkey api-ca.key -subj /CN=acme-v02.api.letsencrypt.org \
  -days 2 -addext 'subjectAltName=DNS:acme-v02.api.letsencrypt.org' -out api.pem
cat > pebble.json <<J
{"pebble": {"listenAddress": "10.78.0.2:14000", "managementListenAddress": "10.78.0.2:15000",
 "certificate": "$W/api.pem", "privateKey": "$W/api.key", "httpPort": 5002, "tlsPort": 443,
 "ocspResponderURL": "", "externalAccountBindingRequired": false}}
J
ip netns exec ca pebble-challtestsrv -dns01 127.0.0.1:8053 -management 127.0.0.1:8055 -defaultIPv4 10.78.0.21 \
  -defaultIPv6 "" -http01 "" -https01 "" -tlsalpn01 "" > chall.log 2>&1 &
wait_for sh -c "ip netns exec ca ss -Hlun 'sport = :8053' | grep -q ."
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
  ip netns exec ca pebble -config pebble.json -dnsserver 127.0.0.1:8053 > pebble.log 2>&1 &
echo "10.78.0.2 acme-v02.api.letsencrypt.org" > hosts; cat /etc/hosts >> hosts; mount --bind hosts /etc/hosts
cat /etc/ssl/certs/ca-certificates.crt api-ca.pem > bundle.pem
mount --bind bundle.pem /etc/ssl/certs/ca-certificates.crt
wait_for curl -sf -o dir.json https://acme-v02.api.letsencrypt.org:14000/dir
mkdir -p www; cp dir.json www/directory
(cd www && exec ip netns exec ca openssl s_server -quiet -accept 10.78.0.2:443 -cert $W/api.pem -key $W/api.key -WWW) \
  > sserver.log 2>&1 &
wait_for curl -sf -o /dev/null https://acme-v02.api.letsencrypt.org/directory
curl -sSf https://acme-v02.api.letsencrypt.org:15000/roots/0 > root.pem
challtest() { ip netns exec ca curl -sSf -d "$2" http://127.0.0.1:8055/$1; }

# Each node's mount namespace, made after the fake /etc/hosts and CA bundle so that it sees them.
for n in a b c; do
  touch /run/mntns/$n
  unshare --mount=/run/mntns/$n --propagation private mount -t tmpfs tmpfs /opt/velanx
done
node() { local n=$1; shift; nsenter --mount=/run/mntns/$n -- ip netns exec $n "$@"; }
answers() { [ "$(node $1 $VELANX msg check 2>/dev/null)" = kcehc ]; }
start_nodes() {
  local n
  for n in a b c; do
    ip netns exec $n env VELANX_CLUSTER_TEST_NODE=$n $SELF &
    node $n $VELANX serve > /opt/t/$n.out 2>&1 &
  done
  for n in a b c; do wait_for answers $n || echo "no engine on $n"; done
}
healthy() { ectl endpoint health > /opt/t/health 2>&1; }
wait_for healthy || { echo "etcd is not healthy"; cat /opt/t/health /opt/t/m1.log; }
set +e
echo "== world"
echo "health: $(sed -n 's/ is healthy.*/ healthy/p' /opt/t/health | sort | tr '\n' ' ')"
# Client certificates are required: the same request without one is turned away.
ETCDCTL_API=3 etcdctl --endpoints=$EP --cacert $P/ca.pem --dial-timeout=2s endpoint health > /dev/null 2>&1 \
  && echo "no client certificate: accepted" || echo "no client certificate: refused"
# The JSON gateway the nodes talk to, from a node's namespace across the bridge.
gateway() {
  ip netns exec b curl -sS --cacert $P/ca.pem "$@" -X POST https://10.78.0.12:2379/v3/kv/range \
    -d '{"key":"eA=="}' 2>&1 |
    grep -q '"revision"' && echo answers || echo "does not answer"
}
echo "gateway with a client certificate: $(gateway --cert $P/b.pem --key $P/b.key)"
echo "gateway without: $(gateway)"
for n in a b c; do
  node $n curl -sSf -o /dev/null https://acme-v02.api.letsencrypt.org/directory && echo "directory from $n: ok"
done
echo "== end of world"
)sh";

// The part of each scenario's output between "== name" and the next "== " line.
std::string Section(const std::string& out, const std::string& name) {
  const size_t at = out.find("== " + name + "\n");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  const size_t end = out.find("\n== ", start);
  return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

void ExpectWorld(const std::string& out) {
  const std::string world = Section(out, "world");
  EXPECT_NE(world.find("health: https://10.78.0.11:2379 healthy https://10.78.0.12:2379 healthy "
                       "https://10.78.0.13:2379 healthy \n"),
            std::string::npos)
      << world;
  EXPECT_NE(world.find("no client certificate: refused\n"), std::string::npos) << world;
  EXPECT_NE(world.find("gateway with a client certificate: answers\ngateway without: does not answer\n"),
            std::string::npos)
      << world;
  EXPECT_NE(world.find("directory from a: ok\ndirectory from b: ok\ndirectory from c: ok\n"), std::string::npos)
      << world;
}

std::string Script(const std::string& body) { return "SELF=" + Self() + "\n" + kWorld + body; }

// Without the cluster file the three nodes are three single nodes that happen to share a bridge:
// a mapping added on one stays there, nothing is written to etcd and no node mentions it.
TEST(ClusterE2eTest, WithoutTheClusterFileEachNodeIsASingleNodeInTheWorld) {
  const auto r = RunInNamespace(Script(R"sh(
start_nodes
echo "== single"
node a $VELANX add world.example 8080
for n in a b c; do echo "list $n: $(node $n $VELANX list 2>&1 | grep -c world.example)"; done
for n in a b c; do
  echo "file $n: $(node $n cat /opt/velanx/data/forward_targets.txt 2>/dev/null | grep -c world.example)"
done
# The CA validates node a across the bridge, and node b reaches a's service through a.
echo "b to a: $(ip netns exec b curl -sS --max-time 60 --cacert $W/root.pem \
  --resolve world.example:443:10.78.0.21 https://world.example/)"
echo "orders: $(grep -c 'POST /order-plz' $W/pebble.log)"
echo "velanx keys in etcd: $(ectl get --prefix /velanx/ --keys-only | grep -c .)"
for n in a b c; do echo "etcd in the log of $n: $(grep -ci etcd /opt/t/$n.out)"; done
echo "== logs"
for n in a b c; do echo "-- $n"; cat /opt/t/$n.out; done
)sh"),
                                std::chrono::seconds(90));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ExpectWorld(r.out);
  EXPECT_EQ(r.out.find("no engine"), std::string::npos) << r.out;
  const std::string single = Section(r.out, "single");
  EXPECT_NE(single.find("list a: 1\nlist b: 0\nlist c: 0\n"), std::string::npos) << single;
  EXPECT_NE(single.find("file a: 1\nfile b: 0\nfile c: 0\n"), std::string::npos) << single;
  EXPECT_NE(single.find("b to a: hello from node a\n"), std::string::npos) << single << r.out;
  EXPECT_NE(single.find("orders: 1\n"), std::string::npos) << single;
  EXPECT_NE(single.find("velanx keys in etcd: 0\n"), std::string::npos) << single;
  EXPECT_NE(single.find("etcd in the log of a: 0\netcd in the log of b: 0\netcd in the log of c: 0\n"),
            std::string::npos)
      << single << r.out;
}

// The cluster's scenarios in one world, in order: a mapping added on one node reaches the others;
// the first handshakes on all three nodes lead to one order per key kind, validated through a
// node that did not order; the cluster survives one member's loss; with etcd gone every node
// goes on serving what it has and orders nothing, and once etcd is back changes flow again.
//
// The first handshakes of each kind for shop.example: a and b race for the issuance lock at the
// same time; c's first handshake comes once an order has begun (its lock or its certificate is
// in etcd), so that the CA's DNS can send the validation to c, a node that certainly did not
// order. A second name then has its first handshakes on all three nodes at once.
TEST(ClusterE2eTest, ThreeNodesShareMappingsCertificatesAndIssuanceAndServeOnWithoutEtcd) {
  const auto r = RunInNamespace(Script(R"sh(
for n in a b c; do
  node $n $VELANX cluster join https://10.78.0.11:2379 https://10.78.0.12:2379 https://10.78.0.13:2379 \
    --ca $P/ca.pem --cert $P/$n.pem --key $P/$n.key > /opt/t/$n.join 2>&1
  echo "join $n: $? $(node $n test -s /opt/velanx/data/cluster.conf && echo written)"
done
start_nodes
lists() { node $1 $VELANX list 2>/dev/null | grep -qx "$2 $3"; }
in_file() { node $1 grep -qx "$2 $3" /opt/velanx/data/forward_targets.txt 2>/dev/null; }

echo "== shared mappings"
node a $VELANX add shop.example 8080 > /dev/null
for n in b c; do
  within 10 lists $n shop.example 8080 && echo "listed on $n" || echo "not listed on $n"
  within 10 in_file $n shop.example 8080 && echo "in the file of $n" || echo "not in the file of $n"
done

echo "== first handshakes"
challtest add-a '{"host":"shop.example","addresses":["10.78.0.23"]}' > /dev/null || echo "add-a failed"
ecdsa() {
  ip netns exec $1 curl -sS --max-time 30 --cacert $W/root.pem --resolve shop.example:443:$(addr $1) \
    https://shop.example/ 2>&1
}
# An RSA-only client (TLS 1.2 with RSA signatures only) on node $1, for shop.example or the name $2.
rsa() {
  local name=${2:-shop.example}
  echo | ip netns exec $1 timeout ${RSA_WAIT:-30} openssl s_client -connect $(addr $1):443 -servername $name \
    -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -CAfile $W/root.pem -verify_return_error -verify_hostname $name \
    2>/dev/null | grep -o -e 'Server public key is [0-9]* bit' -e 'Verify return code: [0-9]*' | tr '\n' ' '
}
begun() { ectl get --prefix /velanx/ --keys-only | grep -qE "^/velanx/(locks|certs)/shop\.example\+$1\.pem$"; }
obtained_by() {
  local n
  for n in a b c; do grep -q "acme: obtained the $1 certificate for $2 " /opt/t/$n.out && echo -n "$n "; done
}
for kind in ecdsa rsa; do
  $kind a > /opt/t/$kind.a & first=$!
  $kind b > /opt/t/$kind.b & second=$!
  wait_for begun $kind || echo "no $kind order began"
  $kind c > /opt/t/$kind.c
  wait $first $second
  for n in a b c; do echo "$kind through $n: $(cat /opt/t/$kind.$n)"; done
  echo "$kind obtained by: $(obtained_by $kind shop.example)"
done
echo "orders: $(grep -c 'POST /order-plz' $W/pebble.log)"
echo "certificates in etcd: $(ectl get --prefix /velanx/certs/ --keys-only | grep . | sort | tr '\n' ' ')"
# One more name whose first handshakes reach all three nodes at once: still one order.
node b $VELANX add race.example 8080 > /dev/null
for n in a c; do within 10 lists $n race.example 8080 || echo "no race.example on $n"; done
race() {
  ip netns exec $1 curl -sS --max-time 30 --cacert $W/root.pem --resolve race.example:443:$(addr $1) \
    https://race.example/ 2>&1
}
racing=""
for n in a b c; do race $n > /opt/t/race.$n & racing="$racing $!"; done
wait $racing
for n in a b c; do echo "race through $n: $(cat /opt/t/race.$n)"; done
echo "race obtained by: $(obtained_by ecdsa race.example)"
echo "orders after the race: $(grep -c 'POST /order-plz' $W/pebble.log)"

echo "== one member down"
kill $(cat /opt/t/m1.pid); wait $(cat /opt/t/m1.pid)
node b $VELANX add blog.example 8081 > /dev/null
for n in a c; do within 10 lists $n blog.example 8081 && echo "listed on $n" || echo "not listed on $n"; done

echo "== etcd down"
for n in a b c; do wc -c < /opt/t/$n.out > /opt/t/$n.mark; done
for i in 2 3; do kill $(cat /opt/t/m$i.pid); done
for i in 2 3; do wait $(cat /opt/t/m$i.pid); done
since() { tail -c +$(($(cat /opt/t/$1.mark) + 1)) /opt/t/$1.out; }
noticed() { since $1 | grep -qi etcd; }
for n in a b c; do wait_for noticed $n || echo "$n did not notice"; done
for n in a b c; do
  echo "ecdsa through $n: $(ecdsa $n)"
  echo "rsa through $n: $(rsa $n)"
  echo "list of $n: $(node $n $VELANX list 2>&1 | sort | tr '\n' ' ')"
done
# A window in which a node that repeats the condition at every retry would show it.
sleep 5
for n in a b c; do echo "etcd lines on $n: $(since $n | grep -ci etcd)"; done
echo "orders: $(grep -c 'POST /order-plz' $W/pebble.log)"
node a $VELANX add down.example 8080 > /dev/null
echo "list of a after an add: $(node a $VELANX list 2>&1 | sort | tr '\n' ' ')"
# race.example has no RSA certificate yet: none is ordered while etcd is away.
echo "rsa for race.example while etcd is away: $(RSA_WAIT=10 rsa b race.example)"
echo "orders while etcd is away: $(grep -c 'POST /order-plz' $W/pebble.log)"

echo "== etcd back"
for i in 1 2 3; do member $i; done
wait_for healthy || echo "etcd is not healthy again"
node c $VELANX add back.example 8082 > /dev/null
for n in a b; do within 20 lists $n back.example 8082 && echo "listed on $n" || echo "not listed on $n"; done
# Ordering resumes (race.example waits out the pause that follows any failed attempt).
echo "rsa for back.example: $(rsa a back.example)"
echo "orders: $(grep -c 'POST /order-plz' $W/pebble.log)"
echo "== logs"
for n in a b c; do echo "-- $n"; cat /opt/t/$n.join /opt/t/$n.out; done
)sh"),
                                std::chrono::seconds(180));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ExpectWorld(r.out);
  EXPECT_EQ(r.out.find("no engine"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("join a: 0 written\njoin b: 0 written\njoin c: 0 written\n"), std::string::npos) << r.out;

  const std::string shared = Section(r.out, "shared mappings");
  EXPECT_EQ(shared, "listed on b\nin the file of b\nlisted on c\nin the file of c\n") << r.out;

  const std::string first = Section(r.out, "first handshakes");
  for (const char* node : {"a", "b", "c"}) {
    EXPECT_NE(first.find(std::string("ecdsa through ") + node + ": hello from node " + node + "\n"), std::string::npos)
        << node << "\n"
        << first;
    EXPECT_NE(
        first.find(std::string("rsa through ") + node + ": Server public key is 2048 bit Verify return code: 0 \n"),
        std::string::npos)
        << node << "\n"
        << first;
  }
  // Exactly one node, one of the two that raced, ordered each kind.
  EXPECT_TRUE(std::regex_search(first, std::regex("\necdsa obtained by: [ab] \n"))) << first << r.out;
  EXPECT_TRUE(std::regex_search(first, std::regex("\nrsa obtained by: [ab] \n"))) << first << r.out;
  EXPECT_NE(first.find("\norders: 2\n"), std::string::npos) << first << r.out;
  EXPECT_NE(first.find("certificates in etcd: /velanx/certs/acme_account.key /velanx/certs/shop.example+ecdsa.pem "
                       "/velanx/certs/shop.example+rsa.pem \n"),
            std::string::npos)
      << first;
  for (const char* node : {"a", "b", "c"}) {
    EXPECT_NE(first.find(std::string("race through ") + node + ": hello from node " + node + "\n"), std::string::npos)
        << node << "\n"
        << first;
  }
  EXPECT_TRUE(std::regex_search(first, std::regex("\nrace obtained by: [abc] \n"))) << first << r.out;
  EXPECT_NE(first.find("\norders after the race: 3\n"), std::string::npos) << first << r.out;
  EXPECT_EQ(first.find("no "), std::string::npos) << first;

  EXPECT_EQ(Section(r.out, "one member down"), "listed on a\nlisted on c\n") << r.out;

  const std::string down = Section(r.out, "etcd down");
  EXPECT_EQ(down.find("did not notice"), std::string::npos) << down << r.out;
  for (const char* node : {"a", "b", "c"}) {
    const std::string n = node;
    EXPECT_NE(down.find("ecdsa through " + n + ": hello from node " + n + "\n"), std::string::npos) << down;
    EXPECT_NE(down.find("rsa through " + n + ": Server public key is 2048 bit Verify return code: 0 \n"),
              std::string::npos)
        << down;
    EXPECT_NE(down.find("list of " + n + ": blog.example 8081 race.example 8080 shop.example 8080 \n"),
              std::string::npos)
        << down;
    EXPECT_NE(down.find("etcd lines on " + n + ": 1\n"), std::string::npos) << down << r.out;
  }
  EXPECT_NE(down.find("\norders: 3\n"), std::string::npos) << down;
  // What cannot reach the cluster is not applied anywhere, not even on the node asked.
  EXPECT_NE(down.find("list of a after an add: blog.example 8081 race.example 8080 shop.example 8080 \n"),
            std::string::npos)
      << down;
  // Nor is a certificate ordered: the RSA-only client gets no certificate for race.example.
  EXPECT_NE(down.find("rsa for race.example while etcd is away: Verify return code: 0 \n"
                      "orders while etcd is away: 3\n"),
            std::string::npos)
      << down;

  // Once etcd is back, changes flow again and certificates are ordered again.
  EXPECT_EQ(Section(r.out, "etcd back"),
            "listed on a\nlisted on b\nrsa for back.example: Server public key is 2048 bit Verify return code: 0 \n"
            "orders: 4\n")
      << r.out;
}

}  // namespace
