#include "main/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/commands.h"
#include "main/credits.h"
#include "testing/temp_dir.h"

namespace velanx::cli {
namespace {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(TextsTest, UsageTextIsExact) {
  const std::string expected =
      "Usage: velanx [cmd]\n\n"
      "Run without a command to report system status.\n\n"
      "install     Installs the system service and launches it.\n"
      "            Requires sudo / root permissions.\n\n"
      "add <domain> <port>\n"
      "            Manually add a mapping entry\n\n"
      "remove <domain>\n"
      "            Manually remove a mapping entry\n\n"
      "list\n"
      "            List the domain-to-port mapping entries\n\n"
      "cluster join <etcd url>... [--ca <file>] [--cert <file> --key <file>]\n"
      "            Share mappings and certificates with other nodes through etcd\n"
      "            (from the engine's next start on)\n\n"
      "cluster leave\n"
      "            Stop sharing them (from the engine's next start on)\n\n"
      "msg <msg>   Send a message to the VeLa:NX server via the UDP port,\n"
      "            and print the response.\n"
      "            See below for a list of possible messages\n\n"
      "log         Tails the log file (runs 'tail -f' on the log file)\n\n"
      "help        Print this help menu\n\n"
      "version     Print version number and exit\n\n"
      "license     Print the license text and exit\n\n"
      "credits     List open source libraries used along and their licenses\n\n"
      "serve       Launch the routing engine. Meant for use by the system launcher.\n\n\n"
      "Messages you can send over the UDP port 40608 (or manually with the \"msg\" command):\n\n"
      "add <domain> <port>\n"
      "    Map the given <domain> to the given <port>.\n\n"
      "remove <domain>\n"
      "    Remove the given <domain> from the mapping entries.\n\n"
      "list\n"
      "    Responds with a listing of the domain-to-port mapping entries\n\n"
      "check\n"
      "    Health check. Responds with \"kcehc\"\n\n"
      "version\n"
      "    Responds with the version number\n";
  EXPECT_EQ(UsageText(), expected);
  EXPECT_EQ(splitLines(UsageText()).size(), 56u);
  EXPECT_EQ(UsageText().back(), '\n');
}

TEST(TextsTest, FixedTextsAreExact) {
  EXPECT_EQ(kBanner, "\x1b[48;5;250m\x1b[38;5;160m\x1b[1mVeL\x1b[38;5;235ma:NX\x1b[0m");
  EXPECT_EQ(kOkPrefix, "[ \x1b[32mOK\x1b[0m ]");
  EXPECT_EQ(kInfoPrefix, "[ \x1b[90mINFO\x1b[0m ]");
  EXPECT_EQ(kErrorPrefix, "[ \x1b[31mERROR\x1b[0m ]");
  EXPECT_EQ(kTryHelpLine, "Try `velanx help`");
  EXPECT_EQ(kBuildNumber, "2026-1101-2301");
  EXPECT_EQ(kVersionCommandText, "v0.2.0");
}

TEST(TextsTest, AboutTextIsFourLinesWithoutTrailingNewline) {
  EXPECT_EQ(AboutText(),
            "\x1b[48;5;250m\x1b[38;5;160m\x1b[1mVeL\x1b[38;5;235ma:NX\x1b[0m\n"
            "Virtual Edge Lane Arbiter : Node eXchange\n"
            "Version 0.2.0\n"
            "Copyright (c) 2026 The VeLa:NX developers");
}

// The hint names the program exactly as it was invoked: a bare name found on PATH stays bare, a
// relative path stays relative, and no resolution happens.
TEST(TextsTest, InstallHintNamesTheProgramPathAsTyped) {
  struct Case {
    std::vector<const char*> argv;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {{"velanx"}, "Run `sudo velanx install` to install and launch VeLa:NX as a system service."},
      {{"./bin/velanx", "help"}, "Run `sudo ./bin/velanx install` to install and launch VeLa:NX as a system service."},
      {{"../x/vx%s"}, "Run `sudo ../x/vx%s install` to install and launch VeLa:NX as a system service."},
      {{}, "Run `sudo velanx install` to install and launch VeLa:NX as a system service."},
  };
  for (const Case& c : cases) {
    const Invocation inv = MakeInvocation(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(inv.installHint, c.hint);
    EXPECT_EQ(InstallHint(c.argv.empty() ? "velanx" : c.argv[0]), c.hint);
  }
}

TEST(TextsTest, ArgYieldsEmptyTextPastTheEnd) {
  const char* argv[] = {"velanx", "msg", ""};
  const Invocation inv = MakeInvocation(3, argv);
  EXPECT_EQ(inv.programPath, "velanx");
  EXPECT_EQ(inv.arg(0), "msg");
  EXPECT_EQ(inv.arg(1), "");
  EXPECT_EQ(inv.arg(2), "");
  EXPECT_EQ(inv.arg(100), "");

  const Invocation none = MakeInvocation(0, nullptr);
  EXPECT_EQ(none.programPath, "velanx");
  EXPECT_TRUE(none.args.empty());
  EXPECT_EQ(none.arg(0), "");
}

TEST(TextsTest, LicenseIsZlibWithOurNotice) {
  const std::vector<std::string> lines = splitLines(LicenseText());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Copyright (c) 2026 The VeLa:NX developers");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "This software is provided 'as-is', without any express or implied");
  EXPECT_EQ(lines.back(), "3. This notice may not be removed or altered from any source distribution.");
  EXPECT_EQ(LicenseText().back(), '\n');
  EXPECT_NE(LicenseText().find("\n1. The origin of this software"), std::string_view::npos);
  EXPECT_NE(LicenseText().find("\n2. Altered source versions"), std::string_view::npos);
}

const std::string kRule(69, '-');

// Two components sharing one licence file and one with its own: the shared file gives one section
// headed by both names, at the place of the first.
TEST(CreditsTest, LayoutOfListParagraphAndSections) {
  const CreditedComponent components[] = {
      {"Alpha lib", "a.txt", "Alpha licence\nline two\n"},
      {"Beta lib", "b.txt", "Beta licence"},
      {"Gamma lib", "a.txt", "Alpha licence\nline two\n"},
  };
  const std::string expected =
      "VeLa:NX incorporates the following open-source components:\n"
      "\n"
      "- Alpha lib\n"
      "- Beta lib\n"
      "- Gamma lib\n"
      "\n"
      "\n"
      "In addition, automatic certificate provisioning in VeLa:NX is made\n"
      "possible by Let\u2019s Encrypt\u00ae, a free, automated, and open certificate\n"
      "authority operated by the Internet Security Research Group (ISRG).\n"
      "Learn more at https://letsencrypt.org\n"
      "\n"
      "Below are the full license texts for the open source packages\n"
      "\n"
      "Alpha lib and Gamma lib:\n" +
      kRule + "\n\nAlpha licence\nline two\n" + kRule +
      "\n"
      "\n\n\n"
      "Beta lib:\n" +
      kRule + "\n\nBeta licence\n" + kRule + "\n";
  EXPECT_EQ(ComposeCreditsText(components), expected);
}

TEST(CreditsTest, ParagraphUsesTypographicApostropheAndRegisteredSign) {
  EXPECT_NE(CreditsText().find("possible by Let\xE2\x80\x99s Encrypt\xC2\xAE, a free"), std::string::npos);
}

// The build embeds each licence file byte for byte, and the credits carry every one of them.
TEST(CreditsTest, EmbeddedLicencesEqualTheirFiles) {
  const auto components = CreditedComponents();
  ASSERT_FALSE(components.empty());
  for (const CreditedComponent& c : components) {
    SCOPED_TRACE(std::string(c.file));
    const std::string onDisk =
        velanx::testing::ReadFile(std::string(VELANX_SOURCE_DIR) + "/src/main/credits/" + std::string(c.file));
    ASSERT_FALSE(onDisk.empty());
    EXPECT_EQ(c.licence, onDisk);
    EXPECT_NE(CreditsText().find("\n- " + std::string(c.name) + "\n"), std::string::npos);
    std::string body = onDisk;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_NE(CreditsText().find("\n" + kRule + "\n\n" + body + "\n" + kRule + "\n"), std::string::npos);
  }
}

TEST(CreditsTest, NamesTheStandardLibraryAndIcu) {
  const std::string& credits = CreditsText();
  EXPECT_NE(credits.find("\n- GNU C++ Standard Library (libstdc++)\n"), std::string::npos);
  EXPECT_NE(credits.find("\n- International Components for Unicode (ICU)\n"), std::string::npos);
  EXPECT_NE(credits.find("GCC RUNTIME LIBRARY EXCEPTION\n\nVersion 3.1, 31 March 2009"), std::string::npos);
  EXPECT_NE(credits.find("GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007"),
            std::string::npos);
  EXPECT_NE(credits.find("UNICODE, INC. LICENSE AGREEMENT - DATA FILES AND SOFTWARE"), std::string::npos);
  EXPECT_EQ(credits.back(), '\n');
  EXPECT_NE(credits.substr(credits.size() - 2), "\n\n");
}

}  // namespace
}  // namespace velanx::cli
