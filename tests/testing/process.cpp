#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velanx::testing {

std::string VelanxBinary() { return VELANX_BINARY; }

ProcessResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return result;

  // Everything the child needs is made before the fork: the test process has server threads,
  // and a child that allocates can block for ever on an allocator lock one of them held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Own process group, so a time-out can end everything the command started.
    ::setpgid(0, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    const int n = ::poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && killed) break;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t r = ::read(f.fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open;
        continue;
      }
      (&f == &fds[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);

  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  if (killed) result.err += "\n[killed after time-out]";
  return result;
}

ProcessResult RunInNamespace(const std::string& script, std::chrono::milliseconds timeout) {
  std::string prologue =
      "set -u\n"
      "ip link set lo up\n"
      "mount -t tmpfs tmpfs /opt\n"
      "export VELANX=";
  prologue += VelanxBinary();
  prologue += "\n";
  return Run({"unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "bash", "-c", prologue + script},
             timeout);
}

}  // namespace velanx::testing
