// Places a copy of the running executable in AppDir/bin and points the command path at it.
//
// Neither the executable nor the link is ever written in place: each is built under the
// destination path + ".new" and renamed over the destination. A step whose result is already in
// place is skipped, so installing again from the installed executable changes nothing.
#pragma once

#include <sys/types.h>

#include <string>

#include "install/launch_config.h"
#include "platform/base/result.h"

namespace velanx::install {

struct Placement {
  std::string installedPath;  // AppDir/bin/<file name of the executable>, also on failure
  Status status;
};

// Copies executablePath to the installed path (mode exactly 0755) unless both are the same file,
// then makes config.Cmd a symbolic link to the installed path unless it already names that file.
// Prints "Failed to create symlink" when the link step fails; nothing else is printed.
Placement installBinary(const std::string& executablePath, const LaunchConfig& config);

// True when both paths can be examined (links followed) and have the same device and inode.
bool sameFile(const std::string& a, const std::string& b);

// Replaces destination with a copy of source whose permission bits are exactly mode, by way of
// destination + ".new". On failure the destination is untouched and no ".new" file remains
// (unless the failure was creating it).
Status copyFileAtomic(const std::string& destination, const std::string& source, mode_t mode);

// Replaces whatever is at link with a symbolic link holding target, by way of link + ".new".
Status replaceSymlink(const std::string& link, const std::string& target);

}  // namespace velanx::install
