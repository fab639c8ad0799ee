/* Link check of the freestanding zstd build: calls what the
   decompress-and-load core uses, with stand-ins for the image's memory
   functions, and is linked with section garbage collection like the image.
   The link fails if these paths need anything else from a C library (malloc,
   free, ...); the image's post-link checks then run on the result. */
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

void *memcpy(void *dst, const void *src, size_t n) {
  unsigned char *d = dst;
  const unsigned char *s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  unsigned char *d = dst;
  const unsigned char *s = src;
  if (d < s) return memcpy(dst, src, n);
  while (n--) d[n] = s[n];
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  unsigned char *d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

size_t zstd_link_probe(void *workspace, size_t workspace_size, void *output, size_t capacity,
                       const void *frame, size_t frame_size) {
  if (workspace_size < ZSTD_estimateDCtxSize()) return 0;
  ZSTD_DCtx *context = ZSTD_initStaticDCtx(workspace, workspace_size);
  if (!context) return 0;
  size_t size = ZSTD_findFrameCompressedSize(frame, frame_size);
  if (ZSTD_isError(size)) return ZSTD_getErrorCode(size);
  return ZSTD_decompressDCtx(context, output, capacity, frame, size);
}
