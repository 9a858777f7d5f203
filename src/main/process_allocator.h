// The executable's allocation hooks (process_allocator.cpp, left out of sanitizer builds).
#pragma once

namespace velanx::cli {

// Sends OpenSSL's allocations to the block cache. Must run before OpenSSL allocates anything
// (OpenSSL refuses the change after that).
void UseBlockCacheForOpenSsl() noexcept;

}  // namespace velanx::cli
