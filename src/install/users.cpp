#include "install/users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "install/output.h"
#include "platform/posix/fd.h"

namespace velanx::install {
namespace {

Result<std::string> readWhole(const std::string& path) {
  const platform::posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return OsError("open", path, errno);
  std::string content;
  if (!platform::posix::ReadAll(fd.get(), content)) return OsError("read", path, errno);
  return content;
}

template <class T>
std::optional<T> parseId(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// One "name:password:uid:gid:gecos:home:shell" line; comments, NIS markers and lines with too few
// fields or non-numeric ids are no records.
std::optional<UserRecord> parseLine(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') return std::nullopt;
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (fields.size() < 6) {
    const size_t colon = line.find(':', pos);
    if (colon == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      break;
    }
    fields.push_back(line.substr(pos, colon - pos));
    pos = colon + 1;
  }
  if (fields.size() < 6) return std::nullopt;
  const auto uid = parseId<uid_t>(fields[2]);
  const auto gid = parseId<gid_t>(fields[3]);
  if (!uid || !gid) return std::nullopt;
  return UserRecord{std::string(fields[0]), *uid, *gid, std::string(fields[5])};
}

template <class Match>
Result<UserRecord> findRecord(std::string_view passwdFile, Match match, const std::string& notFound) {
  Result<std::string> content = readWhole(std::string(passwdFile));
  if (!content) return content.error();
  std::string_view rest = content.value();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (auto record = parseLine(line); record && match(*record)) return *record;
  }
  return Error(notFound);
}

}  // namespace

Result<UserRecord> LookupUser(std::string_view name, std::string_view passwdFile) {
  return findRecord(
      passwdFile, [name](const UserRecord& r) { return r.name == name; }, "user: unknown user " + std::string(name));
}

Result<UserRecord> LookupUserId(uid_t uid, std::string_view passwdFile) {
  return findRecord(
      passwdFile, [uid](const UserRecord& r) { return r.uid == uid; }, "user: unknown userid " + std::to_string(uid));
}

std::string InvokerUserName() {
  const char* sudoUser = std::getenv("SUDO_USER");
  if (sudoUser != nullptr && *sudoUser != '\0') return sudoUser;
  const uid_t uid = ::getuid();
  Result<UserRecord> self = LookupUserId(uid);
  return self ? self.value().name : std::to_string(uid);
}

}  // namespace velanx::install
