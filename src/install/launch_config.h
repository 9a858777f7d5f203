// The description of the system service that the installer sets up, and the init systems it knows.
#pragma once

#include <string>
#include <vector>

namespace velanx::install {

// Passed and copied by value; nothing in the installer changes it.
struct LaunchConfig {
  std::string Name;               // service name: unit/plist file name, systemctl unit, launchd label
  std::string Desc;               // the unit's Description=
  std::string Cmd;                // command path the service starts; made a link to the installed executable
  std::vector<std::string> Args;  // arguments of Cmd, in order
  std::string User;               // account the service runs as
  std::string After;              // one more systemd service to start after (no ".service"); empty: none
  bool NetBind = false;           // grant binding of privileged ports and open HTTP/HTTPS in the firewall
  std::string AppDir;             // application directory; the service's working directory
};

enum InitKind : int {
  InitUnknown = 0,
  InitSystemd = 1,
  InitOpenRC = 2,   // recognised, but installation does not support it
  InitLaunchd = 3,  // never returned by the Linux detection
};

}  // namespace velanx::install
