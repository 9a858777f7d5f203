// Installation of the running executable as a started system service.
//
// InstallLaunchConfig runs on the calling thread from start to end, one step after the other,
// printing its progress and problem lines on standard output. It undoes nothing: what a step
// changed stays when a later step fails. External commands run through runCmd and their results
// are ignored; whether the service really runs is for the caller to check afterwards.
//
// Ownership: AppDir and AppDir/bin (and the installed executable) belong to root with mode 0755,
// so the service account cannot change the program that it runs; the service account owns only
// what the engine writes: AppDir/data, AppDir/logs and AppDir/certs. Owner changes and writes in
// places that the service account controls (its ~/.ssh, AppDir's subdirectories) never follow a
// symbolic link.
#pragma once

#include <sys/types.h>

#include <string>

#include "install/launch_config.h"
#include "platform/base/result.h"

namespace velanx::install {

// The installer's own failures; each message equals its name.
inline const Error ErrNotRoot{"ErrNotRoot"};
inline const Error ErrInvalidName{"ErrInvalidName"};
inline const Error ErrUserGetOrCreate{"ErrUserGetOrCreate"};
inline const Error ErrInitSystemUnknown{"ErrInitSystemUnknown"};
inline const Error ErrOpenRCNotSupported{"ErrOpenRCNotSupported"};

// Creates the service user if needed, copies the invoking user's SSH keys to it, prepares AppDir,
// places the executable, grants the port capability and opens the firewall (NetBind), writes the
// service definition and restarts the service. Returns one of the errors above, the error of
// finding the executable or of placing it, or success.
Status InstallLaunchConfig(const LaunchConfig& config);

// True when the effective user id is 0.
bool isRoot();

// Copies fromHome/.ssh/authorized_keys to toHome/.ssh/authorized_keys (".ssh" made with mode 0700,
// the file with 0600 when new) and gives both to uid:gid. A missing source file is success with
// nothing done. A link or anything but a single-linked regular file planted at the destination's
// .ssh or authorized_keys is refused with an error, and nothing is written or given away there.
Status copyAuthorizedKeys(const std::string& fromHome, const std::string& toHome, uid_t uid, gid_t gid);

// Runs `useradd <name> --create-home`; its outcome is left to a later lookup.
void createUser(const std::string& name);

// Makes appDir (mode 0755, missing parents too) and appDir/bin root's with mode exactly 0755, and
// makes appDir/data, appDir/logs (mode 0755 when new) and appDir/certs (0700 when new) uid:gid's.
// A symbolic link found in place of a subdirectory is left alone. All failures are ignored: the
// installation goes on without what could not be done.
void prepareAppDir(const std::string& appDir, uid_t uid, gid_t gid);

}  // namespace velanx::install
