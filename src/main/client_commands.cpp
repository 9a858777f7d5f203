#include "main/client_commands.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/engine_log.h"
#include "core/settings.h"
#include "dgramkit/udp.h"
#include "lib/core.h"
#include "main/console.h"
#include "main/texts.h"
#include "platform/posix/fd.h"
#include "platform/text/format.h"

namespace velanx::cli {

int StatusReport(const Invocation& invocation) {
  Println(kBanner);
  Println(kLongName);
  Println("Version", kVersion);
  Println();
  if (lib::HealthCheck()) {
    // Fetched before anything more is printed, so the report reflects one moment.
    const std::string listing = lib::List();
    Println(kOkPrefix, kBanner, "service is running normally!");
    Println(kInfoPrefix, "Run `velanx help` for usage info.");
    if (!listing.empty()) {
      Println(kInfoPrefix, "Current domain mappings:");
      Println(listing);
    } else {
      Println(kInfoPrefix, "Run `velanx add <domain> <port>` to add domain to port mappings");
    }
  } else {
    Println(kErrorPrefix, "VeLa:NX is not running.");
    Println(invocation.installHint);
  }
  return 0;
}

int uiMessage(const Invocation& invocation, std::string_view text) {
  const dgramkit::UDPReply reply = dgramkit::SendUDPMessageString(core::kControlPort, text);
  if (!reply.ok) {
    Println(kErrorPrefix, "Could not send message to VeLa:NX");
    Println("Make sure it's installed and running!");
    Println(invocation.installHint);
    return 3;
  }
  if (!reply.reply.empty()) Println(reply.reply);
  return 0;
}

Status runInteractiveCmd(const std::string& name, const std::vector<std::string>& args) {
  std::string echo = "\xE2\x9D\xAF" + name;  // U+276F
  for (const std::string& a : args) echo += " " + platform::text::Quote(a);
  Println(echo);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Reports an exec failure from the child.
  platform::posix::Pipe pipe = platform::posix::OpenPipe(O_CLOEXEC);
  if (!pipe.read.valid()) return Error(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return Error(std::strerror(errno));
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    const int err = errno;
    (void)!::write(pipe.write.get(), &err, sizeof err);
    ::_exit(127);
  }
  pipe.write.reset();
  int execErr = 0;
  const bool execFailed = ::read(pipe.read.get(), &execErr, sizeof execErr) == sizeof execErr;
  pipe.read.reset();

  int status = 0;
  if (platform::posix::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return Error(std::strerror(errno));
  }
  if (execFailed) return Error("exec: \"" + name + "\": " + std::strerror(execErr));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return Error("exit status " + std::to_string(WEXITSTATUS(status)));
}

int SendJoinedArguments(const Invocation& invocation) {
  std::string text;
  for (size_t i = 0; i < invocation.args.size(); ++i) {
    if (i > 0) text += ' ';
    text += invocation.args[i];
  }
  return uiMessage(invocation, text);
}

int SendSecondArgument(const Invocation& invocation) { return uiMessage(invocation, invocation.arg(1)); }

int FollowLog(const Invocation&) {
  // Whatever became of tail (missing, failed, interrupted), there is nothing more to say.
  (void)runInteractiveCmd("tail", {"-f", core::LogFilePath()});
  return 0;
}

}  // namespace velanx::cli
