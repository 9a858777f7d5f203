#include "install/service_definitions.h"

#include "platform/text/format.h"

namespace velanx::install {
namespace {

// Unit file. The ExecStart= line always ends with a space: Cmd is followed by one, and so is
// every quoted argument.
void renderService(std::string& out, const LaunchConfig& c) {
  out += "[Unit]\n";
  out += "Description=" + c.Desc + "\n";
  out += "After=network-online.target nss-lookup.target local-fs.target";
  if (!c.After.empty()) out += " " + c.After + ".service";
  out += "\n\n";
  out += "[Service]\n";
  out += "ExecStart=" + c.Cmd + " ";
  for (const std::string& arg : c.Args) out += platform::text::Quote(arg) + " ";
  out += "\n";
  out += "Restart=always\n";
  out += "RestartSec=1\n";
  out += "User=" + c.User + "\n";
  out += "WorkingDirectory=" + c.AppDir + "\n";
  out += "\n";
  out += "[Install]\n";
  out += "WantedBy=multi-user.target\n";
}

// Property list. The indentation (spaces and tabs mixed) is part of the output; there is no line
// feed after the closing tag. Each argument gets a line of its own, three tabs deep, directly
// after the Cmd line.
void renderPlist(std::string& out, const LaunchConfig& c) {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n";
  out += "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "    <key>Label</key>\n";
  out += "    <string>" + c.Name + "</string>\n";
  out += "\n";
  out += "\t<key>UserName</key>\n";
  out += "\t<string>" + c.User + "</string>\n";
  out += "\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  out += "        <string>" + c.Cmd + "</string>";
  for (const std::string& arg : c.Args) out += "\n\t\t\t<string>" + arg + "</string>";
  out += "\n    </array>\n";
  out += "\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  out += "\n";
  out += "    <key>KeepAlive</key>\n";
  out += "    <true/>\n";
  out += "\n";
  out += "    <key>WorkingDirectory</key>\n";
  out += "    <string>" + c.AppDir + "</string>\n";
  out += "\n";
  out += "    <key>StandardOutPath</key>\n";
  out += "    <string>/dev/null</string>\n";
  out += "    <key>StandardErrorPath</key>\n";
  out += "    <string>/dev/null</string>\n";
  out += "\n";
  out += "\t<key>EnvironmentVariables</key>\n";
  out += "\t<dict>\n";
  out += "\t\t<key>PATH</key>\n";
  out += "\t\t<string>/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n";
  out += "\t</dict>\n";
  out += "</dict>\n";
  out += "</plist>";
}

constexpr Template kService{"service", renderService};
constexpr Template kPlist{"plist", renderPlist};

}  // namespace

const Template& ServiceTemplate() { return kService; }
const Template& PlistTemplate() { return kPlist; }

std::string ExecuteTemplate(const Template& tmpl, const LaunchConfig& config) {
  std::string out;
  tmpl.render(out, config);
  return out;
}

std::string systemdServiceFilePath(std::string_view name) {
  return "/etc/systemd/system/" + std::string(name) + ".service";
}

std::string systemdServiceFileContent(const LaunchConfig& config) { return ExecuteTemplate(ServiceTemplate(), config); }

std::string darwinLaunchPlistFilePath(std::string_view name) {
  return "/Library/LaunchDaemons/" + std::string(name) + ".plist";
}

std::string darwinLaunchPlistContent(const LaunchConfig& config) { return ExecuteTemplate(PlistTemplate(), config); }

}  // namespace velanx::install
