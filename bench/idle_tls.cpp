// Opens COUNT TLS 1.3 connections to 127.0.0.1:PORT with the given SNI, completes each handshake,
// then keeps them all open and idle until it is killed. Prints "ready <n>" once done (n may be
// below COUNT when the proxy refuses some, or when the time budget runs out).
// Usage: idle_tls PORT SNI COUNT [SECONDS_BUDGET]
// Build: g++ -O2 -o idle_tls idle_tls.cpp -lssl -lcrypto
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: idle_tls PORT SNI COUNT [SECONDS_BUDGET]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const char* sni = argv[2];
  const int count = std::atoi(argv[3]);
  const int budget = argc > 4 ? std::atoi(argv[4]) : 60;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // every handshake is a full one
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);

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
    if (SSL_connect(ssl) != 1) {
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
