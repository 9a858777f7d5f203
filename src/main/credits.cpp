#include "main/credits.h"

#include <algorithm>
#include <vector>

namespace velanx::cli {

namespace {

constexpr std::string_view kIntro = "VeLa:NX incorporates the following open-source components:\n\n";

// U+2019 (right single quotation mark) and U+00AE (registered sign), spelled as UTF-8 bytes.
constexpr std::string_view kCertificateAuthority =
    "In addition, automatic certificate provisioning in VeLa:NX is made\n"
    "possible by Let\xE2\x80\x99s Encrypt\xC2\xAE, a free, automated, and open certificate\n"
    "authority operated by the Internet Security Research Group (ISRG).\n"
    "Learn more at https://letsencrypt.org\n";

constexpr std::string_view kLicencesHeading = "Below are the full license texts for the open source packages\n";

const std::string kRule(69, '-');

// The licence exactly as published, but ending with one newline whatever the file ends with, so
// the closing rule always starts its own line with no stray empty line before it.
std::string_view withoutTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// "A", "A and B", "A, B and C".
std::string joinNames(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string ComposeCreditsText(std::span<const CreditedComponent> components) {
  std::string out(kIntro);
  for (const CreditedComponent& c : components) {
    out += "- ";
    out += c.name;
    out += '\n';
  }
  out += "\n\n";
  out += kCertificateAuthority;
  out += '\n';
  out += kLicencesHeading;
  out += '\n';
  // One section per licence file, at the place of the first component that names it.
  std::vector<std::string_view> done;
  for (const CreditedComponent& c : components) {
    if (std::find(done.begin(), done.end(), c.file) != done.end()) continue;
    std::vector<std::string_view> names;
    for (const CreditedComponent& other : components) {
      if (other.file == c.file) names.push_back(other.name);
    }
    if (!done.empty()) out += "\n\n\n";
    done.push_back(c.file);
    out += joinNames(names);
    out += ":\n";
    out += kRule;
    out += "\n\n";
    out += withoutTrailingNewlines(c.licence);
    out += '\n';
    out += kRule;
    out += '\n';
  }
  return out;
}

}  // namespace velanx::cli
