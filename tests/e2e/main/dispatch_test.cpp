// The real binary's text-only commands: exact bytes on stdout, nothing on stderr, exit status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/credits.h"
#include "main/texts.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::cli {
namespace {

namespace vt = velanx::testing;
using vt::VelanxBinary;

const std::string kBannerBytes = "\x1b[48;5;250m\x1b[38;5;160m\x1b[1mVeL\x1b[38;5;235ma:NX\x1b[0m";

std::string helpOutput() { return AboutText() + "\n\n" + std::string(UsageText()) + "\n"; }

std::string unrecognized(const std::string& command) {
  return "Unrecognized command: " + command + "\nTry `velanx help`\n";
}

struct Case {
  std::vector<std::string> args;
  std::string out;
  int status;
};

TEST(DispatchTest, CommandsPrintTheirTextsAndStatus) {
  const std::vector<Case> cases = {
      {{"help"}, helpOutput(), 0},
      {{"-h"}, helpOutput(), 0},
      {{"-help"}, helpOutput(), 0},
      {{"--help"}, helpOutput(), 0},
      {{"help", "version", "extra"}, helpOutput(), 0},
      {{"version"}, kBannerBytes + " v0.2.0\n", 0},
      {{"version", "--long"}, kBannerBytes + " v0.2.0\n", 0},
      {{"build_no"}, "2026-1101-2301\n", 0},
      {{"license"}, std::string(LicenseText()) + "\n", 0},
      {{"credits"}, AboutText() + "\n\n" + CreditsText() + "\n", 0},
      // Whole words, byte for byte: no case folding, no abbreviation, no option syntax.
      {{"HELP"}, unrecognized("HELP"), 2},
      {{"h"}, unrecognized("h"), 2},
      {{"-v"}, unrecognized("-v"), 2},
      {{"--version"}, unrecognized("--version"), 2},
      {{"help "}, unrecognized("help "), 2},
      {{"foo bar", "help"}, unrecognized("foo bar"), 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VelanxBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = vt::Run(argv);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(DispatchTest, HelpLicenseAndCreditsEndWithAnEmptyLine) {
  for (const std::string command : {"help", "license", "credits"}) {
    const auto result = vt::Run({VelanxBinary(), command});
    SCOPED_TRACE(command);
    ASSERT_GE(result.out.size(), 2u);
    EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");
    EXPECT_NE(result.out.substr(result.out.size() - 3), "\n\n\n");
  }
}

// No terminal detection: a file gets the escape sequences too.
TEST(DispatchTest, VersionKeepsEscapesWhenRedirectedToAFile) {
  vt::TempDir dir;
  const auto result = vt::Run({"sh", "-c", "\"$0\" version > \"$1\"", VelanxBinary(), dir / "out"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(vt::ReadFile(dir / "out"), kBannerBytes + " v0.2.0\n");
}

// The shared libraries whose code the binary uses: its DT_NEEDED entries minus those that ldd
// finds unused (builds without --as-needed, such as the sanitizer build, keep unused entries).
std::vector<std::string> usedSharedLibraries(const std::string& binary) {
  const auto readelf = vt::Run({"readelf", "-d", binary});
  EXPECT_EQ(readelf.status, 0) << readelf.err;
  const auto unused = vt::Run({"ldd", "-u", binary});  // status 1 when it lists some
  std::vector<std::string> used;
  std::istringstream lines(readelf.out);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    const auto start = open + 17;
    const std::string so = line.substr(start, line.find(']', start) - start);
    if (unused.out.find("/" + so + "\n") == std::string::npos) used.push_back(so);
  }
  return used;
}

// The credits must name exactly the shared libraries the binary uses. Libraries of the C library
// itself are the system's, and the sanitizer runtimes exist only in test builds.
TEST(DispatchTest, CreditsNameExactlyTheLinkedLibraries) {
  const std::vector<std::string> used = usedSharedLibraries(VelanxBinary());
  ASSERT_FALSE(used.empty());

  struct Library {
    std::string marker;                // how the credits' component line names it
    std::vector<std::string> sonames;  // prefixes of its shared objects
  };
  const std::vector<Library> known = {
      {"(libstdc++)", {"libstdc++.so"}},
      {"(libgcc)", {"libgcc_s.so"}},
      {"(ICU)", {"libicuuc.so", "libicui18n.so", "libicudata.so"}},
      {"OpenSSL", {"libssl.so", "libcrypto.so"}},
      {"zlib", {"libz.so"}},
      {"nghttp2", {"libnghttp2.so"}},
  };
  const std::vector<std::string> system = {"libc.so",  "libm.so",    "ld-linux",    "libpthread.so", "libdl.so",
                                           "librt.so", "libasan.so", "libubsan.so", "libtsan.so"};
  auto startsWith = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };

  std::string componentLines;
  for (const CreditedComponent& c : CreditedComponents()) componentLines += std::string(c.name) + "\n";

  for (const std::string& so : used) {
    bool isSystem = false;
    for (const auto& s : system) isSystem = isSystem || startsWith(so, s);
    if (isSystem) continue;
    bool credited = false, recognised = false;
    for (const Library& lib : known) {
      for (const auto& prefix : lib.sonames) {
        if (!startsWith(so, prefix)) continue;
        recognised = true;
        credited = componentLines.find(lib.marker) != std::string::npos;
      }
    }
    EXPECT_TRUE(recognised) << so << " is linked but unknown to this test: credit it and list it here";
    EXPECT_TRUE(credited) << so << " is linked but not credited";
  }
  for (const Library& lib : known) {
    if (componentLines.find(lib.marker) == std::string::npos) continue;
    bool linked = false;
    for (const auto& so : used)
      for (const auto& prefix : lib.sonames) linked = linked || startsWith(so, prefix);
    EXPECT_TRUE(linked) << lib.marker << " is credited but not linked";
  }
}

}  // namespace
}  // namespace velanx::cli
