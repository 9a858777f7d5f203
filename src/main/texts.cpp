#include "main/texts.h"

#include "main/credits.h"
#include "platform/text/format.h"

namespace velanx::cli {

namespace {

// Command names are fixed here: the usage text always says `velanx`, whatever the program path.
constexpr std::string_view kUsage =
    "Usage: velanx [cmd]\n"
    "\n"
    "Run without a command to report system status.\n"
    "\n"
    "install     Installs the system service and launches it.\n"
    "            Requires sudo / root permissions.\n"
    "\n"
    "add <domain> <port>\n"
    "            Manually add a mapping entry\n"
    "\n"
    "remove <domain>\n"
    "            Manually remove a mapping entry\n"
    "\n"
    "list\n"
    "            List the domain-to-port mapping entries\n"
    "\n"
    "cluster join <etcd url>... [--ca <file>] [--cert <file> --key <file>]\n"
    "            Share mappings and certificates with other nodes through etcd\n"
    "            (from the engine's next start on)\n"
    "\n"
    "cluster leave\n"
    "            Stop sharing them (from the engine's next start on)\n"
    "\n"
    "msg <msg>   Send a message to the VeLa:NX server via the UDP port,\n"
    "            and print the response.\n"
    "            See below for a list of possible messages\n"
    "\n"
    "log         Tails the log file (runs 'tail -f' on the log file)\n"
    "\n"
    "help        Print this help menu\n"
    "\n"
    "version     Print version number and exit\n"
    "\n"
    "license     Print the license text and exit\n"
    "\n"
    "credits     List open source libraries used along and their licenses\n"
    "\n"
    "serve       Launch the routing engine. Meant for use by the system launcher.\n"
    "\n"
    "\n"
    "Messages you can send over the UDP port 40608 (or manually with the \"msg\" command):\n"
    "\n"
    "add <domain> <port>\n"
    "    Map the given <domain> to the given <port>.\n"
    "\n"
    "remove <domain>\n"
    "    Remove the given <domain> from the mapping entries.\n"
    "\n"
    "list\n"
    "    Responds with a listing of the domain-to-port mapping entries\n"
    "\n"
    "check\n"
    "    Health check. Responds with \"kcehc\"\n"
    "\n"
    "version\n"
    "    Responds with the version number\n";

constexpr std::string_view kLicense =
    "Copyright (c) 2026 The VeLa:NX developers\n"
    "\n"
    "This software is provided 'as-is', without any express or implied\n"
    "warranty. In no event will the authors be held liable for any damages\n"
    "arising from the use of this software.\n"
    "\n"
    "Permission is granted to anyone to use this software for any purpose,\n"
    "including commercial applications, and to alter it and redistribute it\n"
    "freely, subject to the following restrictions:\n"
    "\n"
    "1. The origin of this software must not be misrepresented; you must not\n"
    "   claim that you wrote the original software. If you use this software\n"
    "   in a product, an acknowledgment in the product documentation would be\n"
    "   appreciated but is not required.\n"
    "2. Altered source versions must be plainly marked as such, and must not be\n"
    "   misrepresented as being the original software.\n"
    "3. This notice may not be removed or altered from any source distribution.\n";

}  // namespace

const std::string& AboutText() {
  static const std::string about = std::string(kBanner) + "\n" + std::string(kLongName) + "\n" +
                                   platform::text::Format("Version %s", kVersion) + "\n" + std::string(kNotice);
  return about;
}

std::string InstallHint(std::string_view programPath) {
  return platform::text::Format("Run `sudo %s install` to install and launch VeLa:NX as a system service.",
                                programPath);
}

std::string_view UsageText() { return kUsage; }

std::string_view LicenseText() { return kLicense; }

std::string_view ClusterUsageText() {
  return "Usage: velanx cluster join <etcd url>... [--ca <file>] [--cert <file> --key <file>]\n"
         "       velanx cluster leave\n";
}

const std::string& CreditsText() {
  static const std::string credits = ComposeCreditsText(CreditedComponents());
  return credits;
}

}  // namespace velanx::cli
