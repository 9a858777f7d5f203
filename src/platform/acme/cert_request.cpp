#include "platform/acme/cert_request.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velanx::platform::acme {
namespace {

constexpr size_t kMaxChainLength = 10;

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

}  // namespace

Result<std::string> MakeCSR(EVP_PKEY* key, std::string_view name) {
  const std::string host(name);
  Owned<X509_REQ> req(X509_REQ_new());
  bool ok = req && X509_REQ_set_version(req.get(), 0) == 1;
  X509_NAME* subject = ok ? X509_REQ_get_subject_name(req.get()) : nullptr;
  ok = ok && subject != nullptr &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                                  -1, 0) == 1;
  const std::string san = "DNS:" + host;
  Owned<STACK_OF(X509_EXTENSION)> exts(sk_X509_EXTENSION_new_null());
  Owned<X509_EXTENSION> sanExt(ok ? X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()) : nullptr);
  ok = ok && exts && sanExt && sk_X509_EXTENSION_push(exts.get(), sanExt.get()) > 0;
  if (ok) static_cast<void>(sanExt.release());  // owned by the stack now
  ok = ok && X509_REQ_add_extensions(req.get(), exts.get()) == 1 && X509_REQ_set_pubkey(req.get(), key) == 1 &&
       X509_REQ_sign(req.get(), key, EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  const int len = ok ? i2d_X509_REQ(req.get(), &der) : -1;
  ERR_clear_error();
  if (len <= 0) return Error("acme: cannot make the certificate request for " + host);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::vector<net::X509Ptr>> ParseCertificateChain(std::string_view pem) {
  ERR_clear_error();
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("acme: out of memory");
  std::vector<net::X509Ptr> chain;
  while (chain.size() < kMaxChainLength) {
    net::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    chain.push_back(std::move(cert));
  }
  const unsigned long err = ERR_peek_last_error();
  const bool cleanEnd = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!cleanEnd) return Error("acme: damaged certificate in the chain");
  if (chain.empty()) return Error("acme: no certificate in the chain");
  return chain;
}

}  // namespace velanx::platform::acme
