// The process's operator new and delete, and OpenSSL's allocation functions, go through the
// per-thread block cache (see platform/mem/block_cache.h for why). Only the velanx executable
// has this file; sanitizer builds leave it out so that their own allocator checks every block.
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

void UseBlockCacheForOpenSsl() noexcept {
  CRYPTO_set_mem_functions([](size_t size, const char*, int) { return mem::Allocate(size); },
                           [](void* p, size_t size, const char*, int) { return mem::Reallocate(p, size); },
                           [](void* p, const char*, int) { mem::Release(p); });
}

}  // namespace velanx::cli
