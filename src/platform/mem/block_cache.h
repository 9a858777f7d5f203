// A per-thread cache of freed heap blocks, in front of malloc.
//
// A proxy worker has tens of requests in flight at once, each holding a few dozen small
// objects (coroutine frames, handler state, header lists, TLS record buffers) that all go back
// when the request ends. glibc's own per-thread cache keeps 7 blocks per size, so under that
// load most allocations and frees fell through to its locked, splitting and merging paths,
// which cost more CPU than the proxy's own request handling. This cache keeps hundreds of
// blocks per size class and needs no lock.
//
// Every block is an ordinary malloc block, sized up to its class. A block's class on release is
// read from malloc_usable_size, so any malloc block may be released here, and blocks that fit
// no class closely (large or odd sizes) go straight back to free. Blocks released on one thread
// join that thread's cache. A thread's cache is freed when the thread ends.
#pragma once

#include <cstddef>

namespace velanx::platform::mem {

// At least `size` bytes, aligned for any standard type; null if out of memory.
void* Allocate(size_t size) noexcept;
// Gives back a block from Allocate, or any block from malloc. Null is ignored.
void Release(void* block) noexcept;
// Gives back a block from Allocate(size), without asking malloc for its size (sized delete).
void Release(void* block, size_t size) noexcept;
// realloc for blocks of either kind: a block that grows, or shrinks to less than half, moves to
// one from the cache (up to the largest cached size). The result is a malloc block like any other.
void* Reallocate(void* block, size_t size) noexcept;

// Bytes the calling thread's cache holds now (for tests and diagnostics).
size_t CachedBytes() noexcept;
// The largest size that is cached; larger blocks always go to malloc and free.
inline constexpr size_t kLargestCachedSize = 64 * 1024;

}  // namespace velanx::platform::mem
