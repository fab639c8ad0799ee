// The decompress-and-load core.
#include "vorix/decompressor/decompress.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_initStaticDCtx, ZSTD_estimateDCtxSize
#include <zstd.h>
#include <zstd_errors.h>

#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/string.h"

namespace vorix {

namespace {

// The parts of the ELF file header and program header that the loader
// reads, at their offsets in the 64-bit little-endian format.
struct elf64_file_header {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
static_assert(sizeof(elf64_file_header) == 64);
static_assert(offsetof(elf64_file_header, entry) == 0x18);
static_assert(offsetof(elf64_file_header, phoff) == 0x20);
static_assert(offsetof(elf64_file_header, phnum) == 0x38);

struct elf64_program_header {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, offset) == 0x08);
static_assert(offsetof(elf64_program_header, paddr) == 0x18);
static_assert(offsetof(elf64_program_header, filesz) == 0x20);
static_assert(offsetof(elf64_program_header, align) == 0x30);

inline constexpr uint32_t elf_segment_load = 1;  // PT_LOAD

// Relocation fields and list words sit at any alignment.
typedef int32_t __attribute__((may_alias, aligned(1))) unaligned_s32;
typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_u32;
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

constexpr const char zstd_context_message[] = "Out of memory while allocating zstd_dctx";
constexpr const char relocation_lists_message[] = "Relocation lists run outside of the kernel buffer!\n";

// Walks one relocation list downwards from *cursor up to its 0 word and
// leaves *cursor on that word. Each entry names a Field (4 or 8 bytes) at
// map + entry, which must start in [output, output + kernel_relocation_span]
// and lie whole inside the caller's buffer; every list word must lie inside
// the buffer too, so that lists without their 0 word end in a halt rather
// than a walk through memory below the buffer.
template <typename Field, typename Apply>
void apply_relocation_list(uintptr_t* cursor, uintptr_t output, uint64_t buffer_size, const char* bounds_message,
                           Apply apply) {
  const uintptr_t map = output + kernel_relocation_map;
  for (;;) {
    if (*cursor < output || *cursor - output > buffer_size - 4) halt_with_error(relocation_lists_message);
    const int32_t entry = *reinterpret_cast<const unaligned_s32*>(*cursor);
    if (entry == 0) return;
    const uintptr_t target = map + uintptr_t(int64_t(entry));
    if (target < output || target - output > kernel_relocation_span) halt_with_error(bounds_message);
    if (buffer_size < sizeof(Field) || target - output > buffer_size - sizeof(Field)) halt_with_error(bounds_message);
    apply(reinterpret_cast<Field*>(target));
    *cursor -= 4;
  }
}

// True when [offset, offset + size) lies inside [0, limit), without
// overflow.
constexpr bool range_within(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// Checks every LOAD segment before any is moved: its bytes must come from
// the unpacked data and go inside the buffer, at or above the link base,
// and its alignment must be a multiple of 2 MiB.
void check_load_segments(const elf64_program_header* phdrs, unsigned count, uint64_t unpacked_size,
                         uint64_t buffer_size) {
  for (unsigned i = 0; i < count; i++) {
    const elf64_program_header& phdr = phdrs[i];
    if (phdr.type != elf_segment_load) continue;
    if (uint32_t(phdr.align) & kernel_segment_alignment_mask)
      halt_with_error("Alignment of LOAD segment isn't multiple of 2MB");
    if (!range_within(phdr.offset, phdr.filesz, unpacked_size))
      halt_with_error("LOAD segment's file bytes lie outside the unpacked kernel");
    if (phdr.paddr < kernel_link_base) halt_with_error("LOAD segment's address lies below the kernel's link address");
    if (!range_within(phdr.paddr - kernel_link_base, phdr.filesz, buffer_size))
      halt_with_error("LOAD segment's destination lies outside the kernel buffer");
  }
}

// Copies each LOAD segment to its place in the buffer and returns the entry
// point's offset. The ELF header and the program headers are copied out
// first: the first segment moves to the buffer's start, over both. Nothing
// moves before every header has been checked against the unpacked data
// (unpacked_size bytes) and the buffer (buffer_size bytes).
uint64_t load_elf_segments(uint8_t* output, uint64_t unpacked_size, uint64_t buffer_size) {
  elf64_file_header header;
  if (unpacked_size < sizeof(header)) halt_with_error("Kernel ELF header lies outside the unpacked kernel");
  memcpy(&header, output, sizeof(header));
  if (header.ident[0] != 0x7f || header.ident[1] != 'E' || header.ident[2] != 'L' || header.ident[3] != 'F')
    halt_with_error("Kernel is not a valid ELF file");

  const int table_size = int(header.phnum) * int(sizeof(elf64_program_header));
  auto* phdrs = static_cast<elf64_program_header*>(boot_heap_alloc(table_size));
  if (!phdrs) halt_with_error("Failed to allocate space for phdrs");
  if (!range_within(header.phoff, uint64_t(table_size), unpacked_size))
    halt_with_error("Kernel program headers lie outside the unpacked kernel");
  memcpy(phdrs, output + header.phoff, size_t(table_size));

  check_load_segments(phdrs, header.phnum, unpacked_size, buffer_size);
  for (unsigned i = 0; i < header.phnum; i++) {
    const elf64_program_header& phdr = phdrs[i];
    if (phdr.type == elf_segment_load)
      memmove(output + (phdr.paddr - kernel_link_base), output + phdr.offset, phdr.filesz);
  }

  boot_heap_release(phdrs);
  return header.entry - kernel_link_base;
}

// Applies the three relocation lists that end the unpacked data, read from
// its last word downwards: 32-bit, inverse 32-bit, 64-bit.
void relocate_kernel(uint8_t* output, uint32_t output_size, uint64_t buffer_size, uint64_t delta) {
  const uintptr_t base = uintptr_t(output);
  if (buffer_size < 4) halt_with_error(relocation_lists_message);
  uintptr_t cursor = base + output_size - 4;
  const uint32_t delta32 = uint32_t(delta);

  apply_relocation_list<unaligned_u32>(&cursor, base, buffer_size, "32-bit relocation outside of kernel!\n",
                                       [delta32](unaligned_u32* field) { *field += delta32; });
  cursor -= 4;
  apply_relocation_list<unaligned_u32>(&cursor, base, buffer_size, "inverse 32-bit relocation outside of kernel!\n",
                                       [delta32](unaligned_u32* field) { *field -= delta32; });
  cursor -= 4;
  apply_relocation_list<unaligned_u64>(&cursor, base, buffer_size, "64-bit relocation outside of kernel!\n",
                                       [delta](unaligned_u64* field) { *field += delta; });
}

}  // namespace

int report_zstd_error(size_t zstd_result, decompress_error_handler error) {
  const char* message;
  switch (uint32_t(0 - zstd_result)) {
    case ZSTD_error_memory_allocation:
      message = "ZSTD decompressor ran out of memory";
      break;
    case ZSTD_error_prefix_unknown:
      message = "Input is not in the ZSTD format (wrong magic bytes)";
      break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
      message = "ZSTD-compressed data is corrupt";
      break;
    default:
      message = "ZSTD-compressed data is probably corrupt";
      break;
  }
  error(message);
  return -1;
}
// The messages follow zstd's published error numbers.
static_assert(ZSTD_error_memory_allocation == 64 && ZSTD_error_prefix_unknown == 10 &&
              ZSTD_error_corruption_detected == 20 && ZSTD_error_checksum_wrong == 22 &&
              ZSTD_error_dstSize_tooSmall == 70);

uint64_t load_kernel_payload(const kernel_payload& payload, uint8_t* output, uint64_t buffer_size, uint64_t virt_addr,
                             decompress_error_handler error) {
  if (!boot_heap_start) {
    boot_heap_start = boot_heap_area;
    boot_heap_end = boot_heap_area + boot_heap_area_size;
  }

  // The context's size is the linked zstd's own: it depends on the release
  // and on how it was built. A heap too small for it fails here.
  const size_t workspace_size = ZSTD_estimateDCtxSize();
  void* workspace = workspace_size <= size_t(INT32_MAX) ? boot_heap_alloc(int(workspace_size)) : nullptr;
  if (!workspace) {
    error(zstd_context_message);
    return decompress_failed;
  }
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace, workspace_size);
  if (!context) {
    error(zstd_context_message);
    boot_heap_release(workspace);
    return decompress_failed;
  }

  const size_t frame_size = ZSTD_findFrameCompressedSize(payload.frame, payload.compressed_size);
  if (ZSTD_isError(frame_size)) {
    report_zstd_error(frame_size, error);
    boot_heap_release(workspace);
    return decompress_failed;
  }
  // The unpacked size is not compared with anything: the frame's content
  // checksum vouches for the data.
  // zstd never writes past the capacity, which never exceeds the buffer.
  const size_t capacity = payload.output_size < buffer_size ? payload.output_size : size_t(buffer_size);
  const size_t unpacked = ZSTD_decompressDCtx(context, output, capacity, payload.frame, frame_size);
  if (ZSTD_isError(unpacked)) {
    report_zstd_error(unpacked, error);
    boot_heap_release(workspace);
    return decompress_failed;
  }
  boot_heap_release(workspace);

  const uint64_t entry_offset = load_elf_segments(output, unpacked, buffer_size);

  const uint64_t delta = virt_addr - kernel_link_base;
  if (delta != 0) relocate_kernel(output, payload.output_size, buffer_size, delta);
  return entry_offset;
}

uint64_t decompress_and_load_kernel(uint8_t* output, uint64_t buffer_size, uint64_t virt_addr,
                                    decompress_error_handler error) {
  return load_kernel_payload(embedded_kernel_payload(), output, buffer_size, virt_addr, error);
}

}  // namespace vorix
