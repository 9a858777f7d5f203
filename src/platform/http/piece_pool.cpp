#include "platform/http/piece_pool.h"

#include <vector>

namespace velanx::platform::http {
namespace {

// Enough for the requests a worker relays at once under load; at most 1 MiB per thread.
constexpr size_t kStockLimit = 32;

struct Stock {
  std::vector<char*> blocks;
  ~Stock() {
    for (char* b : blocks) ::operator delete(b);
  }
};

Stock& ThisThread() {
  thread_local Stock stock;
  return stock;
}

}  // namespace

char* TakePieceBlock() {
  Stock& s = ThisThread();
  if (s.blocks.empty()) return static_cast<char*>(::operator new(kPieceSize));
  char* b = s.blocks.back();
  s.blocks.pop_back();
  return b;
}

void ReleasePieceBlock(char* block) noexcept {
  Stock& s = ThisThread();
  if (s.blocks.size() >= kStockLimit) {
    ::operator delete(block);
    return;
  }
  if (s.blocks.capacity() == 0) s.blocks.reserve(kStockLimit);
  s.blocks.push_back(block);
}

}  // namespace velanx::platform::http
