#include "main/process_allocator.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <new>

#include "platform/mem/block_cache.h"

namespace mem = velanx::platform::mem;

void* operator new(std::size_t size) {
  if (void* p = mem::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mem::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mem::Allocate(size); }
void operator delete(void* p) noexcept { mem::Release(p); }
void operator delete[](void* p) noexcept { mem::Release(p); }
void operator delete(void* p, std::size_t size) noexcept { mem::Release(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { mem::Release(p, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mem::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mem::Release(p); }

namespace velanx::cli {
namespace {

void* opensslAllocate(size_t size, const char*, int) { return mem::Allocate(size); }
void* opensslReallocate(void* p, size_t size, const char*, int) { return mem::Reallocate(p, size); }
void opensslRelease(void* p, const char*, int) { mem::Release(p); }

// Ahead of every static initialiser of the program (the earliest priority), so that nothing has
// made OpenSSL allocate yet.
[[gnu::constructor(101)]] void useBlockCacheForOpenSsl() {
  (void)CRYPTO_set_mem_functions(opensslAllocate, opensslReallocate, opensslRelease);
}

}  // namespace

bool OpenSslUsesBlockCache() noexcept {
  CRYPTO_malloc_fn allocate = nullptr;
  CRYPTO_realloc_fn reallocate = nullptr;
  CRYPTO_free_fn release = nullptr;
  CRYPTO_get_mem_functions(&allocate, &reallocate, &release);
  return allocate == opensslAllocate && reallocate == opensslReallocate && release == opensslRelease;
}

}  // namespace velanx::cli
