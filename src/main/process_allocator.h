// The executable's allocator (process_allocator.cpp): operator new and delete, and OpenSSL's
// allocation functions, go through the per-thread block cache (see platform/mem/block_cache.h
// for why). Linking the file is all it takes: the velanx executable links it, and so do the unit
// and integration tests of the ASan build that checks it (make sanitize-allocator), where the
// cache poisons the blocks it keeps.
#pragma once

namespace velanx::cli {

// Whether OpenSSL allocates through the block cache: false when OpenSSL had allocated before the
// process allocator could hand it its functions (OpenSSL refuses the change after that).
bool OpenSslUsesBlockCache() noexcept;

}  // namespace velanx::cli
