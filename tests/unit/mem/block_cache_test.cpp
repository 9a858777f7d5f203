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
  auto* p = static_cast<char*>(Allocate(100));
  std::memcpy(p, "velanx", 7);
  p = static_cast<char*>(Reallocate(p, 5000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "velanx");
  Release(p);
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

}  // namespace
}  // namespace velanx::platform::mem
