// The credits text: the open-source components linked into velanx and their licences.
//
// The components and their licence files live in src/main/credits/ (components.txt names them, in
// order); the build embeds them, so CreditedComponents() is generated code. Everything here is
// immutable static data, safe to read from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velanx::cli {

struct CreditedComponent {
  std::string_view name;     // what it is, as the credits list it
  std::string_view file;     // its licence file in src/main/credits/; shared file, shared section
  std::string_view licence;  // that file's bytes: the licence as its authors publish it
};

// The components linked into this binary, in the order of the credits text.
std::span<const CreditedComponent> CreditedComponents();

// The credits text for the given components: the list, the certificate authority's paragraph, then
// one section per licence file, headed by the components it covers, with the licence between two
// rules of hyphens. Ends with a newline.
std::string ComposeCreditsText(std::span<const CreditedComponent> components);

}  // namespace velanx::cli
