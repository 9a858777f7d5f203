// Small file-system helpers of the installer. Failures are values in the OsError form.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace velanx::install {

// path cleaned lexically: no doubled or trailing separators, no "." elements, ".." resolved
// against the element before it ("" gives ".").
std::string CleanPath(std::string_view path);

// The last element of path (trailing separators ignored).
std::string BaseName(std::string_view path);

// Creates path and its missing parents with mode (reduced by the creation mask). An existing
// directory is success; an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace velanx::install
