#include "platform/mem/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace velanx::platform::mem {
namespace {

// Sizes around every kind of class edge: tiny, the 16-byte steps, the end of the small classes,
// the stepped classes, the largest cached size, and past it.
constexpr size_t kSizes[] = {0,
                             1,
                             15,
                             16,
                             17,
                             1000,
                             1024,
                             1025,
                             1153,
                             4096,
                             5000,
                             16712,
                             16584,
                             65535,
                             kLargestCachedSize,
                             kLargestCachedSize + 4096,
                             1 << 20};

TEST(BlockCacheTest, BlocksHoldTheirSizeAndComeBackForTheSameSizeOnTheSameThread) {
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    void* p = Allocate(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    EXPECT_GE(malloc_usable_size(p), size);
    std::memset(p, 0xab, size);  // the whole size is ours (ASan checks this in its build)
    const size_t before = CachedBytes();
    Release(p);
    if (size <= kLargestCachedSize) {
      EXPECT_GT(CachedBytes(), before);
      EXPECT_EQ(Allocate(size), p) << "the released block is reused";
      EXPECT_EQ(CachedBytes(), before);
      Release(p);
    } else {
      EXPECT_EQ(CachedBytes(), before) << "large blocks go back to malloc";
    }
  }
}

TEST(BlockCacheTest, ASizedReleaseServesEverySizeOfItsClass) {
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    void* p = Allocate(size);
    ASSERT_NE(p, nullptr);
    Release(p, size);
    // Whichever later size gets this block back must fit in it.
    for (size_t m = size > 64 ? size - 64 : 0; m <= size + 600; ++m) {
      void* q = Allocate(m);
      ASSERT_NE(q, nullptr);
      if (q == p) {
        ASSERT_GE(malloc_usable_size(q), m) << "block reused for size " << m;
      }
      Release(q, m);
    }
  }
}

TEST(BlockCacheTest, AnyMallocBlockMayBeReleasedAndOddSizesAreNotKept) {
  // A block malloc'd for a class size is as good as one of ours.
  void* fits = std::malloc(64);
  const size_t before = CachedBytes();
  Release(fits);
  EXPECT_GT(CachedBytes(), before);
  EXPECT_EQ(Allocate(50), fits);
  Release(fits);

  // A block far above every class size (it would waste memory) goes straight to free.
  void* odd = std::malloc(1500);  // classes around it: 1408 and 1536
  const size_t cached = CachedBytes();
  Release(odd);
  EXPECT_EQ(CachedBytes(), cached);
  Release(nullptr);
}

TEST(BlockCacheTest, ReallocateKeepsTheContentsOfEitherKindOfBlock) {
  struct Case {
    const char* what;
    bool from_malloc;
    size_t from, to;
  } const cases[] = {
      {"grows a cached block", false, 100, 5000},
      {"grows a malloc block", true, 100, 5000},
      {"shrinks a little", false, 5000, 4000},
      {"shrinks to a fraction", false, 5000, 100},
      {"grows past the cached sizes", false, 5000, kLargestCachedSize + 4096},
      {"shrinks from past the cached sizes", true, 1 << 20, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* p = static_cast<char*>(c.from_malloc ? std::malloc(c.from) : Allocate(c.from));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 64; ++i) p[i] = static_cast<char>('a' + i % 26);
    auto* q = static_cast<char*>(Reallocate(p, c.to));
    ASSERT_NE(q, nullptr);
    ASSERT_GE(malloc_usable_size(q), c.to);
    std::memset(q + 64, 0xcd, c.to - 64);  // the whole new size is ours
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(q[i], static_cast<char>('a' + i % 26)) << i;
    Release(q);
  }
  // The edges of realloc: null is an allocation, zero a release.
  void* fresh = Reallocate(nullptr, 300);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Reallocate(fresh, 0), nullptr);
}

TEST(BlockCacheTest, AGrowingBlockMovesToTheBlockLastReleasedForItsSize) {
  // OpenSSL grows its buffers with realloc and zero-fills what it adds: that should land on the
  // block that the last connection gave back, which is still in the processor's caches, not on
  // memory the heap has not handed out for a while.
  void* last = Allocate(20000);
  Release(last);
  auto* p = static_cast<char*>(Allocate(1000));
  std::memcpy(p, "velanx", 7);
  auto* grown = static_cast<char*>(Reallocate(p, 20000));
  EXPECT_EQ(grown, last);
  EXPECT_STREQ(grown, "velanx");
  // A block that shrinks a little stays where it is.
  EXPECT_EQ(Reallocate(grown, 15000), grown);
  Release(grown);
}

TEST(BlockCacheTest, AThreadKeepsABoundedNumberOfBlocks) {
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 100000; ++i) blocks.push_back(Allocate(32));
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (void* p : blocks) Release(p);
    // The rest went back to malloc; what the thread keeps is freed when it ends (the ASan build's
    // leak check sees it if not).
    EXPECT_GT(CachedBytes(), 0u);
    EXPECT_LE(CachedBytes(), 100000u * 32 / 10);
  }).join();
}

TEST(BlockCacheTest, BlocksMayBeReleasedOnAnotherThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(Allocate(200));
  size_t kept = 0;
  std::thread([&] {
    for (void* p : blocks) Release(p);
    kept = CachedBytes();
    EXPECT_EQ(Allocate(200), blocks.back()) << "the releasing thread reuses them";
    Release(blocks.back());
  }).join();
  EXPECT_GE(kept, 64u * 200);
}

// Under ASan a kept block is poisoned: any touch of it before it is handed out again is reported,
// whichever way it was released, and a block handed out again is whole.
TEST(BlockCacheTest, UsingAKeptBlockIsReportedUnderAsan) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only the ASan build can see it";
#else
  for (const size_t size : {size_t{0}, size_t{24}, size_t{1000}, size_t{5000}, kLargestCachedSize}) {
    SCOPED_TRACE(size);
    EXPECT_DEATH(
        {
          auto* p = static_cast<volatile char*>(Allocate(size));
          Release(const_cast<char*>(p), size);
          p[size / 2] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
          auto* p = static_cast<volatile char*>(Allocate(size));
          Release(const_cast<char*>(p));
          (void)p[0];
        },
        "use-after-poison");
    char* again = static_cast<char*>(Allocate(size));
    Release(again, size);
    ASSERT_EQ(Allocate(size), again);  // from the cache, and all of it usable
    std::memset(again, 0x5a, size == 0 ? 1 : size);
    Release(again, size);
  }
#endif
}

}  // namespace
}  // namespace velanx::platform::mem
