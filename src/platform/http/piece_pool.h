// Buffers for body pieces, kept per thread (in its worker::Context) for reuse.
//
// Each relayed request needs a piece buffer or two for its lifetime. Fresh ones cost more than
// the relay of a small reply: the allocator hands back memory it had returned to the system,
// and zeroing it faults every page in again. A thread keeps a few released blocks instead.
// Blocks are not zeroed.
//
// Thread-safety: a buffer may be released on any thread; it then joins that thread's stock. The
// stocks go with their thread's context.
#pragma once

#include <cstddef>
#include <new>
#include <span>

namespace velanx::platform::http {

// One read from the backend and one write to the client: four TLS records, which leave in one
// push (see TlsStream::TryWrite). With half as much, each MiB relayed cost about a third more
// CPU, most of it the kernel's delivery and the client's wake-ups.
inline constexpr size_t kPieceSize = 64 * 1024;
// Small blocks, for reply heads and other buffers that usually stay small.
inline constexpr size_t kSmallPieceSize = 4 * 1024;

// A block of kPieceSize bytes from this thread's stock, or new.
char* TakePieceBlock();
// Gives a block from TakePieceBlock back to this thread's stock (freed when the stock is full).
void ReleasePieceBlock(char* block) noexcept;
// The same for blocks of kSmallPieceSize bytes.
char* TakeSmallPieceBlock();
void ReleaseSmallPieceBlock(char* block) noexcept;

// One piece buffer, owned: a small block when that is all it must hold, else a piece.
class PieceBuffer {
 public:
  explicit PieceBuffer(size_t at_most = kPieceSize)
      : size_(at_most <= kSmallPieceSize ? kSmallPieceSize : kPieceSize),
        block_(size_ == kSmallPieceSize ? TakeSmallPieceBlock() : TakePieceBlock()) {}
  ~PieceBuffer() {
    if (block_ == nullptr) return;
    if (size_ == kSmallPieceSize) {
      ReleaseSmallPieceBlock(block_);
    } else {
      ReleasePieceBlock(block_);
    }
  }
  PieceBuffer(PieceBuffer&& o) noexcept : size_(o.size_), block_(o.block_) { o.block_ = nullptr; }
  PieceBuffer& operator=(PieceBuffer&&) = delete;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  char* data() const { return block_; }
  size_t size() const { return size_; }
  std::span<char> span() const { return {block_, size_}; }

 private:
  size_t size_;
  char* block_;
};

// An allocator for byte buffers (e.g. a read buffer) that draws blocks of exactly kPieceSize or
// kSmallPieceSize from the stocks and everything else from the heap.
template <class T>
struct PieceAllocator {
  using value_type = T;
  PieceAllocator() = default;
  template <class U>
  PieceAllocator(const PieceAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding
  T* allocate(size_t n) {
    if (n * sizeof(T) == kPieceSize) return reinterpret_cast<T*>(TakePieceBlock());
    if (n * sizeof(T) == kSmallPieceSize) return reinterpret_cast<T*>(TakeSmallPieceBlock());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kPieceSize) return ReleasePieceBlock(reinterpret_cast<char*>(p));
    if (n * sizeof(T) == kSmallPieceSize) return ReleaseSmallPieceBlock(reinterpret_cast<char*>(p));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const PieceAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velanx::platform::http
