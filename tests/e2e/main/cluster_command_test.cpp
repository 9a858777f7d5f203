// `velanx cluster join|leave` through the real binary, in a namespace with its own /opt: the exact
// line printed, the status, what lands in /opt/velanx/data/cluster.conf, and the misuse cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/texts.h"
#include "testing/process.h"

namespace velanx::cli {
namespace {

using velanx::testing::RunInNamespace;

// The escape sequences colour only the word inside the brackets: 32 is green, 90 grey and 31 red.
// They are expected although standard output goes to a file in these tests, so the command must
// not drop them when it has no terminal.
const std::string kOk = "[ \x1b[32mOK\x1b[0m ]";
const std::string kInfo = "[ \x1b[90mINFO\x1b[0m ]";
const std::string kError = "[ \x1b[31mERROR\x1b[0m ]";
const std::string kFile = "/opt/velanx/data/cluster.conf";

// A certificate and its key, and a CA file (the same certificate), as openssl makes them.
const std::string kPki =
    "mkdir pki && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout pki/node.key "
    "-out pki/node.crt -subj /CN=node -days 2 2>/dev/null && cp pki/node.crt pki/ca.pem && "
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out pki/other.key && echo junk > pki/junk.pem";

// status stays -1 when the script's output could not be split, so a comparison with a real exit
// status then fails as well.
struct Outcome {
  std::string out, err, file;  // file: "<mode>\n<content>", or "none"
  int status = -1;
};

std::string quoted(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

// Runs the commands of setup (the last one's output is what is compared), then velanx with args
// from /opt/work.
Outcome runCluster(const std::vector<std::string>& args, const std::string& setup = "") {
  // The script prints four parts with @@ between them: standard output, exit status, standard
  // error, and the mode and content of the configuration file. The status is saved in s at once,
  // because the next cat would overwrite $?. Whatever setup prints to standard output lands in
  // front of the first part and so in Outcome::out.
  const std::string script = "mkdir -p /opt/work && cd /opt/work\n" + setup + "\n\"$VELANX\" cluster" + quoted(args) +
                             " >/opt/out 2>/opt/err\n"
                             "s=$?\n"
                             "cat /opt/out; echo \"@@$s@@\"; cat /opt/err; echo \"@@\"\n"
                             "if [ -e " +
                             kFile + " ]; then stat -c %a " + kFile + "; cat " + kFile + "; else echo none; fi\n";
  // This is the status of the script, which ends with the file check; the status of velanx travels
  // in the text instead.
  const auto r = RunInNamespace(script);
  EXPECT_EQ(r.status, 0) << r.err;
  Outcome o;
  // With "x\n" printed, status 2 and no errors, the text is "x\n@@2@@\n@@\nnone\n": a is 2, b is 5
  // and c is 8. The err part is then substr(8, 0), which is empty, and file starts at 11 with
  // "none\n". The search for c begins behind the second marker, so that marker cannot be found
  // twice.
  const size_t a = r.out.find("@@");
  const size_t b = r.out.find("@@", a + 2);
  const size_t c = r.out.find("@@\n", b + 2);
  // All three markers are checked before any cutting, since substr and stoi would throw on missing
  // parts and hide the output that explains the failure.
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) {
    ADD_FAILURE() << r.out;
    return o;
  }
  o.out = r.out.substr(0, a);
  o.status = std::stoi(r.out.substr(a + 2, b - a - 2));
  o.err = r.out.substr(b + 3, c - b - 3);
  o.file = r.out.substr(c + 3);
  return o;
}

TEST(ClusterCommandTest, JoinWritesThePrivateFileAndSaysWhenItApplies) {
  // One file is given by a relative name, one by an absolute name and one with a ".." inside. The
  // file must list all three as plain absolute paths, while the URLs stay as typed, including the
  // trailing slash.
  const Outcome o = runCluster({"join", "https://10.0.0.5:2379", "https://[fd00::6]:2379/", "--ca", "pki/ca.pem",
                                "--cert", "/opt/work/pki/node.crt", "--key", "pki/../pki/node.key"},
                               kPki);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kOk + " Wrote " + kFile +
                       " (etcd at https://10.0.0.5:2379 https://[fd00::6]:2379/); the engine shares its mappings and "
                       "certificates from its next start on.\n");
  // Relative names are made whole: the engine starts in another directory.
  EXPECT_EQ(o.file,
            "600\n"
            "# The etcd cluster this node shares its mappings and certificates through.\n"
            "endpoint https://10.0.0.5:2379\n"
            "endpoint https://[fd00::6]:2379/\n"
            "ca /opt/work/pki/ca.pem\n"
            "cert /opt/work/pki/node.crt\n"
            "key /opt/work/pki/node.key\n");
}

TEST(ClusterCommandTest, JoinAgainReplacesTheFileAndLeaveRemovesIt) {
  // The join in setup prints its own line into the same output, so only the status and the file
  // are compared here. The old endpoint with port 1 must be gone, not kept beside the new one.
  const Outcome joined = runCluster({"join", "http://127.0.0.1:2379"}, "$VELANX cluster join http://127.0.0.1:1");
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(joined.file,
            "600\n# The etcd cluster this node shares its mappings and certificates through.\n"
            "endpoint http://127.0.0.1:2379\n");

  // Here the output of setup is discarded, so that left.out holds the line of leave alone.
  const Outcome left = runCluster({"leave"}, "$VELANX cluster join http://127.0.0.1:2379 >/dev/null");
  EXPECT_EQ(left.status, 0);
  EXPECT_EQ(left.err, "");
  EXPECT_EQ(left.out, kOk + " Removed " + kFile + "; the engine runs as a single node from its next start on.\n");
  EXPECT_EQ(left.file, "none\n");

  // Without setup there is no file to remove. That is no error: the status is still 0, but the
  // line is an INFO instead of an OK.
  const Outcome none = runCluster({"leave"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, kInfo + " No " + kFile + ": this node is not in a cluster.\n");
  EXPECT_EQ(none.file, "none\n");
}

TEST(ClusterCommandTest, IncompleteOrUnknownCommandsPrintTheUsageToStandardError) {
  // The cases cover a missing or misspelt subcommand, a join without any URL, an option without
  // its value, a certificate without its key and the reverse, an option given twice, an unknown
  // option, and a surplus argument to leave.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob"},
      {"JOIN", "http://a:1"},
      {"join"},
      {"join", "--ca", "/etc/hostname"},
      {"join", "http://a:1", "--ca"},
      {"join", "http://a:1", "--cert", "/etc/hostname"},
      {"join", "http://a:1", "--key", "/etc/hostname"},
      {"join", "http://a:1", "--ca", "/etc/hostname", "--ca", "/etc/hostname"},
      {"join", "http://a:1", "--token", "x"},
      {"leave", "now"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(quoted(args));
    const Outcome o = runCluster(args);
    // Misuse gives status 2 with the usage on standard error; a well-formed command with an
    // unusable value gives status 1 with its line on standard output.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(ClusterUsageText()));
    EXPECT_EQ(o.file, "none\n");
  }
}

TEST(ClusterCommandTest, UnusableUrlsAndFilesAreRefusedAndNothingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // after the ERROR prefix
  };
  const auto url = [](const std::string& u) { return "not an etcd URL (http(s)://host:port): " + u; };
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. In the case with two URLs
  // the first is good, so the message must name the second, and the good one must not be written
  // either.
  const std::vector<Case> cases = {
      {{"join", "ftp://10.0.0.5:2379"}, url("ftp://10.0.0.5:2379")},
      {{"join", "10.0.0.5:2379"}, url("10.0.0.5:2379")},
      {{"join", "http://10.0.0.5"}, url("http://10.0.0.5")},
      {{"join", "http://:2379"}, url("http://:2379")},
      {{"join", "https://a:0"}, url("https://a:0")},
      {{"join", "https://a:65536"}, url("https://a:65536")},
      {{"join", "https://a:2379/v3"}, url("https://a:2379/v3")},
      {{"join", "https://a b:2379"}, url("https://a b:2379")},
      {{"join", "https://[]:2379"}, url("https://[]:2379")},
      {{"join", "http://a:1", "https://b:x"}, url("https://b:x")},
      {{"join", "http://a:1", "--ca", "/nonexistent/ca.pem"}, "/nonexistent/ca.pem: No such file or directory"},
      {{"join", "http://a:1", "--ca", "/etc"}, "/etc: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoted(c.args));
    const Outcome o = runCluster(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, kError + " " + c.line + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.file, "none\n");
  }
}

// What the engine would refuse at its start is refused now, with the etcd client's own reason.
TEST(ClusterCommandTest, SettingsTheEngineCouldNotUseAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // within the ERROR line
  };
  // junk.pem holds no PEM data at all, whereas other.key is a proper key that does not belong to
  // node.crt, so it gets past parsing and fails only against the certificate.
  const std::vector<Case> cases = {
      {{"join", "http://10.0.0.5:2379"}, "plain http is only allowed to a loopback address"},
      {{"join", "https://10.0.0.5:2379", "--ca", "pki/junk.pem"}, "cannot load the CA file"},
      {{"join", "https://10.0.0.5:2379", "--cert", "pki/junk.pem", "--key", "pki/node.key"},
       "cannot load the certificate"},
      {{"join", "https://10.0.0.5:2379", "--cert", "pki/node.crt", "--key", "pki/other.key"}, "cannot load the key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoted(c.args));
    const Outcome o = runCluster(c.args, kPki);
    EXPECT_EQ(o.status, 1);
    // Only the prefix and a part of the reason are fixed; the newline count below makes sure that
    // the whole message is still a single line.
    EXPECT_TRUE(o.out.starts_with(kError + " ")) << o.out;
    EXPECT_NE(o.out.find(c.reason), std::string::npos) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    EXPECT_EQ(o.file, "none\n");
  }
}

}  // namespace
}  // namespace velanx::cli
