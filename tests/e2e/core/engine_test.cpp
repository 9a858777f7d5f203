// The real engine in private namespaces: start-up order, takeover, control port conflicts, and the
// control client commands against a running and a stopped engine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "testing/process.h"

namespace {

using velanx::testing::RunInNamespace;

// Started with VELANX_HOLD_UDP_PORT set, this program only holds that UDP port on 127.0.0.1,
// like an unrelated program that took the control port.
const int kHolder = [] {
  const char* port = std::getenv("VELANX_HOLD_UDP_PORT");
  if (port == nullptr) return 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
  for (;;) ::pause();
}();

std::string Self() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Shell helpers for the scenarios: outputs go to /opt/t (private tmpfs).
const std::string kHelpers = R"sh(
mkdir -p /opt/t
wait_check() {  # until the engine answers the health check, at most 3 s
  for i in $(seq 1 300); do [ "$($VELANX msg check 2>/dev/null)" = kcehc ] && return 0; sleep 0.01; done
  return 1
}
)sh";

// Log records without their "YYYY/MM/DD HH:MM:SS " prefix.
std::string StripPrefixes(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )", std::regex::multiline);
  return std::regex_replace(log, prefix, "");
}

const std::string kBanner = "\033[48;5;250m\033[38;5;160m\033[1mVeL\033[38;5;235ma:NX\033[0m";
const std::string kOk = "[ \033[32mOK\033[0m ]";
const std::string kInfo = "[ \033[90mINFO\033[0m ]";
const std::string kError = "[ \033[31mERROR\033[0m ]";

TEST(EngineTest, StartsUpInOrderAndAnswersAfterTheTakeoverDelay) {
  const auto r = RunInNamespace(kHelpers + R"sh(
start=$(date +%s%N)
$VELANX serve > /opt/t/out 2> /opt/t/err &
wait_check || echo "no answer"
echo "elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))"
echo ---
cat /opt/t/out
echo ---
cat /opt/t/err
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_EQ(out.find("no answer"), std::string::npos) << out;
  const int elapsed = std::stoi(out.substr(out.find("elapsed_ms=") + 11));
  EXPECT_GE(elapsed, 200) << "the control port must not answer before the takeover delay";
  EXPECT_NE(out.find("---\nLogging to stdout\nLoaded mappings from: /opt/velanx/data/forward_targets.txt\n"
                     "Started UDP server\n"),
            std::string::npos)
      << out;
  // The redirector and the control task start side by side: their first lines may come in either order.
  EXPECT_NE(out.find("Started UDP server\n"), std::string::npos) << out;
  EXPECT_LT(out.find("Started UDP server\n"), out.find("Redirecting http to https\n")) << out;
  EXPECT_LT(out.find("Started UDP server\n"), out.find("New UDP message: check\n")) << out;
  EXPECT_TRUE(out.ends_with("---\n")) << "nothing on standard error: " << out;
}

TEST(EngineTest, SecondEngineTakesOverAndKeepsTheMappings) {
  const auto r = RunInNamespace(kHelpers + R"sh(
mkdir -p /opt/velanx/logs && touch /opt/velanx/logs/velanx.log
$VELANX serve > /opt/t/first 2>&1 & first=$!
wait_check || echo "first did not answer"
$VELANX add a.example 8080
$VELANX serve > /opt/t/second 2>&1 &
wait $first; echo "first exited $?"
wait_check || echo "second did not answer"
$VELANX list
cat /opt/velanx/logs/velanx.log
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = StripPrefixes(r.out);
  EXPECT_NE(out.find("first exited 0\na.example 8080\n"), std::string::npos) << out;
  // Both engines wrote to the same file; the first one's last handler line is the shutdown.
  const size_t shutdown = out.find("New UDP message: shutdown\nRecieved shutdown command!\n");
  ASSERT_NE(shutdown, std::string::npos) << out;
  const size_t secondStart = out.find("Started UDP server", shutdown);
  EXPECT_NE(out.find("Serving http://a.example\n"), std::string::npos) << out;
  EXPECT_NE(secondStart, std::string::npos) << out;
  EXPECT_EQ(out.find("did not answer"), std::string::npos) << out;
}

// An engine killed while it rewrites the mappings leaves the old or the new file, never a torn
// one; its temporary file, if the kill came in the middle, is gone after the next start, and so
// is one planted by hand. Only files named exactly so go.
TEST(EngineTest, KilledDuringRewritesLeavesAnIntactFileAndTheNextStartRemovesTemporaries) {
  const auto r = RunInNamespace(kHelpers + R"sh(
d=/opt/velanx/data; mkdir -p $d
printf 'half' > $d/forward_targets.txt.tmp-Stale1
printf 'keep' > $d/forward_targets.txt.tmp-keep-me
# A large table, so that each rewrite takes long enough for some kills to land inside one.
seq 1 20000 | awk '{ printf "%sp%d.example %d", (NR > 1 ? "\n" : ""), $1, $1 }' > $d/forward_targets.txt
intact() {  # p1.example 1 ... p20000.example 20000, then d1.example 1, d2.example 2, ... and nothing else
  awk '{ want = NR <= 20000 ? "p" NR ".example " NR : "d" NR - 20000 ".example " NR - 20000; if ($0 != want) bad = 1 }
       END { print bad || NR < 20000 ? "torn" : "intact" }' $d/forward_targets.txt
}
$VELANX serve > /dev/null 2>&1 & engine=$!
wait_check || echo "FAILED: no engine"
ls $d | sed 's/^/first start: /'
killed_mid_write=0
for round in $(seq 1 20); do
  (i=0; while :; do i=$((i + 1)); $VELANX add d$i.example $i; [ $((i % 4)) = 0 ] && $VELANX remove none.example; done) \
    > /dev/null 2>&1 &
  writer=$!
  sleep 0.0$((RANDOM % 90 + 10))
  kill -9 $engine; wait $engine 2>/dev/null
  kill $writer; wait $writer 2>/dev/null
  [ "$(intact)" = intact ] || echo "FAILED: round $round: $(tail -c 300 $d/forward_targets.txt)"
  ls $d | grep -q '^forward_targets.txt.tmp-[A-Za-z0-9]\{6\}$' && killed_mid_write=$((killed_mid_write + 1))
  $VELANX serve > /dev/null 2>&1 & engine=$!
  wait_check || echo "FAILED: round $round: no engine"
  ls $d | grep -v -e '^forward_targets.txt$' -e '^forward_targets.txt.tmp-keep-me$' | sed "s/^/FAILED: round $round left /"
done
echo "killed in the middle of a write: $killed_mid_write"
echo "entries: $(grep -c . $d/forward_targets.txt)"
echo "$(intact) at the end"
)sh",
                                std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("first start: forward_targets.txt.tmp-keep-me\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Stale1"), std::string::npos) << out;
  EXPECT_NE(out.find("intact at the end\n"), std::string::npos) << out;
  // The rounds did change the mappings.
  EXPECT_EQ(out.find("entries: 20000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAILED:"), std::string::npos) << out;
}

TEST(EngineTest, TakenControlPortEndsServeWithStatus2AndOneLine) {
  const auto r = RunInNamespace(kHelpers + "VELANX_HOLD_UDP_PORT=40608 " + Self() + R"sh( & holder=$!
sleep 0.3
$VELANX serve > /opt/t/out 2> /opt/t/err
echo "status=$?"
kill $holder
echo ---; cat /opt/t/err
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t sep = r.out.find("---\n");
  ASSERT_NE(sep, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, sep), "status=2\n");
  const std::string err = r.out.substr(sep + 4);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("127.0.0.1:40608"), std::string::npos) << err;
}

struct ClientCase {
  std::string name;
  std::string command;  // shell words after $VELANX
  std::string out;
  int status;
};

std::string NotRunningReport(const std::string& programPath) {
  return kBanner + "\nVirtual Edge Lane Arbiter : Node eXchange\nVersion 0.2.0\n\n" + kError +
         " VeLa:NX is not running.\nRun `sudo " + programPath +
         " install` to install and launch VeLa:NX as a system service.\n";
}

TEST(ClientCommandsTest, AgainstAStoppedEngine) {
  const std::string hint = "Run `sudo velanx install` to install and launch VeLa:NX as a system service.\n";
  const std::string noReply =
      kError + " Could not send message to VeLa:NX\nMake sure it's installed and running!\n" + hint;
  const ClientCase cases[] = {
      {"status", "", NotRunningReport("velanx"), 0}, {"status with empty command", "''", NotRunningReport("velanx"), 0},
      {"add", "add a.example 8080", noReply, 3},     {"list", "list", noReply, 3},
      {"remove", "remove a.example", noReply, 3},    {"msg", "msg check", noReply, 3},
  };
  for (const auto& c : cases) {
    // Found on PATH, the program path is the bare name.
    const auto r = RunInNamespace("PATH=$(dirname $VELANX):$PATH; cd /; velanx " + c.command);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // Run through a path, the hint names that path as typed.
  const auto r = RunInNamespace("$VELANX");
  EXPECT_EQ(r.out, NotRunningReport(velanx::testing::VelanxBinary()));
}

TEST(ClientCommandsTest, AgainstARunningEngine) {
  const auto r = RunInNamespace(kHelpers + R"sh(
$VELANX serve > /opt/t/engine 2>&1 &
wait_check || echo "no answer"
step() { echo "== $*"; "$@"; echo "status $?"; }
step $VELANX
step $VELANX add a.example 8080
step $VELANX add b.example 81 extra
step $VELANX list
step $VELANX list more words
step $VELANX
step $VELANX msg version
step $VELANX msg
step $VELANX msg "check and more"
step $VELANX msg "list
"
step $VELANX add
step $VELANX remove a.example
step $VELANX remove b.example
step $VELANX list
echo "== file"; wc -c < /opt/velanx/data/forward_targets.txt
echo "== log"; cat /opt/t/engine
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = r.out;
  const std::string running = kBanner + "\nVirtual Edge Lane Arbiter : Node eXchange\nVersion 0.2.0\n\n" + kOk + " " +
                              kBanner + " service is running normally!\n" + kInfo +
                              " Run `velanx help` for usage info.\n";
  const std::string expected = "== $V\n" + running + kInfo +
                               " Run `velanx add <domain> <port>` to add domain to port mappings\nstatus 0\n" +
                               "== $V add a.example 8080\nstatus 0\n"
                               "== $V add b.example 81 extra\nstatus 0\n"
                               "== $V list\na.example 8080\nb.example 81\nstatus 0\n"
                               "== $V list more words\na.example 8080\nb.example 81\nstatus 0\n"
                               "== $V\n" +
                               running + kInfo + " Current domain mappings:\na.example 8080\nb.example 81\nstatus 0\n" +
                               "== $V msg version\n0.2.0\nstatus 0\n"
                               "== $V msg\nstatus 0\n"
                               "== $V msg check and more\nkcehc\nstatus 0\n"
                               "== $V msg list\n\nstatus 0\n"
                               "== $V add\nstatus 0\n"
                               "== $V remove a.example\nstatus 0\n"
                               "== $V remove b.example\nstatus 0\n"
                               "== $V list\nstatus 0\n"
                               "== file\n";
  const std::string v = velanx::testing::VelanxBinary();
  std::string actual = out.substr(0, out.find("== file\n") + 8);
  for (size_t p; (p = actual.find(v)) != std::string::npos;) actual.replace(p, v.size(), "$V");
  EXPECT_EQ(actual, expected);
  // The file was emptied to zero bytes, and the bare "add" was refused in the log without a write.
  EXPECT_EQ(out.substr(out.find("== file\n") + 8, out.find("== log") - out.find("== file\n") - 8), "0\n");
  const std::string log = StripPrefixes(out.substr(out.find("== log")));
  EXPECT_NE(log.find("New UDP message: add\nInvalid target: EOF\nNew UDP message: remove a.example\n"),
            std::string::npos)
      << log;
}

TEST(ClientCommandsTest, LogFollowsTheFileOrPrintsOnlyTheEchoLine) {
  const std::string echo = "\xE2\x9D\xAFtail \"-f\" \"/opt/velanx/logs/velanx.log\"\n";
  const auto missing = RunInNamespace("PATH=/nonexistent $VELANX log; echo \"status $?\"");
  EXPECT_EQ(missing.out, echo + "status 0\n");
  EXPECT_EQ(missing.err, "");

  const auto follow = RunInNamespace(R"sh(
mkdir -p /opt/velanx/logs && printf 'first line\n' > /opt/velanx/logs/velanx.log
$VELANX log > /opt/out & pid=$!
sleep 0.5; printf 'appended\n' >> /opt/velanx/logs/velanx.log; sleep 1.5
kill $pid; cat /opt/out
)sh");
  EXPECT_EQ(follow.out, echo + "first line\nappended\n");
}

}  // namespace
