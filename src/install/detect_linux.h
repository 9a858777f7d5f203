// Which init system runs this Linux machine. Reads the system afresh on every call; never fails:
// whatever cannot be read counts as absent.
#pragma once

#include <string>

#include "install/launch_config.h"

namespace velanx::install {

// InitSystemd when the file name of process 1's executable contains "systemd"; else InitOpenRC when
// /run/openrc exists; else InitUnknown.
InitKind DetectSystemInitKind();

// The same, with /proc/1/exe and /run/openrc looked up below root instead of "/" (for tests).
InitKind DetectSystemInitKind(const std::string& root);

}  // namespace velanx::install
