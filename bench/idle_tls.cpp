// Two TLS 1.3 clients for the benchmarks, both to 127.0.0.1:PORT with the given SNI and no session
// resumption (every handshake is a full one):
//   idle_tls PORT SNI COUNT [SECONDS_BUDGET [KIND]]
//     opens COUNT connections, readies each as KIND says, then keeps them all open and idle until it
//     is killed. Prints "ready <n>" once done (n may be below COUNT when the proxy refuses some, or
//     when the time budget runs out). KIND:
//       handshake  the TLS handshake only (the default)
//       h1         then one keep-alive "GET /" whose reply is read to its end
//       h2         ALPN h2, then the client preface and SETTINGS, the server's SETTINGS read and
//                  acknowledged
//   idle_tls churn PORT SNI SECONDS PROCESSES
//     PROCESSES processes each loop for SECONDS: connect, handshake, "GET /" with Connection: close,
//     read the reply to its end, close. Prints "connections <n> errors <e> seconds <s>".
// Build: g++ -O2 -o idle_tls idle_tls.cpp -lssl -lcrypto
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};  // a stuck peer must not stall the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SSL_CTX* NewClientContext(bool h2 = false) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // every handshake is a full one
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char kAlpnH2[] = {2, 'h', '2'};
  if (h2) {
    SSL_CTX_set_alpn_protos(ctx, kAlpnH2, sizeof kAlpnH2);
  } else {
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  }
  return ctx;
}

bool WriteAll(SSL* ssl, const char* data, int len) { return SSL_write(ssl, data, len) == len; }

// One keep-alive request whose reply is read to its end (a head with Content-Length).
bool OneRequest(SSL* ssl, const char* sni) {
  char request[256];
  const int len = std::snprintf(request, sizeof request, "GET / HTTP/1.1\r\nHost: %s\r\n\r\n", sni);
  if (!WriteAll(ssl, request, len)) return false;
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > end) return false;
      const size_t want = end + 4 + std::strtoul(got.c_str() + at + 16, nullptr, 10);
      if (got.size() >= want) return got.compare(9, 3, "200") == 0;
    }
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

// The client's preface and an empty SETTINGS; then the server's SETTINGS (its first frame) read
// and acknowledged.
bool H2Preface(SSL* ssl) {
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
  if (!WriteAll(ssl, kPreface, sizeof kPreface - 1)) return false;
  unsigned char head[9];
  size_t have = 0;
  while (have < sizeof head) {
    const int n = SSL_read(ssl, head + have, static_cast<int>(sizeof head - have));
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  if (head[3] != 0x04) return false;
  size_t left = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
  char skip[512];
  while (left > 0) {
    const int n = SSL_read(ssl, skip, static_cast<int>(std::min(left, sizeof skip)));
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
  }
  static const char kAck[] = "\0\0\0\x04\x01\0\0\0\0";
  return WriteAll(ssl, kAck, sizeof kAck - 1);
}

// One connection's whole life; true when the reply starts with a 200 status line.
bool OneExchange(SSL_CTX* ctx, uint16_t port, const char* sni) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, sni);
  bool ok = false;
  if (SSL_connect(ssl) == 1) {
    char request[256];
    const int len =
        std::snprintf(request, sizeof request, "GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", sni);
    if (SSL_write(ssl, request, len) == len) {
      char buf[4096];
      size_t total = 0;
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (total == 0) ok = n >= 12 && std::strncmp(buf + 9, "200", 3) == 0;
        total += static_cast<size_t>(n);
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

int Churn(uint16_t port, const char* sni, int seconds, int processes) {
  std::vector<int> reads;
  for (int i = 0; i < processes; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    if (::fork() == 0) {
      ::close(fds[0]);
      SSL_CTX* ctx = NewClientContext();
      long done = 0, errors = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < end) (OneExchange(ctx, port, sni) ? done : errors)++;
      long out[2] = {done, errors};
      (void)!::write(fds[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(fds[1]);
    reads.push_back(fds[0]);
  }
  long done = 0, errors = 0;
  for (const int fd : reads) {
    long in[2] = {0, 0};
    if (::read(fd, in, sizeof in) == static_cast<ssize_t>(sizeof in)) done += in[0], errors += in[1];
    ::close(fd);
  }
  while (::wait(nullptr) > 0) {
  }
  std::printf("connections %ld errors %ld seconds %d\n", done, errors, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "churn") == 0) {
    return Churn(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: idle_tls PORT SNI COUNT [SECONDS_BUDGET [handshake|h1|h2]]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const char* sni = argv[2];
  const int count = std::atoi(argv[3]);
  const int budget = argc > 4 ? std::atoi(argv[4]) : 60;
  const char* kind = argc > 5 ? argv[5] : "handshake";
  const bool h1 = std::strcmp(kind, "h1") == 0;
  const bool h2 = std::strcmp(kind, "h2") == 0;
  if (!h1 && !h2 && std::strcmp(kind, "handshake") != 0) {
    std::fprintf(stderr, "idle_tls: no kind \"%s\"\n", kind);
    return 2;
  }

  SSL_CTX* ctx = NewClientContext(h2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget);
  std::vector<SSL*> open;
  open.reserve(static_cast<size_t>(count));
  int failures = 0;
  while (static_cast<int>(open.size()) < count && failures < 50 && std::chrono::steady_clock::now() < deadline) {
    const int fd = Connect(port);
    if (fd < 0) {
      ++failures;
      continue;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, sni);
    if (SSL_connect(ssl) != 1 || (h1 && !OneRequest(ssl, sni)) || (h2 && !H2Preface(ssl))) {
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      ++failures;
      continue;
    }
    open.push_back(ssl);
  }
  std::printf("ready %zu\n", open.size());
  std::fflush(stdout);
  for (;;) ::pause();  // the descriptors close when the script kills us
}
