// Small file-system helpers of the installer. Failures are values in the OsError form.
#pragma once

#include <sys/types.h>

#include <cerrno>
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

// Writes all of data to fd, repeating short and interrupted writes. errno is set on failure.
bool WriteAll(int fd, std::string_view data);

// Calls an owner-changing system call again while it is interrupted; the other results are
// returned to the caller, which may ignore them.
template <class F>
int RetryOnEintr(F&& call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace velanx::install
