// Host names in their ASCII lookup form, as certificates and the cache know them.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace velanx::platform::acme {

// UTS #46 to-ASCII processing (non-transitional, with the bidi and joiner checks): labels with
// non-ASCII letters become their "xn--" form, letters become lower case, a final dot stays. The
// result holds only letters, digits, '-', '_' and '.'. A name that cannot be brought to that
// form (invalid UTF-8, disallowed characters, empty or overlong labels, bad punycode) fails.
// Thread-safe.
Result<std::string> ToLookupName(std::string_view name);

}  // namespace velanx::platform::acme
