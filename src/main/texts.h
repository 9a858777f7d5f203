// The fixed console texts of the front end. Every text here is written byte for byte; the escape
// sequences are part of the texts and are written whether or not standard output is a terminal.
// All functions are safe to call from any thread; the returned views stay valid for the whole run.
#pragma once

#include <string>
#include <string_view>

namespace velanx::cli {

inline constexpr std::string_view kDisplayName = "VeLa:NX";
// "VeL" in red and "a:NX" in dark grey, bold on light grey, then every attribute reset.
inline constexpr std::string_view kBanner = "\033[48;5;250m\033[38;5;160m\033[1mVeL\033[38;5;235ma:NX\033[0m";
inline constexpr std::string_view kLongName = "Virtual Edge Lane Arbiter : Node eXchange";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kVersionCommandText = "v0.2.0";
inline constexpr std::string_view kBuildNumber = "2026-1101-2301";
inline constexpr std::string_view kNotice = "Copyright (c) 2026 The VeLa:NX developers";

// First operand of success, hint and failure lines.
inline constexpr std::string_view kOkPrefix = "[ \033[32mOK\033[0m ]";
inline constexpr std::string_view kInfoPrefix = "[ \033[90mINFO\033[0m ]";
inline constexpr std::string_view kErrorPrefix = "[ \033[31mERROR\033[0m ]";

inline constexpr std::string_view kTryHelpLine = "Try `velanx help`";

// Banner, long name, version line and notice, joined by "\n", no newline at the end.
const std::string& AboutText();

// The hint to install, naming the program as it was invoked (not resolved to an absolute path).
std::string InstallHint(std::string_view programPath);

// The help text: 56 lines, each ended by a newline.
std::string_view UsageText();

// What `velanx cluster` prints to standard error when it is not given a whole command: two lines.
std::string_view ClusterUsageText();

// The zlib licence under which velanx is distributed; ends with a newline.
std::string_view LicenseText();

// The linked open-source components and their licences; ends with a newline.
const std::string& CreditsText();

}  // namespace velanx::cli
