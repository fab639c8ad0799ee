/* The C library header that zstd includes, for the freestanding image build
   of zstd only. The image has no heap for zstd: its decompression context is
   a static one in caller-provided memory.
   malloc and calloc are declared but defined nowhere, so that a reachable
   call fails the link. zstd's release path (ZSTD_customFree, reached from
   the decompression calls through their dictionary clean-up) stays
   reachable even though a static context never owns heap memory and never
   gets there with a non-null pointer; it calls vorix_zstd_free instead of
   free, which halts (zstd-free.c). */
#pragma once
#include <stddef.h>

void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void vorix_zstd_free(void *block);
#define free(block) vorix_zstd_free(block)
