// The two service definitions rendered from a LaunchConfig: the systemd unit file and the launchd
// property list, and where each is written.
//
// Field values are inserted unchanged (no unit-file or XML escaping); only the unit's ExecStart=
// arguments are written in the double-quoted form of platform::text::Quote, each followed by one
// space. The templates are fixed texts rendered by code; they are immutable and safe to use from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "install/launch_config.h"

namespace velanx::install {

// A compiled definition template: its name ("service" or "plist") and its renderer.
struct Template {
  std::string_view name;
  void (*render)(std::string& out, const LaunchConfig& config);
};

// The systemd unit template, named "service".
const Template& ServiceTemplate();
// The launchd property-list template, named "plist".
const Template& PlistTemplate();

// The bytes of one template rendered with config. Cannot fail.
std::string ExecuteTemplate(const Template& tmpl, const LaunchConfig& config);

// "/etc/systemd/system/<name>.service"
std::string systemdServiceFilePath(std::string_view name);
std::string systemdServiceFileContent(const LaunchConfig& config);

// "/Library/LaunchDaemons/<name>.plist"
std::string darwinLaunchPlistFilePath(std::string_view name);
std::string darwinLaunchPlistContent(const LaunchConfig& config);

}  // namespace velanx::install
