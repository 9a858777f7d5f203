// `velanx install` run for real as root inside private namespaces: a copy-on-write /etc (so that
// useradd really adds the account), private /opt, /usr/local/bin, /etc/systemd/system, /home and
// /var/log, and recording stand-ins for systemctl, setcap, ufw and firewall-cmd first on PATH.
// The systemctl stand-in starts the installed `velanx serve` as the service user on "restart",
// the way the service manager would, so the health check meets a real engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "main/texts.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::cli {
namespace {

namespace vt = velanx::testing;

enum class Init { kSystemd, kOpenRC };

// One scenario's private world. Scripts write what they want checked below $OUT, which the host
// sees; everything else they do stays in the namespaces.
class InstallScenario {
 public:
  InstallScenario() {
    for (const char* d : {"ns", "out", "state", "bin", "stubs"}) ::mkdir((dir_ / d).c_str(), 0755);
    // Process 1 of the pid namespace: a shell whose file name says systemd.
    vt::WriteFile(dir_ / "bin/systemd-fake", vt::ReadFile("/bin/bash"));
    ::chmod((dir_ / "bin/systemd-fake").c_str(), 0755);

    const std::string record = dir_ / "out/record";
    for (const char* name : {"setcap", "ufw", "firewall-cmd"}) {
      stub(name, std::string("echo \"") + name + " $*\" >> " + record + "\n");
    }
    stub("useradd", "echo \"useradd $*\" >> " + record + "\nexec /usr/sbin/useradd \"$@\"\n");
    // Each line also tells whether the unit file was there yet, and how long it was.
    stub("systemctl",
         "unit=$(stat -c %s /etc/systemd/system/velanx.service 2>/dev/null || echo none)\n"
         "echo \"systemctl $* [unit:$unit]\" >> " +
             record +
             "\n"
             "state=" +
             dir_ / "state" + "\n" + R"sh(
case "$1" in
stop)
  if [ -f $state/engine.pid ]; then kill "$(cat $state/engine.pid)"; rm $state/engine.pid; fi ;;
restart)
  if [ ! -e $state/no-start ]; then
    cd /opt/velanx
    setpriv --reuid=velanx --regid=velanx --init-groups --inh-caps=+net_bind_service \
      --ambient-caps=+net_bind_service /usr/local/bin/velanx serve < /dev/null > /dev/null 2>&1 &
    echo $! > $state/engine.pid
  fi ;;
esac
)sh");
  }

  vt::ProcessResult run(Init init, const std::string& body) {
    const std::string ns = dir_ / "ns";
    std::string script =
        "set -u\n"
        "ip link set lo up\n"
        "mount -t tmpfs tmpfs " +
        ns +
        "\n"
        "mkdir " +
        ns + "/upper " + ns +
        "/work\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
        ns + "/upper,workdir=" + ns +
        "/work /etc\n"
        "for d in /opt /usr/local/bin /etc/systemd/system /home /var/log; do\n"
        "  mount -t tmpfs tmpfs $d\n"
        "done\n"
        "export VELANX=" +
        vt::VelanxBinary() + " OUT=" + dir_ / "out" + " STATE=" + dir_ / "state" +
        "\n"
        "export PATH=" +
        dir_ / "stubs" + ":$PATH\n";
    if (init == Init::kOpenRC) script += "mount -t tmpfs tmpfs /run\ntouch /run/openrc\n";
    script += body;
    const std::string pid1 = init == Init::kSystemd ? dir_ / "bin/systemd-fake" : "/bin/bash";
    return vt::Run({"unshare", "--mount", "--pid", "--fork", "--mount-proc", "--net", pid1, "-c", script});
  }

  std::string out(const std::string& name) const { return vt::ReadFile(dir_ / ("out/" + name)); }
  std::string state(const std::string& name) const { return dir_ / ("state/" + name); }

 private:
  void stub(const std::string& name, const std::string& body) {
    const std::string path = dir_ / ("stubs/" + name);
    vt::WriteFile(path, "#!/bin/bash\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  vt::TempDir dir_;
};

const std::string kHead = AboutText() + "\nInstalling " + std::string(kBanner) + "\n";

// The install output with the elapsed time replaced by <t>; the time itself must have one of the
// printed forms.
std::string withoutElapsed(const std::string& out) {
  static const std::regex elapsed(R"(installed in (\S+)\n)");
  std::smatch m;
  if (!std::regex_search(out, m, elapsed)) return out;
  static const std::regex form(R"(0s|[1-9]00ms|(\d+h)?(\d+m)?\d+(\.[1-9])?s)");
  EXPECT_TRUE(std::regex_match(m[1].str(), form)) << m[1];
  return m.prefix().str() + "installed in <t>\n" + m.suffix().str();
}

std::string verifiedLines() {
  const std::string ok(kOkPrefix), info(kInfoPrefix);
  return "Verifying Installation ...\n" + ok + " " + std::string(kBanner) + " installed in <t>\n" + ok +
         " Already running in the background as a system service!\n" + info + " Run `velanx` to check status.\n" +
         info + " Run `velanx help` for usage info.\n" + info + " Run `velanx log` to tail the log file\n" + info +
         " Run `velanx add <domain> <port>` to add domain to port mappings\n";
}

std::string commandsOfOneInstall() {
  return "setcap CAP_NET_BIND_SERVICE=+eip /opt/velanx/bin/velanx\n"
         "ufw allow http\n"
         "ufw allow https\n"
         "firewall-cmd --permanent --add-service=http\n"
         "firewall-cmd --permanent --add-service=https\n"
         "firewall-cmd --reload\n";
}

const char kUnit[] =
    "[Unit]\n"
    "Description=VelA:NX\n"
    "After=network-online.target nss-lookup.target local-fs.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/velanx \"serve\" \n"
    "Restart=always\n"
    "RestartSec=1\n"
    "User=velanx\n"
    "WorkingDirectory=/opt/velanx\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(InstallTest, InstallsVerifiesAndReinstallsWithoutFollowingPlantedLinks) {
  InstallScenario s;
  const auto r = s.run(Init::kSystemd, R"sh(
setpriv --reuid=65534 --regid=65534 --clear-groups $VELANX install > $OUT/nonroot.out 2>&1
echo $? > $OUT/nonroot.status

/usr/sbin/useradd alice --create-home
mkdir /home/alice/.ssh && echo "ssh-ed25519 AAAA alice@laptop" > /home/alice/.ssh/authorized_keys
SUDO_USER=alice $VELANX install > $OUT/first.out 2>&1
echo $? > $OUT/first.status
grep '^velanx:' /etc/passwd | cut -d: -f1,6,7 > $OUT/passwd
stat -c '%n %U:%G %a %F' /opt/velanx /opt/velanx/bin /opt/velanx/bin/velanx /opt/velanx/data /opt/velanx/logs \
  /opt/velanx/certs /home/velanx/.ssh /home/velanx/.ssh/authorized_keys /usr/local/bin/velanx > $OUT/first.stat
cat /home/velanx/.ssh/authorized_keys > $OUT/keys
readlink /usr/local/bin/velanx > $OUT/link
cmp -s $VELANX /opt/velanx/bin/velanx && echo same > $OUT/cmp
cp /etc/systemd/system/velanx.service $OUT/unit
ls -A /opt/velanx/bin /usr/local/bin > $OUT/first.ls

$VELANX add a.example 8080
# What a service account could plant if it owned these places.
echo precious > /opt/victim && chmod 644 /opt/victim
mkdir -m 755 /opt/victim-dir
rm /home/velanx/.ssh/authorized_keys && ln -s /opt/victim /home/velanx/.ssh/authorized_keys
mv /opt/velanx/logs /opt/velanx/logs.old && ln -s /opt/victim-dir /opt/velanx/logs

SUDO_USER=alice $VELANX install > $OUT/second.out 2>&1
echo $? > $OUT/second.status
stat -c '%n %U:%G %a %F' /opt/victim /opt/victim-dir /home/velanx/.ssh/authorized_keys /opt/velanx/logs > $OUT/victims
cat /opt/victim >> $OUT/victims
ls -A /opt/victim-dir >> $OUT/victims
)sh");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_EQ(s.out("nonroot.out"),
            kHead + "Installation requires running as root (or via sudo)\nInstallation error: ErrNotRoot\n");
  EXPECT_EQ(s.out("nonroot.status"), "1\n");

  EXPECT_EQ(withoutElapsed(s.out("first.out")), kHead + "Starting system service ...\n" + verifiedLines());
  EXPECT_EQ(s.out("first.status"), "0\n");
  EXPECT_EQ(s.out("passwd"), "velanx:/home/velanx:/bin/sh\n");
  EXPECT_EQ(s.out("first.stat"),
            "/opt/velanx root:root 755 directory\n"
            "/opt/velanx/bin root:root 755 directory\n"
            "/opt/velanx/bin/velanx root:root 755 regular file\n"
            "/opt/velanx/data velanx:velanx 755 directory\n"
            "/opt/velanx/logs velanx:velanx 755 directory\n"
            "/opt/velanx/certs velanx:velanx 700 directory\n"
            "/home/velanx/.ssh velanx:velanx 700 directory\n"
            "/home/velanx/.ssh/authorized_keys velanx:velanx 600 regular file\n"
            "/usr/local/bin/velanx root:root 777 symbolic link\n");
  EXPECT_EQ(s.out("keys"), "ssh-ed25519 AAAA alice@laptop\n");
  EXPECT_EQ(s.out("link"), "/opt/velanx/bin/velanx\n");
  EXPECT_EQ(s.out("cmp"), "same\n");
  EXPECT_EQ(s.out("unit"), kUnit);
  EXPECT_EQ(s.out("unit").size(), 248u);
  EXPECT_EQ(s.out("first.ls"), "/opt/velanx/bin:\nvelanx\n\n/usr/local/bin:\nvelanx\n");

  // The restarted engine loaded the mapping that the first one wrote as the service user.
  EXPECT_EQ(withoutElapsed(s.out("second.out")),
            kHead +
                "Could not copy authorized keys: open /home/velanx/.ssh/authorized_keys: Too many levels of "
                "symbolic links\n"
                "Starting system service ...\n" +
                verifiedLines() + std::string(kInfoPrefix) + " Current domain mappings:\na.example 8080\n");
  EXPECT_EQ(s.out("second.status"), "0\n");
  EXPECT_EQ(s.out("victims"),
            "/opt/victim root:root 644 regular file\n"
            "/opt/victim-dir root:root 755 directory\n"
            "/home/velanx/.ssh/authorized_keys root:root 777 symbolic link\n"
            "/opt/velanx/logs root:root 777 symbolic link\n"
            "precious\n");

  const std::string once = commandsOfOneInstall();
  EXPECT_EQ(s.out("record"), "useradd velanx --create-home\n" + once +
                                 "systemctl disable velanx [unit:none]\n"
                                 "systemctl stop velanx [unit:none]\n"
                                 "systemctl daemon-reload [unit:248]\n"
                                 "systemctl enable velanx [unit:248]\n"
                                 "systemctl restart velanx [unit:248]\n" +
                                 once +
                                 "systemctl disable velanx [unit:248]\n"
                                 "systemctl stop velanx [unit:248]\n"
                                 "systemctl daemon-reload [unit:248]\n"
                                 "systemctl enable velanx [unit:248]\n"
                                 "systemctl restart velanx [unit:248]\n");
}

TEST(InstallTest, ServiceThatNeverAnswersFailsAfterTheDeadline) {
  InstallScenario s;
  vt::WriteFile(s.state("no-start"), "");
  const auto r = s.run(Init::kSystemd, R"sh(
start=$(date +%s%N)
SUDO_USER=ghost $VELANX install > $OUT/out 2>&1
echo $? > $OUT/status
echo $(( ($(date +%s%N) - start) / 1000000 )) > $OUT/ms
)sh");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(s.out("out"), kHead +
                              "Could not copy authorized keys: user: unknown user ghost\n"
                              "Starting system service ...\n"
                              "Verifying Installation ...\n"
                              "Could not verify installation!\n"
                              "All the steps appear to have completed successfully, however,\n"
                              "could not confirm the system service is running.\n"
                              "\n");
  EXPECT_EQ(s.out("status"), "1\n");
  EXPECT_GE(std::stoi(s.out("ms")), 5000);
}

// Also: with SUDO_USER empty the keys come from the home of the user the process runs as.
TEST(InstallTest, OpenRCIsRefusedAfterThePlacement) {
  InstallScenario s;
  const auto r = s.run(Init::kOpenRC, R"sh(
mount -t tmpfs tmpfs /root
mkdir /root/.ssh && echo "ssh-rsa BBBB root@host" > /root/.ssh/authorized_keys
SUDO_USER= $VELANX install > $OUT/out 2>&1
echo $? > $OUT/status
ls -A /opt/velanx/bin /usr/local/bin /etc/systemd/system > $OUT/ls
cat /home/velanx/.ssh/authorized_keys > $OUT/keys
)sh");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(s.out("out"), kHead + "Installation error: ErrOpenRCNotSupported\n");
  EXPECT_EQ(s.out("status"), "1\n");
  EXPECT_EQ(s.out("ls"), "/etc/systemd/system:\n\n/opt/velanx/bin:\nvelanx\n\n/usr/local/bin:\nvelanx\n");
  EXPECT_EQ(s.out("keys"), "ssh-rsa BBBB root@host\n");
  EXPECT_EQ(s.out("record"), "useradd velanx --create-home\n" + commandsOfOneInstall());
}

}  // namespace
}  // namespace velanx::cli
