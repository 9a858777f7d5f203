#include "core/core_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/log/logger.h"
#include "platform/posix/fd.h"

namespace velanx::core {
namespace {

auto& Log() { return platform::log::Std(); }

std::string ErrnoText(int err) { return std::strerror(err); }

// The temporary file a rewrite makes beside the file it replaces: its name, this suffix, and
// mkstemp's six random letters and digits.
constexpr std::string_view kTempSuffix = ".tmp-";
constexpr size_t kTempRandomLength = 6;

bool isTempNameOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempSuffix.size() + kTempRandomLength) return false;
  if (!name.starts_with(base) || name.substr(base.size(), kTempSuffix.size()) != kTempSuffix) return false;
  for (const char c : name.substr(base.size() + kTempSuffix.size())) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

// Removes what rewrites of dir/base left behind when the process was killed in the middle of
// one: the regular files named like their temporary files, and nothing else. Symbolic links are
// never followed (nor removed), so a link planted under such a name costs nothing elsewhere.
void removeStaleTempFiles(const std::string& dir, std::string_view base) {
  const platform::posix::Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.valid()) return;
  DIR* listing = ::fdopendir(::dup(dirfd.get()));
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing)) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (isTempNameOf(e->d_name, base)) stale.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(dirfd.get(), name.c_str(), 0);
  }
}

// A single node: the table lives in the server and its mappings file only.
class FileMappingStore final : public MappingStore {
 public:
  bool Change(CoreServer& server, const std::function<void(TargetList&)>& change,
              const std::function<void()>& applied) override {
    TargetList next = *server.Targets();
    change(next);
    server.PublishTargets(std::move(next));
    if (applied) applied();
    _writeMappingData(server);
    return true;
  }
};

}  // namespace

CoreServer::CoreServer(std::string mappingsFile)
    : MappingsFile(std::move(mappingsFile)),
      targets_(std::make_shared<const TargetList>()),
      store_(std::make_shared<FileMappingStore>()) {}

void CoreServer::SetStore(std::shared_ptr<MappingStore> store) {
  store_ = store ? std::move(store) : std::make_shared<FileMappingStore>();
}

void CoreServer::PublishTargets(TargetList next) {
  auto snapshot = std::make_shared<const TargetList>(std::move(next));
  std::lock_guard lock(mu_);
  targets_.swap(snapshot);
}

std::optional<int64_t> CoreServer::PortFor(std::string_view host) const {
  const auto table = Targets();
  for (const ForwardTarget& t : *table) {
    if (t.Domain == host) return t.Port;
  }
  return std::nullopt;
}

std::unique_ptr<CoreServer> NewCoreServerWithConfigLoaded(std::string_view appDir) {
  const std::filesystem::path dataDir = std::filesystem::path(appDir) / "data";
  std::error_code ec;
  if (std::filesystem::create_directories(dataDir, ec) && !ec) {
    // Created here: make it 0755 whatever the file-creation mask.
    std::filesystem::permissions(dataDir, std::filesystem::perms(0755), ec);
  }

  // Before the mappings are read: a rewrite killed half-way leaves its temporary file, and each
  // such restart would leave one more.
  removeStaleTempFiles(dataDir.string(), kMappingsFileName);

  auto server = std::make_unique<CoreServer>((dataDir / kMappingsFileName).string());
  Log().Println("Loaded mappings from:", server->MappingsFile);

  std::ifstream in(server->MappingsFile, std::ios::binary);
  if (!in) return server;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return server;
  const std::string data = content.str();
  if (data.empty()) return server;

  TargetList targets;
  ParseTargetList(data, targets);
  for (const ForwardTarget& t : targets) Log().Printf("Serving http://%s", t.Domain);
  server->PublishTargets(std::move(targets));
  return server;
}

void HandleAddTargetRequest(CoreServer& server, std::string_view text) {
  ForwardTarget target;
  if (Status st = ParseForwardTarget(text, target); !st) {
    Log().Println("Invalid target:", st.error());
    return;
  }
  if (target.Domain.empty()) {
    Log().Println("Attempting to add target without a domain; refusing");
    return;
  }

  const auto add = [&target](TargetList& targets) { AddTarget(targets, target); };
  const auto announce = [&target] { Log().Printf("Forwarding http://%s to port %d", target.Domain, target.Port); };
  (void)server.Store().Change(server, add, announce);
}

void HandleRemoveTargetRequest(CoreServer& server, std::string_view text) {
  const auto remove = [text](TargetList& targets) { RemoveTarget(targets, text); };
  (void)server.Store().Change(server, remove, {});
}

void AddTarget(TargetList& targets, const ForwardTarget& target) {
  bool found = false;
  for (ForwardTarget& t : targets) {
    if (t.Domain == target.Domain) {
      t.Port = target.Port;
      found = true;
    }
  }
  if (!found) targets.push_back(target);
}

void RemoveTarget(TargetList& targets, std::string_view domain) {
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].Domain == domain) {
      targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void _writeMappingData(CoreServer& server) {
  const std::string content = WriteTargetList(*server.Targets());
  Log().Println("Updating config file", server.MappingsFile);
  Log().Println("Content:", content);
  // A rewrite is atomic: a crash at any moment leaves either the old file or the new one. The
  // file keeps the mode and owner it was given.
  const platform::posix::ReplaceOptions options{
      .temp = server.MappingsFile + std::string(kTempSuffix) + std::string(kTempRandomLength, 'X'),
      .mode = 0644,
      .keep_mode_and_owner = true};
  if (const auto failed = platform::posix::ReplaceFile(server.MappingsFile, options, content)) {
    Log().Println("Could not write mappings file", server.MappingsFile + ":", Error(ErrnoText(failed->err)));
  }
}

}  // namespace velanx::core
