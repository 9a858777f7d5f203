#include "main/commands.h"

#ifdef VELANX_BLOCK_CACHE
namespace velanx::cli {
void UseBlockCacheForOpenSsl() noexcept;
}
#endif

int main(int argc, char** argv) {
#ifdef VELANX_BLOCK_CACHE
  velanx::cli::UseBlockCacheForOpenSsl();
#endif
  return velanx::cli::Main(argc, argv);
}
