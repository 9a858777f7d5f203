// A log file with a size limit, rotated by size and on demand, with its backups pruned by number
// and age.
//
// The writer owns one file, <dir>/<base><ext> (e.g. logs/app.log). A rotation renames it to
// <dir>/<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>, the UTC instant of the rotation taken from the
// injected clock, and continues in a new empty file with the old file's mode, owner and group
// (0600 for a file that did not exist). The file is opened at the first record, not before.
//
// Each record is written with one write under the writer's lock, so a rotation never falls
// inside a record and a record never straddles two files. A record longer than the size limit is
// refused. A failed open or rotation loses the record at hand; the next record tries again.
//
// Pruning runs on a thread of the writer's own, started at the first request: a request made
// while another waits is merged with it, one made during a pass makes one more pass follow, so
// every rotation is followed by a complete pass. Pruning deletes only names of the backup form
// (also with ".gz" after them, a name with and without ".gz" counting as one backup), never
// directories, other names or the log file itself.
//
// Thread-safe. The clock is called from the writing threads and from the pruning thread.
// Destruction stops the pruning thread (a pass under way is finished, a waiting one dropped) and
// closes the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/posix/fd.h"

namespace velanx::platform::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RotatingWriterSettings {
  std::string path;                 // the log file; backups go beside it
  int64_t max_bytes = 0;            // size limit of the file and of one record
  int max_backups = 0;              // backups kept; 0 keeps any number
  std::chrono::seconds max_age{0};  // older backups are deleted; 0 keeps any age
  Clock clock = std::chrono::system_clock::now;
};

// The backup's name for a rotation at instant t: "<base>-2026-11-01T00-00-00.000<ext>" for
// "<dir>/<base><ext>" (no directory in the result).
std::string BackupName(std::string_view log_path, std::chrono::system_clock::time_point t);

// The instant in a backup's name, if the name has the backup form of log_path (with or without
// ".gz" at the end); nothing for every other name.
std::optional<std::chrono::system_clock::time_point> ParseBackupName(std::string_view log_path, std::string_view name);

class RotatingWriter final : public Sink {
 public:
  explicit RotatingWriter(RotatingWriterSettings settings);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Sink: the record is written or, on failure, lost.
  void Write(std::string_view record) override;

  // Writes one record; an error says why it was refused or lost.
  Status WriteRecord(std::string_view record);

  // Renames the current file (even an empty one) to a backup and starts a new one.
  Status Rotate();

  // Blocks until no pruning pass is pending or running.
  void WaitForPruning();

 private:
  Status openExistingOrNew(size_t record_len);
  Status rotateLocked();
  Status startNewFile();
  void closeFile();

  void requestPruning();
  void pruningLoop();
  void prune();

  const RotatingWriterSettings settings_;
  const std::string dir_;

  std::mutex mu_;  // the open file and its byte count
  posix::Fd fd_;
  int64_t size_ = 0;

  std::mutex prune_mu_;
  std::condition_variable prune_cv_;
  bool prune_requested_ = false;
  bool prune_running_ = false;
  bool prune_stop_ = false;
  std::thread pruner_;
};

}  // namespace velanx::platform::log
