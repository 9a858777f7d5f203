// A private ACME CA for tests and benchmarks: Debian's pebble with pebble-challtestsrv as its DNS
// server (every name resolves to 127.0.0.1), both on loopback ports picked at start, both ended
// when the object goes. Header-only.
//
// Two trust roots are involved: ApiRootFile() verifies pebble's own HTTPS API (a CA made here
// with openssl), IssuingRootFile() the certificates pebble issues (fetched from pebble once it
// runs; new at every start).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::testing {

// A program running in the background with its output going to a file; killed on destruction,
// and by the kernel should the test process die first.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logFile) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    return pid_ > 0;
  }

  // False once the program has exited (it is then reaped).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A port that is free on 127.0.0.1 for both TCP and UDP right now.
inline uint16_t FreeLoopbackPort() {
  for (int tries = 0; tries < 100; ++tries) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port = 0;
      ::close(udp);
    }
    ::close(tcp);
    if (port != 0) return port;
  }
  return 0;
}

inline bool WaitForTcpPort(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct PebbleOptions {
  uint16_t tls_port = 0;         // where the server under test answers acme-tls/1 validations
  int nonce_reject_percent = 0;  // PEBBLE_WFE_NONCEREJECT
  long validity_seconds = 0;     // certificateValidityPeriod; 0: pebble's default
};

class PebbleCA {
 public:
  PebbleCA() = default;
  PebbleCA(const PebbleCA&) = delete;
  PebbleCA& operator=(const PebbleCA&) = delete;

  Status Start(const PebbleOptions& options) {
    const std::string d = dir_.path();
    const ProcessResult pki =
        Run({"bash", "-c",
             "set -e\ncd '" + d +
                 "'\n"
                 "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out api-ca.key 2>/dev/null\n"
                 "openssl req -x509 -new -key api-ca.key -subj '/CN=pebble API test CA' -days 2 -out api-ca.pem "
                 "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
                 "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out api.key 2>/dev/null\n"
                 "openssl req -x509 -new -key api.key -CA api-ca.pem -CAkey api-ca.key -subj /CN=localhost -days 2 "
                 "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1' -out api.pem\n"});
    if (pki.status != 0) return Error("openssl: " + pki.err);

    // The ports are picked free and let go, so another process may take one before pebble binds
    // it: pebble then exits, and the root fetch meets that other process. Such a start is thrown
    // away and made again on fresh ports.
    Status started = Ok();
    for (int attempt = 0; attempt < 3; ++attempt) {
      started = StartOnFreshPorts(options);
      if (started.ok()) break;
      pebble_.Stop();
      challtestsrv_.Stop();
    }
    return started;
  }

  std::string DirectoryUrl() const { return "https://127.0.0.1:" + std::to_string(apiPort_) + "/dir"; }
  std::string ApiRootFile() const { return dir_ / "api-ca.pem"; }
  std::string IssuingRootFile() const { return dir_ / "issuing-root.pem"; }
  std::string Log() const { return ReadFile(dir_ / "pebble.log"); }

  // How many requests pebble has logged for the directory entry (e.g. "newOrder") with the method.
  int CountRequests(const std::string& method, const std::string& entry) const {
    const std::string key = "\"" + entry + "\": \"";
    const size_t at = directory_.find(key);
    if (at == std::string::npos) return -1;
    const size_t start = at + key.size();
    const std::string url = directory_.substr(start, directory_.find('"', start) - start);
    const std::string path = url.substr(url.find('/', std::string("https://").size()));
    const std::string needle = method + " " + path + " ";
    const std::string log = Log();
    int n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  // A request to pebble-challtestsrv's management API, such as ("add-caa", "{...}").
  Status Challtest(const std::string& command, const std::string& json) const {
    const ProcessResult r =
        Run({"curl", "-sSf", "-d", json, "http://127.0.0.1:" + std::to_string(challMgmtPort_) + "/" + command});
    if (r.status != 0) return Error("challtestsrv " + command + ": " + r.err);
    return Ok();
  }

 private:
  Status StartOnFreshPorts(const PebbleOptions& options) {
    const std::string d = dir_.path();
    std::vector<uint16_t> ports;
    while (ports.size() < 5) {
      const uint16_t port = FreeLoopbackPort();
      if (port == 0) return Error("no free loopback port");
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    dnsPort_ = ports[0];
    challMgmtPort_ = ports[1];
    apiPort_ = ports[2];
    mgmtPort_ = ports[3];
    std::string config = "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(apiPort_) +
                         "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(mgmtPort_) +
                         "\", \"certificate\": \"" + d + "/api.pem\", \"privateKey\": \"" + d +
                         "/api.key\", \"httpPort\": " + std::to_string(ports[4]) +
                         ", \"tlsPort\": " + std::to_string(options.tls_port) +
                         ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false";
    if (options.validity_seconds > 0)
      config += ", \"certificateValidityPeriod\": " + std::to_string(options.validity_seconds);
    config += "}}\n";
    WriteFile(d + "/pebble.json", config);

    if (!challtestsrv_.Start({"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dnsPort_),
                              "-management", "127.0.0.1:" + std::to_string(challMgmtPort_), "-defaultIPv4", "127.0.0.1",
                              "-defaultIPv6", "", "-http01", "", "-https01", "", "-tlsalpn01", ""},
                             {}, d + "/challtestsrv.log") ||
        !WaitForTcpPort(challMgmtPort_, std::chrono::seconds(10))) {
      return Error("pebble-challtestsrv did not start: " + ReadFile(d + "/challtestsrv.log"));
    }
    const std::vector<std::string> env = {"PEBBLE_VA_NOSLEEP=1",
                                          "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonce_reject_percent)};
    if (!pebble_.Start(
            {"/usr/bin/pebble", "-config", d + "/pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dnsPort_)},
            env, d + "/pebble.log") ||
        !WaitForTcpPort(apiPort_, std::chrono::seconds(10)) || !WaitForTcpPort(mgmtPort_, std::chrono::seconds(10))) {
      return Error("pebble did not start: " + ReadFile(d + "/pebble.log"));
    }
    const ProcessResult root = Run({"curl", "-sSf", "--cacert", ApiRootFile(), "-o", IssuingRootFile(),
                                    "https://127.0.0.1:" + std::to_string(mgmtPort_) + "/roots/0"});
    if (root.status != 0) return Error("cannot fetch pebble's root: " + root.err + ReadFile(d + "/pebble.log"));
    const ProcessResult dir = Run({"curl", "-sSf", "--cacert", ApiRootFile(), DirectoryUrl()});
    if (dir.status != 0) return Error("cannot fetch pebble's directory: " + dir.err);
    directory_ = dir.out;
    // The fetches above prove that pebble holds its API ports (its certificate answered there);
    // the other ports were only probed, so a start that lost one has an exited program.
    if (!pebble_.Running() || !challtestsrv_.Running())
      return Error("pebble or pebble-challtestsrv exited: " + ReadFile(d + "/pebble.log") +
                   ReadFile(d + "/challtestsrv.log"));
    return Ok();
  }

  TempDir dir_;
  BackgroundProcess challtestsrv_;
  BackgroundProcess pebble_;
  uint16_t dnsPort_ = 0, challMgmtPort_ = 0, apiPort_ = 0, mgmtPort_ = 0;
  std::string directory_;
};

}  // namespace velanx::testing
