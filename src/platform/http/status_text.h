// The reason phrase of a status code ("Temporary Redirect" for 307), as written on status lines
// and in the redirect body; empty for codes without a registered phrase.
#pragma once

#include <string_view>

namespace velanx::platform::http {

std::string_view StatusText(int code);

}  // namespace velanx::platform::http
