#include "platform/log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace velanx::platform::log {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

constexpr std::string_view kCompressedSuffix = ".gz";
// "2026-11-01T00-00-00.000": 'd' stands for a digit, every other character for itself.
constexpr std::string_view kInstantPattern = "dddd-dd-ddTdd-dd-dd.ddd";

struct PathParts {
  std::string dir;
  std::string base;  // file name without its extension
  std::string ext;   // ".log", or empty
};

PathParts splitPath(std::string_view path) {
  const fs::path p(path);
  PathParts parts;
  parts.dir = p.has_parent_path() ? p.parent_path().string() : ".";
  parts.base = p.stem().string();
  parts.ext = p.extension().string();
  return parts;
}

Error errnoError(std::string_view what, std::string_view path, int err) {
  return Error(std::string(what) + " " + std::string(path) + ": " + std::system_category().message(err));
}

std::string formatInstant(system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                              static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<system_clock::time_point> parseInstant(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != kInstantPattern.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kInstantPattern[i] == 'd' ? !digit : s[i] != kInstantPattern[i]) return std::nullopt;
  }
  const auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(num(20, 3));
}

// mkdir -p with mode 0755 for every directory it makes.
Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Ok() : Error("make directory " + dir + ": not a directory");
  }
  const std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (Status s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("make directory", dir, errno);
  return Ok();
}

}  // namespace

std::string BackupName(std::string_view log_path, system_clock::time_point t) {
  const PathParts parts = splitPath(log_path);
  return parts.base + "-" + formatInstant(t) + parts.ext;
}

std::optional<system_clock::time_point> ParseBackupName(std::string_view log_path, std::string_view name) {
  const PathParts parts = splitPath(log_path);
  if (name.ends_with(kCompressedSuffix)) name.remove_suffix(kCompressedSuffix.size());
  const std::string prefix = parts.base + "-";
  if (name.size() < prefix.size() + parts.ext.size() || !name.starts_with(prefix) || !name.ends_with(parts.ext)) {
    return std::nullopt;
  }
  return parseInstant(name.substr(prefix.size(), name.size() - prefix.size() - parts.ext.size()));
}

RotatingWriter::RotatingWriter(RotatingWriterSettings settings)
    : settings_(std::move(settings)), dir_(splitPath(settings_.path).dir) {}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(prune_mu_);
    prune_stop_ = true;
  }
  prune_cv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
  closeFile();
}

void RotatingWriter::Write(std::string_view record) { (void)WriteRecord(record); }

Status RotatingWriter::WriteRecord(std::string_view record) {
  const auto len = static_cast<int64_t>(record.size());
  if (len > settings_.max_bytes) {
    return Error("record of " + std::to_string(len) + " bytes is longer than the file size limit of " +
                 std::to_string(settings_.max_bytes));
  }
  std::lock_guard lock(mu_);
  if (!fd_.valid()) {
    if (Status s = openExistingOrNew(record.size()); !s) return s;
  }
  if (size_ + len > settings_.max_bytes) {
    if (Status s = rotateLocked(); !s) return s;
  }
  // One write; a regular file writes it whole, WriteAll only finishes an interrupted one.
  const size_t written = posix::WriteAll(fd_.get(), record);
  size_ += static_cast<int64_t>(written);
  if (written != record.size()) return errnoError("write", settings_.path, errno);
  return Ok();
}

Status RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

void RotatingWriter::WaitForPruning() {
  std::unique_lock lock(prune_mu_);
  prune_cv_.wait(lock, [this] { return (!prune_requested_ && !prune_running_) || prune_stop_; });
}

Status RotatingWriter::openExistingOrNew(size_t record_len) {
  requestPruning();
  struct stat st;
  if (::stat(settings_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return startNewFile();
    return errnoError("examine", settings_.path, errno);
  }
  if (st.st_size + static_cast<int64_t>(record_len) >= settings_.max_bytes) return rotateLocked();
  const int fd = ::open(settings_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return startNewFile();
  fd_.reset(fd);
  size_ = st.st_size;
  return Ok();
}

Status RotatingWriter::rotateLocked() {
  closeFile();
  if (Status s = startNewFile(); !s) return s;
  requestPruning();
  return Ok();
}

Status RotatingWriter::startNewFile() {
  if (Status s = makeDirs(dir_); !s) return s;
  const std::string& path = settings_.path;
  mode_t mode = 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    const std::string backup = dir_ + "/" + BackupName(path, settings_.clock());
    if (::rename(path.c_str(), backup.c_str()) != 0) return errnoError("rename", path, errno);
    mode = st.st_mode & 0777;
    owner.emplace(st.st_uid, st.st_gid);
  } else if (errno != ENOENT) {
    return errnoError("examine", path, errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("create", path, errno);
  if (owner) {
    // Keeping the owner only fails for a writer that does not own the file; writing on beats
    // losing records over it.
    [[maybe_unused]] const int rc = ::fchown(fd, owner->first, owner->second);
  }
  fd_.reset(fd);
  size_ = 0;
  return Ok();
}

void RotatingWriter::closeFile() {
  fd_.reset();
  size_ = 0;
}

void RotatingWriter::requestPruning() {
  std::lock_guard lock(prune_mu_);
  if (prune_stop_) return;
  prune_requested_ = true;
  if (!pruner_.joinable()) pruner_ = std::thread([this] { pruningLoop(); });
  prune_cv_.notify_all();
}

void RotatingWriter::pruningLoop() {
  std::unique_lock lock(prune_mu_);
  for (;;) {
    prune_cv_.wait(lock, [this] { return prune_requested_ || prune_stop_; });
    if (prune_stop_) break;
    // Requests that arrive from here on are for a pass after this one.
    prune_requested_ = false;
    prune_running_ = true;
    lock.unlock();
    prune();
    lock.lock();
    prune_running_ = false;
    prune_cv_.notify_all();
  }
}

void RotatingWriter::prune() {
  struct Backup {
    system_clock::time_point when;
    std::string name;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec || fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    if (auto when = ParseBackupName(settings_.path, name)) backups.push_back({*when, std::move(name)});
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.when != b.when ? a.when > b.when : a.name < b.name; });

  const system_clock::time_point now = settings_.clock();
  std::set<std::string> counted;  // names without ".gz", newest first
  for (const Backup& b : backups) {
    std::string_view plain = b.name;
    if (plain.ends_with(kCompressedSuffix)) plain.remove_suffix(kCompressedSuffix.size());
    counted.emplace(plain);
    const bool too_many = settings_.max_backups > 0 && counted.size() > static_cast<size_t>(settings_.max_backups);
    const bool too_old = settings_.max_age.count() > 0 && b.when < now - settings_.max_age;
    if (too_many || too_old) ::unlink((dir_ + "/" + b.name).c_str());
  }
}

}  // namespace velanx::platform::log
