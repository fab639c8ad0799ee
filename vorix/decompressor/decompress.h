// The decompress-and-load core: unpacks the kernel proper's zstd frame into
// the caller's buffer, loads its ELF program segments to their places inside
// that buffer and, when the kernel proper runs at another virtual address
// than it was linked for, applies the relocation lists that follow the ELF
// data. Both boot roads use it: the legacy driver after it has chosen the
// placement, the EFI stub after it has allocated the kernel's memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// The physical and virtual address the kernel proper was linked for; its
// program headers' p_paddr, its entry address and the relocation delta are
// taken relative to it.
inline constexpr uint64_t kernel_link_base = 0x1000000;

// The kernel proper's first byte is linked at virtual 0xffffffff81000000,
// the sign extension of 0x81000000: a relocation entry e (a sign-extended
// link-time address) names the field at output + e + kernel_relocation_map.
inline constexpr uint64_t kernel_link_virtual_base = 0xffffffff81000000;
inline constexpr uint64_t kernel_relocation_map = 0x7f000000;
static_assert(kernel_link_virtual_base + kernel_relocation_map == 0);

// Relocation targets must lie in [output, output + span], both ends
// included; the test is on the field's start address.
inline constexpr uint64_t kernel_relocation_span = 0x33fc000;

// LOAD segments must be aligned to 2 MiB: the low 21 bits of p_align clear.
inline constexpr uint32_t kernel_segment_alignment_mask = 0x1fffff;

// The result of a failed decompression.
inline constexpr uint64_t decompress_failed = ~uint64_t(0);

// The compressed kernel proper: one zstd frame with content checksum,
// followed by a 4-byte little-endian trailer with the unpacked size. In the
// image it lies at a fixed place and its two sizes are 32-bit words in the
// read-only data; host tests describe a buffer of their own.
struct kernel_payload {
  const uint8_t* frame;      // start of the zstd frame
  uint32_t compressed_size;  // bytes of the frame plus the 4-byte trailer
  uint32_t output_size;      // unpacked size: the ELF file and the relocation lists
};

// Called with one message when decompression fails; the legacy road passes
// halt_with_error, the EFI stub a warning printer that returns.
using decompress_error_handler = void (*)(const char* message);

// Unpacks, loads and relocates the given payload into output and returns
// the offset of the kernel proper's entry point from output (its e_entry
// minus kernel_link_base). output is the identity-mapped physical address at
// which the kernel proper is to lie, 2 MiB aligned; buffer_size is what the
// caller allocated there, at least the payload's output size and the kernel
// proper's run-time size. virt_addr is the address (relative to the kernel's
// virtual map, like kernel_link_base) at which its first byte will run.
//
// Nothing is written outside the buffer and nothing is read outside the
// unpacked data and the buffer: the ELF header, the program-header table and
// every LOAD segment's file bytes must lie in the unpacked data, every
// segment's destination in the buffer at or above the link base, and every
// relocated field (and the list words) in the buffer.
//
// A decompression failure calls error once and, when error returns, gives
// decompress_failed with the boot heap empty again. ELF and relocation
// faults do not return: they end in halt_with_error, whose message names
// the fault.
uint64_t load_kernel_payload(const kernel_payload& payload, uint8_t* output, uint64_t buffer_size, uint64_t virt_addr,
                             decompress_error_handler error);

// The payload that this image carries. In the image its place and its two
// sizes come from the image build (kernel-payload-image.cpp); in the host
// build it is host_kernel_payload, which tests set
// (kernel-payload-host.cpp).
kernel_payload embedded_kernel_payload();
extern kernel_payload host_kernel_payload;

// The kernel proper's run-time size (from its ELF file, written by the
// image build); host_kernel_runtime_size_value in the host build.
uint32_t embedded_kernel_runtime_size();
extern uint32_t host_kernel_runtime_size_value;

// load_kernel_payload of the embedded payload.
uint64_t decompress_and_load_kernel(uint8_t* output, uint64_t buffer_size, uint64_t virt_addr,
                                    decompress_error_handler error);

// Maps a zstd error result to its message, calls error with it once and
// returns -1. Only for results that zstd classifies as errors.
int report_zstd_error(size_t zstd_result, decompress_error_handler error);

}  // namespace vorix
