#include "main/commands.h"
#include "main/process_allocator.h"

int main(int argc, char** argv) {
#ifdef VELANX_BLOCK_CACHE
  velanx::cli::UseBlockCacheForOpenSsl();
#endif
  return velanx::cli::Main(argc, argv);
}
