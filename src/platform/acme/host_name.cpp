#include "platform/acme/host_name.h"

#include <unicode/uidna.h>

#include <memory>

#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

struct UidnaClose {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// The converter is immutable after opening and may be shared between threads.
const UIDNA* converter() {
  static const std::unique_ptr<UIDNA, UidnaClose> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return std::unique_ptr<UIDNA, UidnaClose>(U_SUCCESS(status) ? p : nullptr);
  }();
  return idna.get();
}

// Labels like "r3---sn-abc" are real DNS names; the hyphen-position rule is for IDNA labels only
// and is not enforced for lookups.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_HYPHEN_3_4;

bool isHostByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

}  // namespace

Result<std::string> ToLookupName(std::string_view name) {
  const UIDNA* idna = converter();
  if (idna == nullptr) return Error("idna: converter unavailable");
  char out[512];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out,
                                           static_cast<int32_t>(sizeof out), &info, &status);
  if (U_FAILURE(status) || n < 0 || n > static_cast<int32_t>(sizeof out) || (info.errors & ~kIgnoredErrors) != 0) {
    return Error(text::Format("idna: invalid host name %q", name));
  }
  std::string ascii(out, static_cast<size_t>(n));
  for (char& c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!isHostByte(c)) return Error(text::Format("idna: invalid host name %q", name));
  }
  return ascii;
}

}  // namespace velanx::platform::acme
