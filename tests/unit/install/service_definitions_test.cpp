// The two service definitions, byte for byte.
#include "install/service_definitions.h"

#include <gtest/gtest.h>

namespace velanx::install {
namespace {

// The configuration that the expected texts below are written for. Tests change single fields of
// their own copy, so a difference in the output can be traced to that field.
LaunchConfig installConfig() {
  return LaunchConfig{.Name = "velanx",
                      .Desc = "VelA:NX",
                      .Cmd = "/usr/local/bin/velanx",
                      .Args = {"serve"},
                      .User = "velanx",
                      .After = "",
                      .NetBind = true,
                      .AppDir = "/opt/velanx"};
}

// Builds the expected unit around its two variable parts. afterLine is joined directly to
// "local-fs.target" and so brings its own leading space; execStart includes the space that ends
// the command line.
std::string unitWith(const std::string& afterLine, const std::string& execStart) {
  return "[Unit]\n"
         "Description=VelA:NX\n"
         "After=network-online.target nss-lookup.target local-fs.target" +
         afterLine +
         "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         execStart +
         "\n"
         "Restart=always\n"
         "RestartSec=1\n"
         "User=velanx\n"
         "WorkingDirectory=/opt/velanx\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Everything before the arguments. It ends without a newline because each argument brings its own
// in front, as "\n\t\t\t<string>serve</string>". The mix of tabs and spaces is part of the
// comparison.
const char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
    "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>velanx</string>\n"
    "\n"
    "\t<key>UserName</key>\n"
    "\t<string>velanx</string>\n"
    "\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>/usr/local/bin/velanx</string>";

// Everything after the arguments. The first newline ends the line of the last string, whether that
// is an argument or the command itself. No newline follows the closing plist tag.
const char kPlistTail[] =
    "\n"
    "    </array>\n"
    "\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "\n"
    "    <key>KeepAlive</key>\n"
    "    <true/>\n"
    "\n"
    "    <key>WorkingDirectory</key>\n"
    "    <string>/opt/velanx</string>\n"
    "\n"
    "    <key>StandardOutPath</key>\n"
    "    <string>/dev/null</string>\n"
    "    <key>StandardErrorPath</key>\n"
    "    <string>/dev/null</string>\n"
    "\n"
    "\t<key>EnvironmentVariables</key>\n"
    "\t<dict>\n"
    "\t\t<key>PATH</key>\n"
    "\t\t<string>/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
    "\t</dict>\n"
    "</dict>\n"
    "</plist>";

TEST(ServiceDefinitionsTest, InstallConfigurationGivesTheExactDefinitions) {
  const LaunchConfig config = installConfig();
  const std::string unit = systemdServiceFileContent(config);
  EXPECT_EQ(unit, unitWith("", "/usr/local/bin/velanx \"serve\" "));
  // Fixing the size as well catches an edit made alike to the template and to the expected text,
  // provided that it changes the length.
  EXPECT_EQ(unit.size(), 248u);

  const std::string plist = darwinLaunchPlistContent(config);
  EXPECT_EQ(plist, std::string(kPlistHead) + "\n\t\t\t<string>serve</string>" + kPlistTail);
  EXPECT_EQ(plist.size(), 836u);

  EXPECT_EQ(systemdServiceFilePath("velanx"), "/etc/systemd/system/velanx.service");
  EXPECT_EQ(darwinLaunchPlistFilePath("velanx"), "/Library/LaunchDaemons/velanx.plist");
  EXPECT_EQ(ServiceTemplate().name, "service");
  EXPECT_EQ(PlistTemplate().name, "plist");
  // Rendering the template directly must give the same bytes as the function that wraps it.
  EXPECT_EQ(ExecuteTemplate(ServiceTemplate(), config), unit);
}

TEST(ServiceDefinitionsTest, ArgumentListsAndAfter) {
  LaunchConfig config = installConfig();
  config.Args = {};
  // The space after the command is there even without arguments, and each argument adds its quoted
  // form and one more space. Two arguments thus give the ending "serve" "--x" with a space after
  // it.
  EXPECT_EQ(systemdServiceFileContent(config), unitWith("", "/usr/local/bin/velanx "));
  EXPECT_EQ(darwinLaunchPlistContent(config), std::string(kPlistHead) + kPlistTail);

  config.Args = {"serve", "--x"};
  // Only the bare name is configured; the leading space and the ".service" suffix are added when
  // the unit is built.
  config.After = "postgresql";
  EXPECT_EQ(systemdServiceFileContent(config),
            unitWith(" postgresql.service", "/usr/local/bin/velanx \"serve\" \"--x\" "));
  // After belongs to the unit only.
  EXPECT_EQ(darwinLaunchPlistContent(config),
            std::string(kPlistHead) + "\n\t\t\t<string>serve</string>\n\t\t\t<string>--x</string>" + kPlistTail);
}

TEST(ServiceDefinitionsTest, UnitArgumentsAreQuoted) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // In the raw strings a backslash is an ordinary character, so \n there stands for two characters
  // in the unit. The literal with U+00A0 is split in two because the b of "break" would otherwise
  // be read as a further hex digit.
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b\\c\td\ne", R"("a\"b\\c\td\ne")"},
      {"it's 100% $HOME", "\"it's 100% $HOME\""},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // printable non-ASCII unchanged
      {"\x01\x7F\a\b\f\r\v", R"("\x01\x7f\a\b\f\r\v")"},
      {"no\xC2\xA0"
       "break",
       R"("no\u00a0break")"},                   // U+00A0 is a space, not printable
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // a format character above U+FFFF
      {"bad\xFF\xC3", R"("bad\xff\xc3")"},      // bytes that are not UTF-8
  };
  for (const Case& c : cases) {
    LaunchConfig config = installConfig();
    config.Args = {c.arg};
    EXPECT_EQ(systemdServiceFileContent(config), unitWith("", "/usr/local/bin/velanx " + c.quoted + " "))
        << ::testing::PrintToString(c.arg);
  }
}

// Unlike the arguments in the unit, these values are copied in byte for byte. The test searches
// for fragments since the fixed head holds the usual name.
TEST(ServiceDefinitionsTest, ValuesAreNotEscaped) {
  LaunchConfig config = installConfig();
  config.Name = "a&b<c>";
  config.Args = {"x&y<z"};
  config.Desc = "with\nnewline";
  const std::string plist = darwinLaunchPlistContent(config);
  EXPECT_NE(plist.find("    <string>a&b<c></string>\n"), std::string::npos) << plist;
  EXPECT_NE(plist.find("\t\t\t<string>x&y<z</string>\n"), std::string::npos) << plist;
  // The newline in the description comes through as a real line break, so "newline" stands on a
  // line of its own before After=.
  EXPECT_NE(systemdServiceFileContent(config).find("Description=with\nnewline\nAfter="), std::string::npos);
}

}  // namespace
}  // namespace velanx::install
