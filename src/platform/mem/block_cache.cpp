#include "platform/mem/block_cache.h"

#include <malloc.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velanx::platform::mem {
namespace {

// Size classes: 16-byte steps up to 1 KiB, then eight steps per doubling up to 64 KiB
// (the last step wastes at most an eighth).
constexpr size_t kSmallStep = 16;
constexpr size_t kSmallMax = 1024;
constexpr size_t kSmallClasses = kSmallMax / kSmallStep;  // 64
constexpr unsigned kStepsPerDoubling = 8;
constexpr unsigned kFirstDoubling = 10;  // 1 KiB
constexpr unsigned kDoublings = 6;       // up to 64 KiB
constexpr size_t kClasses = kSmallClasses + kStepsPerDoubling * kDoublings;

constexpr size_t classSize(size_t c) {
  if (c < kSmallClasses) return (c + 1) * kSmallStep;
  const size_t j = c - kSmallClasses;
  const unsigned p = kFirstDoubling + static_cast<unsigned>(j / kStepsPerDoubling);
  return (size_t{1} << p) + (j % kStepsPerDoubling + 1) * (size_t{1} << (p - 3));
}
static_assert(classSize(kClasses - 1) == kLargestCachedSize);

// The smallest class that holds `size` bytes (size <= kLargestCachedSize).
inline size_t classFor(size_t size) {
  if (size <= kSmallMax) return size == 0 ? 0 : (size - 1) / kSmallStep;
  const unsigned p = static_cast<unsigned>(std::bit_width(size - 1)) - 1;  // 2^p < size <= 2^(p+1)
  const size_t step = size_t{1} << (p - 3);
  const size_t k = (size - (size_t{1} << p) + step - 1) / step;  // 1..8
  return kSmallClasses + (p - kFirstDoubling) * kStepsPerDoubling + (k - 1);
}

// How far above its class size a block's usable size may be (malloc rounds up by at most 15).
constexpr size_t kSlack = 64;

// The largest class a block of `usable` bytes can serve, or kClasses when the block is not
// close to any class size (a block malloc'd for another size): such blocks are freed.
inline size_t classOfBlock(size_t usable) {
  if (usable < kSmallStep) return kClasses;
  if (usable <= kSmallMax) return usable / kSmallStep - 1;
  if (usable > kLargestCachedSize + kSlack) return kClasses;
  size_t c = classFor(usable);
  if (classSize(c) > usable) --c;
  return usable - classSize(c) < kSlack ? c : kClasses;
}

// How many blocks of one class a thread keeps: enough for a few hundred requests in flight
// for small classes, fewer for large ones, and a bound on the whole.
constexpr size_t kClassBudget = 256 * 1024;
constexpr uint32_t kMaxPerClass = 512;
constexpr uint32_t kMinPerClass = 8;
constexpr size_t kThreadBudget = 8 * 1024 * 1024;

constexpr std::array<uint32_t, kClasses> kLimits = [] {
  std::array<uint32_t, kClasses> limits{};
  for (size_t c = 0; c < kClasses; ++c) {
    const size_t n = kClassBudget / classSize(c);
    limits[c] = static_cast<uint32_t>(n > kMaxPerClass ? kMaxPerClass : n < kMinPerClass ? kMinPerClass : n);
  }
  return limits;
}();

struct FreeBlock {
  FreeBlock* next;
};

// Under ASan a kept block is poisoned, so that a use after its release is reported as a use of
// poisoned memory: to ASan the block is still allocated (no sanitizer in other builds: no-ops).
inline void poison(void* block, size_t size) noexcept { ASAN_POISON_MEMORY_REGION(block, size); }
inline void unpoison(void* block, size_t size) noexcept { ASAN_UNPOISON_MEMORY_REGION(block, size); }

// Zero-initialised and trivially destructible, so reaching it costs no guard. `room` is what the
// thread may still keep, in bytes: zero until the first block is kept, which registers the flush
// at thread end and sets it, and zero again once the thread ends. The fast path of a release thus
// checks the class's count and the room, nothing else.
struct ThreadCache {
  std::array<FreeBlock*, kClasses> heads;
  std::array<uint32_t, kClasses> counts;
  size_t room;
  bool registered;
  bool gone;  // the thread is ending: nothing more is kept
};
constinit thread_local ThreadCache tc{};

void flush() noexcept {
  tc.gone = true;
  tc.room = 0;
  for (size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = tc.heads[c]) {
      unpoison(b, classSize(c));
      tc.heads[c] = b->next;
      std::free(b);
    }
    tc.counts[c] = 0;
  }
}

struct Flusher {
  ~Flusher() { flush(); }
};

[[gnu::noinline]] void registerFlush() {
  tc.registered = true;
  tc.room = kThreadBudget;
  thread_local Flusher flusher;
  (void)flusher;
}

}  // namespace

void* Allocate(size_t size) noexcept {
  if (size <= kLargestCachedSize) {
    const size_t c = classFor(size);
    if (FreeBlock* b = tc.heads[c]) {
      unpoison(b, classSize(c));
      tc.heads[c] = b->next;
      --tc.counts[c];
      tc.room += classSize(c);
      return b;
    }
    return std::malloc(classSize(c));
  }
  return std::malloc(size);
}

namespace {

inline void keep(void* block, size_t c) noexcept {
  auto* b = static_cast<FreeBlock*>(block);
  b->next = tc.heads[c];
  poison(b, classSize(c));
  tc.heads[c] = b;
  ++tc.counts[c];
  tc.room -= classSize(c);
}

// A block the fast path did not keep: the thread's first, one past a bound, or one that fits no
// class.
[[gnu::noinline]] void keepOrFreeSlowly(void* block, size_t c) noexcept {
  if (c != kClasses && !tc.registered && !tc.gone) {
    registerFlush();
    if (tc.counts[c] < kLimits[c] && tc.room >= classSize(c)) {
      keep(block, c);
      return;
    }
  }
  std::free(block);
}

// Keeps a block of class c (kClasses: none) or frees it.
inline void keepOrFree(void* block, size_t c) noexcept {
  if (c != kClasses && tc.counts[c] < kLimits[c] && tc.room >= classSize(c)) {
    keep(block, c);
    return;
  }
  keepOrFreeSlowly(block, c);
}

}  // namespace

void Release(void* block) noexcept {
  if (block == nullptr) return;
  keepOrFree(block, classOfBlock(malloc_usable_size(block)));
}

void Release(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  // Allocate gave this block at least the class size of `size`, from the cache or from malloc.
  keepOrFree(block, size <= kLargestCachedSize ? classFor(size) : kClasses);
}

void* Reallocate(void* block, size_t size) noexcept {
  if (block == nullptr) return Allocate(size);
  if (size == 0) {  // as glibc's realloc does
    Release(block);
    return nullptr;
  }
  // Past the cached sizes, malloc's own realloc can move a large block without copying it.
  if (size > kLargestCachedSize) return std::realloc(block, size);
  // A block that grows moves to a cached one: the block that was just released for that class
  // is still in the processor's caches, where the heap's next block would be memory that
  // nothing has touched for a while (OpenSSL zero-fills each buffer it grows). A block that
  // shrinks stays, unless most of it would go unused.
  const size_t usable = malloc_usable_size(block);
  if (size <= usable && size >= usable / 2) return block;
  void* moved = Allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, usable));
  keepOrFree(block, classOfBlock(usable));
  return moved;
}

size_t CachedBytes() noexcept { return tc.registered && !tc.gone ? kThreadBudget - tc.room : 0; }

}  // namespace velanx::platform::mem
