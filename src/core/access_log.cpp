#include "core/access_log.h"

#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <utility>

#include "platform/log/logger.h"
#include "platform/worker/worker_context.h"

namespace velanx::core {
namespace {

struct Batch {
  std::string records;
};

// The batch this worker is filling, a part of its context; owned by the write that is posted
// for it.
struct Filling {
  Batch* batch = nullptr;
};

Batch*& filling() { return platform::worker::Current().Part<Filling>().batch; }

// Writes its batch when it runs, or when it is destroyed without running (its io_context went
// away first), so that no gathered line is lost.
class WriteBatch {
 public:
  explicit WriteBatch(std::unique_ptr<Batch> b) : batch_(std::move(b)) {}
  WriteBatch(WriteBatch&&) noexcept = default;
  WriteBatch& operator=(WriteBatch&&) = delete;
  ~WriteBatch() { write(); }

  void operator()() { write(); }

 private:
  void write() {
    if (!batch_) return;
    if (filling() == batch_.get()) filling() = nullptr;
    const std::unique_ptr<Batch> b = std::move(batch_);
    platform::log::Std().WriteRecords(b->records);
  }

  std::unique_ptr<Batch> batch_;
};

}  // namespace

void LogAccess(const boost::asio::any_io_executor& ex, std::string_view remote, std::string_view host,
               std::string_view method, std::string_view uri) {
  Batch*& filling_now = filling();
  if (filling_now == nullptr) {
    auto b = std::make_unique<Batch>();
    filling_now = b.get();
    boost::asio::post(ex, WriteBatch(std::move(b)));  // runs after this handler, so after the append
  }
  std::string& out = filling_now->records;
  platform::log::Std().AppendPrefix(out);
  out.append(remote).append(" ").append(host).append(" ").append(method).append(" ").append(uri).append("\n");
}

}  // namespace velanx::core
