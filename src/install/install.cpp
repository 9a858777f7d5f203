#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "install/binary_placement.h"
#include "install/detect_linux.h"
#include "install/file_ops.h"
#include "install/output.h"
#include "install/run_cmd.h"
#include "install/service_definitions.h"
#include "install/users.h"
#include "platform/posix/fd.h"

namespace velanx::install {
namespace {

using platform::posix::Fd;

void changeOwner(int fd, uid_t uid, gid_t gid) {
  (void)platform::posix::RetryOnEintr([&] { return ::fchown(fd, uid, gid); });
}

// The keys of the user on whose behalf we run. A missing file is an empty optional. Opened
// non-blocking so that a FIFO there cannot stall the installation.
Result<std::optional<std::string>> readKeys(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return OsError("open", path, errno);
  }
  std::string content;
  if (!platform::posix::ReadAll(fd.get(), content)) return OsError("read", path, errno);
  return std::optional<std::string>(std::move(content));
}

// Opens (creating it when missing) a subdirectory of the directory dirFd without following a link
// at its place.
int openSubdirectory(int dirFd, const char* name, mode_t mode) {
  if (::mkdirat(dirFd, name, mode) != 0 && errno != EEXIST) return -1;
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void writeDefinition(const std::string& path, const std::string& content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.valid()) (void)platform::posix::WriteAll(fd.get(), content);
}

Result<std::string> executablePath() {
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return OsError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) == buf.size()) return OsError("readlink", "/proc/self/exe", ENAMETOOLONG);
  return std::string(buf.data(), static_cast<size_t>(n));
}

Status checkName(std::string_view what, const std::string& value) {
  if (value.find(' ') != std::string::npos) {
    Printf("Launch config %s cannot contain spaces: '%s'\n", what, value);
    return ErrInvalidName;
  }
  if (value.empty()) {
    Printf("Launch config %s cannot be empty\n", what);
    return ErrInvalidName;
  }
  return Ok();
}

void run(const std::string& name, const std::vector<std::string>& args) { (void)runCmd(name, args); }

void openFirewall(const std::string& installedPath) {
  run("setcap", {"CAP_NET_BIND_SERVICE=+eip", installedPath});
  if (CmdInstalled("ufw")) {
    run("ufw", {"allow", "http"});
    run("ufw", {"allow", "https"});
  }
  if (CmdInstalled("firewall-cmd")) {
    run("firewall-cmd", {"--permanent", "--add-service=http"});
    run("firewall-cmd", {"--permanent", "--add-service=https"});
    run("firewall-cmd", {"--reload"});
  }
}

Status startService(const LaunchConfig& config) {
  switch (DetectSystemInitKind()) {
    case InitSystemd:
      Println("Starting system service ...");
      run("systemctl", {"disable", config.Name});
      run("systemctl", {"stop", config.Name});
      writeDefinition(systemdServiceFilePath(config.Name), systemdServiceFileContent(config));
      run("systemctl", {"daemon-reload"});
      run("systemctl", {"enable", config.Name});
      run("systemctl", {"restart", config.Name});
      return Ok();
    case InitLaunchd: {
      Println("Starting system service ...");
      run("launchctl", {"bootout", "system/" + config.Name});
      const std::string plist = darwinLaunchPlistFilePath(config.Name);
      writeDefinition(plist, darwinLaunchPlistContent(config));
      run("launchctl", {"bootstrap", "system", plist});
      run("launchctl", {"kickstart", "system/" + config.Name});
      return Ok();
    }
    case InitOpenRC:
      return ErrOpenRCNotSupported;
    case InitUnknown:
      break;
  }
  return ErrInitSystemUnknown;
}

}  // namespace

bool isRoot() { return ::geteuid() == 0; }

void createUser(const std::string& name) { run("useradd", {name, "--create-home"}); }

Status copyAuthorizedKeys(const std::string& fromHome, const std::string& toHome, uid_t uid, gid_t gid) {
  Result<std::optional<std::string>> keys = readKeys(fromHome + "/.ssh/authorized_keys");
  if (!keys) return keys.error();
  if (!keys.value()) return Ok();

  // The home itself is named by the password file; what is inside it belongs to the service
  // account, which could have put links there. From here on every step works relative to a
  // descriptor and refuses links.
  if (Status s = MkdirAll(toHome, 0700); !s) return s;
  Fd home(::open(toHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home.valid()) return OsError("open", toHome, errno);
  const std::string sshPath = toHome + "/.ssh";
  if (::mkdirat(home.get(), ".ssh", 0700) != 0 && errno != EEXIST) return OsError("mkdir", sshPath, errno);
  Fd ssh(::openat(home.get(), ".ssh", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!ssh.valid()) return OsError("open", sshPath, errno);

  const std::string keysPath = sshPath + "/authorized_keys";
  // Not truncated on open: only a plain file of its own may be rewritten, not a hard link to some
  // other file or a device planted there.
  Fd file(::openat(ssh.get(), "authorized_keys", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) return OsError("open", keysPath, errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return OsError("stat", keysPath, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Error("open " + keysPath + ": not a regular file of its own");
  if (::ftruncate(file.get(), 0) != 0) return OsError("truncate", keysPath, errno);
  if (platform::posix::WriteAll(file.get(), *keys.value()) != keys.value()->size())
    return OsError("write", keysPath, errno);

  changeOwner(ssh.get(), uid, gid);
  changeOwner(file.get(), uid, gid);
  return Ok();
}

void prepareAppDir(const std::string& appDir, uid_t uid, gid_t gid) {
  (void)MkdirAll(appDir, 0755);
  Fd app(::open(appDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!app.valid()) return;
  // Root's first, so that nobody else can put anything in place of its entries from now on.
  changeOwner(app.get(), 0, 0);
  (void)::fchmod(app.get(), 0755);
  if (Fd bin(openSubdirectory(app.get(), "bin", 0755)); bin.valid()) {
    changeOwner(bin.get(), 0, 0);
    (void)::fchmod(bin.get(), 0755);
  }
  struct Owned {
    const char* name;
    mode_t mode;
  };
  for (const Owned& dir : {Owned{"data", 0755}, Owned{"logs", 0755}, Owned{"certs", 0700}}) {
    if (Fd fd(openSubdirectory(app.get(), dir.name, dir.mode)); fd.valid()) changeOwner(fd.get(), uid, gid);
  }
}

Status InstallLaunchConfig(const LaunchConfig& config) {
  if (!isRoot()) {
    Println("Installation requires running as root (or via sudo)");
    return ErrNotRoot;
  }
  if (Status s = checkName("name", config.Name); !s) return s;
  if (Status s = checkName("username", config.User); !s) return s;

  Result<UserRecord> service = LookupUser(config.User);
  if (!service) {
    createUser(config.User);
    service = LookupUser(config.User);
  }
  if (!service) {
    Printf("Could not create or find user: '%s'\n", config.User);
    return ErrUserGetOrCreate;
  }
  const UserRecord& user = service.value();

  if (Result<UserRecord> invoker = LookupUser(InvokerUserName()); !invoker) {
    Println("Could not copy authorized keys:", invoker.error());
  } else if (Status s = copyAuthorizedKeys(invoker.value().home, user.home, user.uid, user.gid); !s) {
    Println("Could not copy authorized keys:", s.error());
  }

  prepareAppDir(config.AppDir, user.uid, user.gid);

  Result<std::string> exe = executablePath();
  if (!exe) {
    Println("Cannot detect current executable path!");
    return exe.error();
  }
  const Placement placed = installBinary(exe.value(), config);
  if (!placed.status) {
    Println("Failed to install binary");
    return placed.status.error();
  }

  if (config.NetBind) openFirewall(placed.installedPath);
  return startService(config);
}

}  // namespace velanx::install
