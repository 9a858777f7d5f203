// The logger: one record per call, "YYYY/MM/DD HH:MM:SS " in local time, then the message.
//
// Println joins its operands with single spaces and always adds one newline. Printf fills a
// format and adds a newline only when the result does not already end with one. Each record is
// made whole and handed to the output in one Write under the logger's lock, so records of
// different threads never interleave. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/text/format.h"

namespace velanx::platform::log {

// Where records go. Write gets one whole record and must not keep the bytes after it returns.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Writes each record with one write(2) to a file descriptor it does not own (stdout, stderr).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view record) override;

 private:
  int fd_;
};

// "YYYY/MM/DD HH:MM:SS " for the given instant in the process's local time zone.
std::string RecordPrefix(std::chrono::system_clock::time_point t);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Starts writing to standard error.
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink, Clock clock = nullptr);

  void SetOutput(std::shared_ptr<Sink> sink);

  template <class... A>
  void Println(const A&... operands) {
    std::string msg = text::Join(operands...);
    msg += '\n';
    Output(msg);
  }

  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    std::string msg = text::Format(fmt, args...);
    if (msg.empty() || msg.back() != '\n') msg += '\n';
    Output(msg);
  }

  // Writes one record: prefix + message; the message already ends with its newline.
  void Output(std::string_view message);

  // For callers that gather records and write them together: AppendPrefix starts a record in
  // out (the caller adds the message and its newline); WriteRecords hands what was gathered to the
  // output in one Write, so the gathered records stay whole and in their order.
  void AppendPrefix(std::string& out) const;
  void WriteRecords(std::string_view records);

 private:
  std::mutex mu_;
  std::shared_ptr<Sink> sink_;
  Clock clock_;
};

// The process's logger (the engine log). Records go to standard error until its output is set.
Logger& Std();

}  // namespace velanx::platform::log
