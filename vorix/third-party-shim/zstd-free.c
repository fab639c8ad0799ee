/* The release function that zstd's freestanding build calls instead of free
   (see stdlib.h here). zstd only releases non-null blocks, and with a static
   decompression context there are none: reaching this is a fault, so it
   stops the processor rather than return into corrupted state. */
#include <stddef.h>

void vorix_zstd_free(void *block) {
  (void)block;
  __builtin_trap();
}
