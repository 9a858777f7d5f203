#include "testing/etcd_server.h"

#include <thread>

namespace velanx::testing {

Status EtcdServer::makeCertificates() {
  const std::string script =
      "set -e\ncd '" + dir_.path() +
      "'\n"
      "ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n"
      "ec ca.key\n"
      "openssl req -x509 -new -key ca.key -subj '/CN=etcd test CA' -days 2 -out ca.pem "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
      "ec other-ca.key\n"
      "openssl req -x509 -new -key other-ca.key -subj '/CN=another CA' -days 2 -out other-ca.pem "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
      "leaf() {  # name CA subject extendedKeyUsage [subjectAltName]\n"
      "  ec $1.key\n"
      "  openssl req -x509 -new -key $1.key -CA $2.pem -CAkey $2.key -subj \"/CN=$3\" -days 2 "
      "-addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=$4 ${5:+-addext \"$5\"} -out $1.crt\n"
      "}\n"
      "leaf server ca 'etcd member' serverAuth,clientAuth 'subjectAltName=IP:127.0.0.1,DNS:localhost'\n"
      "leaf client ca 'velanx node' clientAuth\n"
      "leaf stranger other-ca 'velanx node' clientAuth\n";
  const ProcessResult r = Run({"bash", "-c", script});
  if (r.status != 0) return Error("openssl: " + r.out + r.err);
  return Ok();
}

ProcessResult EtcdServer::Curl(const std::string& path, const std::string& body) const {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-X", "POST", endpoint_ + path, "-d", body};
  if (options_.tls) {
    for (const std::string& a : {std::string("--cacert"), CaFile(), std::string("--cert"), ClientCertFile(),
                                 std::string("--key"), ClientKeyFile()}) {
      argv.push_back(a);
    }
  }
  return Run(argv, std::chrono::seconds(20));
}

Status EtcdServer::Start(EtcdServerOptions options) {
  options_ = options;
  if (options.tls) {
    Status made = makeCertificates();
    if (!made.ok()) return made;
  }
  // The ports are picked free and let go, so another process may take one first: etcd then
  // exits, and the start is tried again on fresh ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Stop();
    const uint16_t client = FreeLoopbackPort();
    uint16_t peer = FreeLoopbackPort();
    while (peer == client) peer = FreeLoopbackPort();
    if (client == 0 || peer == 0) return Error("no free loopback port");
    clientPort_ = client;
    const std::string scheme = options.tls ? "https" : "http";
    endpoint_ = scheme + "://127.0.0.1:" + std::to_string(client);
    const std::string peerUrl = "http://127.0.0.1:" + std::to_string(peer);
    const std::string data = dir_ / ("data" + std::to_string(attempt));
    std::vector<std::string> argv = {
        "/usr/bin/etcd",
        "--name",
        "t",
        "--data-dir",
        data,
        "--listen-client-urls",
        options.tls ? endpoint_ + ",https://127.0.0.2:" + std::to_string(client) : endpoint_,
        "--advertise-client-urls",
        endpoint_,
        "--listen-peer-urls",
        peerUrl,
        "--initial-advertise-peer-urls",
        peerUrl,
        "--initial-cluster",
        "t=" + peerUrl,
        "--logger",
        "zap"};
    if (options.tls) {
      for (const std::string& a : {std::string("--cert-file"), dir_ / "server.crt", std::string("--key-file"),
                                   dir_ / "server.key", std::string("--trusted-ca-file"), CaFile()}) {
        argv.push_back(a);
      }
      if (options.client_cert_auth) argv.push_back("--client-cert-auth");
    }
    if (!process_.Start(argv, {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}, dir_ / "etcd.log")) {
      return Error("cannot start etcd");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && process_.Running()) {
      const ProcessResult r = Curl("/v3/kv/range", "{\"key\":\"eA==\"}");
      if (r.status == 0 && r.out.find("\"header\"") != std::string::npos) return Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (process_.Running()) return Error("etcd did not answer within a minute: " + Log());
  }
  return Error("etcd did not start: " + Log());
}

}  // namespace velanx::testing
