#include "main/cluster_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/cluster_config.h"
#include "core/settings.h"
#include "main/console.h"
#include "main/texts.h"
#include "platform/etcd/etcd_client.h"
#include "platform/posix/fd.h"

namespace velanx::cli {
namespace {

constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

int usage() {
  (void)platform::posix::WriteAll(STDERR_FILENO, ClusterUsageText());
  return kStatusUsage;
}

int failed(std::string_view why) {
  Println(kErrorPrefix, why);
  return kStatusFailed;
}

bool isDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The file must be readable by this user now; the engine reads it again at its start.
Status checkReadable(const std::string& path) {
  const platform::posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  char byte = 0;
  if (::read(fd.get(), &byte, 1) < 0) return Error(path + ": " + std::strerror(errno));
  return Ok();
}

int join(const Invocation& invocation, const std::string& appDir) {
  core::ClusterConfig config;
  for (size_t i = 2; i < invocation.args.size(); ++i) {
    const std::string& a = invocation.args[i];
    std::string* file = nullptr;
    if (a == "--ca") {
      file = &config.ca_file;
    } else if (a == "--cert") {
      file = &config.cert_file;
    } else if (a == "--key") {
      file = &config.key_file;
    } else if (a.starts_with("-")) {
      return usage();
    } else {
      if (Status ok = CheckEndpointUrl(a); !ok) return failed(ok.error().Message());
      config.endpoints.push_back(a);
      continue;
    }
    if (i + 1 >= invocation.args.size() || !file->empty()) return usage();
    const std::string& given = invocation.args[++i];
    if (Status ok = checkReadable(given); !ok) return failed(ok.error().Message());
    // The engine starts in another directory: the file keeps where these files are, whole.
    std::error_code ec;
    *file = std::filesystem::absolute(given, ec).lexically_normal().string();
    if (ec) return failed(given + ": " + ec.message());
  }
  if (config.endpoints.empty() || config.cert_file.empty() != config.key_file.empty()) return usage();
  // What the engine will do with the file, done once now: plain HTTP beyond this machine, a CA
  // or a certificate that does not load, a key that is not the certificate's are refused here.
  if (auto usable = platform::etcd::Client::Make(core::ClientSettingsFor(config)); !usable) {
    return failed(usable.error().Message());
  }

  const std::filesystem::path dataDir = std::filesystem::path(appDir) / "data";
  std::error_code ec;
  if (std::filesystem::create_directories(dataDir, ec) && !ec) {
    std::filesystem::permissions(dataDir, std::filesystem::perms(0755), ec);
  }
  const std::string path = (dataDir / std::string(core::kClusterFileName)).string();
  if (Status written = core::WriteClusterConfig(path, config); !written) return failed(written.error().Message());
  // The engine runs as the owner of the data directory and must be able to read its file.
  struct stat dir {};
  if (::geteuid() == 0 && ::stat(dataDir.c_str(), &dir) == 0) (void)::chown(path.c_str(), dir.st_uid, dir.st_gid);

  std::string urls;
  for (const std::string& e : config.endpoints) urls += (urls.empty() ? "" : " ") + e;
  Println(kOkPrefix, "Wrote " + path + " (etcd at " + urls + ");",
          "the engine shares its mappings and certificates from its next start on.");
  return 0;
}

int leave(const std::string& appDir) {
  const std::string path = (std::filesystem::path(appDir) / "data" / std::string(core::kClusterFileName)).string();
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      Println(kInfoPrefix, "No " + path + ": this node is not in a cluster.");
      return 0;
    }
    return failed(path + ": " + std::strerror(errno));
  }
  Println(kOkPrefix, "Removed " + path + ";", "the engine runs as a single node from its next start on.");
  return 0;
}

}  // namespace

Status CheckEndpointUrl(std::string_view url) {
  const Error bad("not an etcd URL (http(s)://host:port): " + std::string(url));
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return bad;
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  std::string_view host, port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1 || rest.substr(close + 1, 1) != ":") return bad;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return bad;
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                            std::string_view::npos) {
      return bad;
    }
  }
  if (!isDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
    return bad;
  }
  return Ok();
}

int ClusterCommandIn(const Invocation& invocation, const std::string& appDir) {
  const std::string& sub = invocation.arg(1);
  if (sub == "join") return join(invocation, appDir);
  if (sub == "leave" && invocation.args.size() == 2) return leave(appDir);
  return usage();
}

int ClusterCommand(const Invocation& invocation) { return ClusterCommandIn(invocation, std::string(core::kAppDir)); }

}  // namespace velanx::cli
