#include "platform/http/piece_pool.h"

#include <vector>

#include "platform/worker/worker_context.h"

namespace velanx::platform::http {
namespace {

// Enough for the requests a worker relays at once under load: at most 1 MiB of pieces and
// 1 MiB of small blocks per thread.
constexpr size_t kStockLimit = 16;
constexpr size_t kSmallStockLimit = 256;

template <size_t kSize, size_t kLimit>
struct Stock {
  std::vector<char*> blocks;
  ~Stock() {
    for (char* b : blocks) ::operator delete(b);
  }
  char* Take() {
    if (blocks.empty()) return static_cast<char*>(::operator new(kSize));
    char* b = blocks.back();
    blocks.pop_back();
    return b;
  }
  void Release(char* block) noexcept {
    if (blocks.size() >= kLimit) {
      ::operator delete(block);
      return;
    }
    if (blocks.capacity() == 0) blocks.reserve(kLimit);
    blocks.push_back(block);
  }
};

// This worker's stocks, a part of its context.
struct PieceStocks {
  Stock<kPieceSize, kStockLimit> pieces;
  Stock<kSmallPieceSize, kSmallStockLimit> small;
};

PieceStocks& stocks() { return worker::Current().Part<PieceStocks>(); }

}  // namespace

char* TakePieceBlock() { return stocks().pieces.Take(); }
void ReleasePieceBlock(char* block) noexcept { stocks().pieces.Release(block); }
char* TakeSmallPieceBlock() { return stocks().small.Take(); }
void ReleaseSmallPieceBlock(char* block) noexcept { stocks().small.Release(block); }

}  // namespace velanx::platform::http
