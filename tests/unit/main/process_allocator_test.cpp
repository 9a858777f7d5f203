#include "main/process_allocator.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <array>
#include <memory>
#include <string>

namespace velanx::cli {
namespace {

// Built into the unit and integration tests of the ASan build that links the executable's
// allocator (make sanitize-allocator); elsewhere there is nothing here to check.
#if defined(VELANX_TEST_PROCESS_ALLOCATOR) && defined(__SANITIZE_ADDRESS__)
constexpr bool kLinked = true;
#else
constexpr bool kLinked = false;
#endif

using Frame = std::array<char, 200>;  // the size of a small coroutine frame

// A read the compiler cannot drop.
[[gnu::noinline]] char touch(const void* p) { return *static_cast<const volatile char*>(p); }

TEST(ProcessAllocatorTest, OpenSslAllocatesThroughTheBlockCache) {
  if (!kLinked) GTEST_SKIP() << "the process allocator is linked into the ASan allocator build only";
  EXPECT_TRUE(OpenSslUsesBlockCache());
}

// A use after delete of a block that the cache keeps (rather than freeing it) is reported, for
// what operator new and OpenSSL allocate alike.
TEST(ProcessAllocatorTest, UseAfterFreeOfACachedBlockIsReported) {
  if (!kLinked) GTEST_SKIP() << "the process allocator is linked into the ASan allocator build only";
  EXPECT_DEATH(
      {
        auto* frame = new Frame{};
        delete frame;
        (void)touch(frame->data() + 100);
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        auto text = std::make_unique<std::string>(100, 'x');
        const char* bytes = text->data();
        text.reset();
        (void)touch(bytes);
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        void* record = OPENSSL_malloc(16 * 1024 + 5);
        OPENSSL_free(record);
        (void)touch(record);
      },
      "use-after-poison");
  // Memory in use is not poisoned: the same sizes work as ever.
  auto* frame = new Frame{};
  EXPECT_EQ(touch(frame->data() + 100), 0);
  delete frame;
}

}  // namespace
}  // namespace velanx::cli
