#include "platform/net/certified_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace velanx::platform::net {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool toTimePoint(const ASN1_TIME* t, CertifiedKey::TimePoint& out) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  out = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return true;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<CertifiedKeyPtr> CertifiedKey::Make(EvpPkeyPtr key, std::vector<X509Ptr> chain) {
  if (!key || chain.empty() || !chain[0]) return Error("certificate: key or chain missing");
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey());
  ck->intermediates_.reset(sk_X509_new_null());
  if (!ck->intermediates_) return Error("certificate: out of memory");
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!chain[i] || sk_X509_push(ck->intermediates_.get(), chain[i].get()) == 0) {
      return Error("certificate: bad chain");
    }
    static_cast<void>(chain[i].release());  // now owned by the stack
  }
  ck->leaf_ = std::move(chain[0]);
  ck->key_ = std::move(key);
  ERR_clear_error();
  if (X509_check_private_key(ck->leaf_.get(), ck->key_.get()) != 1) {
    ERR_clear_error();
    return Error("certificate: private key does not match the certificate");
  }
  if (!toTimePoint(X509_get0_notBefore(ck->leaf_.get()), ck->notBefore_) ||
      !toTimePoint(X509_get0_notAfter(ck->leaf_.get()), ck->notAfter_)) {
    return Error("certificate: unreadable validity period");
  }
  return CertifiedKeyPtr(std::move(ck));
}

Result<CertifiedKeyPtr> CertifiedKey::FromPEM(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("certificate: out of memory");
  // No password callback: an encrypted key is unusable here and must fail, not prompt.
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) {
    ERR_clear_error();
    return Error("certificate: no private key");
  }
  std::vector<X509Ptr> chain;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    chain.push_back(std::move(cert));
  }
  // Reading stops with "no start line" at the end of the text; any other error is damage.
  const unsigned long err = ERR_peek_last_error();
  const bool cleanEnd = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!cleanEnd) return Error("certificate: damaged certificate");
  if (chain.empty()) return Error("certificate: no certificate");
  return Make(std::move(key), std::move(chain));
}

std::string CertifiedKey::ToPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  bool ok = PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            PEM_write_bio_X509(bio.get(), leaf_.get()) == 1;
  for (int i = 0; ok && i < sk_X509_num(intermediates_.get()); ++i) {
    ok = PEM_write_bio_X509(bio.get(), sk_X509_value(intermediates_.get(), i)) == 1;
  }
  ERR_clear_error();
  return ok ? bioText(bio.get()) : std::string();
}

bool CertifiedKey::ValidFor(std::string_view host, TimePoint now) const { return ValidAt(now) && IssuedFor(host); }

bool CertifiedKey::IssuedFor(std::string_view host) const {
  return X509_check_host(leaf_.get(), host.data(), host.size(), 0, nullptr) == 1;
}

}  // namespace velanx::platform::net
