#include "install/run_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/posix/fd.h"

extern char** environ;

namespace velanx::install {
namespace {

constexpr size_t kMaxOutput = 1 << 20;
constexpr int kPollMs = 20;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string reason(int err) { return std::system_category().message(err); }

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Collects what the command writes until it has ended and the pipe holds nothing more.
void collect(int fd, pid_t pid, std::string& output, int& wstatus, bool& reaped) {
  char buf[16 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, reaped ? 0 : kPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        const size_t room = kMaxOutput - std::min(kMaxOutput, output.size());
        output.append(buf, std::min(room, static_cast<size_t>(got)));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;  // end of the pipe, or it failed
    }
    if (n < 0 || reaped) return;
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) reaped = true;
  }
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Error("exec: \"" + name + "\": not an executable file");
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv != nullptr ? pathEnv : "";
  for (;;) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) {
      if (dir.front() != '/') {
        return Error("exec: \"" + name + "\": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

bool CmdInstalled(const std::string& name) { return lookPath(name).ok(); }

CmdResult runCmd(const std::string& name, const std::vector<std::string>& args) {
  CmdResult result;
  Result<std::string> path = lookPath(name);
  if (!path) {
    result.status = path.error();
    return result;
  }

  platform::posix::Pipe pipe = platform::posix::OpenPipe(O_CLOEXEC);
  if (!pipe.read.valid()) {
    result.status = Error("pipe: " + reason(errno));
    return result;
  }
  ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), pipe.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), pipe.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawnErr = ::posix_spawn(&pid, path.value().c_str(), actions.get(), nullptr, argv.data(), environ);
  pipe.write.reset();
  if (spawnErr != 0) {
    result.status = Error("fork/exec " + path.value() + ": " + reason(spawnErr));
    return result;
  }

  int wstatus = 0;
  bool reaped = false;
  collect(pipe.read.get(), pid, result.output, wstatus, reaped);
  while (!reaped) {
    if (::waitpid(pid, &wstatus, 0) == pid) {
      reaped = true;
    } else if (errno != EINTR) {
      result.status = Error("wait: " + reason(errno));
      return result;
    }
  }
  if (WIFSIGNALED(wstatus)) {
    result.status = Error(std::string("signal: ") + ::strsignal(WTERMSIG(wstatus)));
  } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    result.status = Error("exit status " + std::to_string(WEXITSTATUS(wstatus)));
  }
  return result;
}

}  // namespace velanx::install
