// The EFI stub's main flow: the one road from the firmware to the kernel
// proper, which every entry of the stub ends in.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "vorix/boot/boot-params.h"

namespace vorix {

// The kernel's placement (kernel_link_base is the link address).
inline constexpr uint64_t placement_alignment = 0x200000;
// The kernel's virtual area less the link base: virtual offsets are drawn
// from [16 MiB, 16 MiB + this - run-time size).
inline constexpr uint64_t virtual_placement_room = 0x3f000000;
inline constexpr uint64_t kernel_text_span = 0x1a00000;

// Set by the flow for the paging switch (null: none).
extern uint64_t dxe_services_table;
extern void* memory_attribute_protocol;
// The first of "mem=", "memmap=", "hugepages=" that starts a word of the
// command line; null when none does.
extern const char* memory_map_option_word;

// The time-stamp counter when the firmware entered the stub (0 until then).
extern uint64_t stub_entry_time_stamp;

// The PE entry (efi-entry.cpp), in the UEFI x64 convention: builds the
// boot parameter page from the load options and goes on in efi_stub_entry.
// Never returns.
extern "C" EFI_STATUS EFIAPI pe_image_entry(EFI_HANDLE image, void* system_table);

// Checks the platform, reads the options, places, unpacks and relocates
// the kernel proper, gathers the firmware's facts, leaves boot services and
// jumps into the kernel proper; on failure exits to the firmware. The page
// carries the command line (cmdline_address_low/high; 0 = none). The C name
// lets the entry assembly jump here.
extern "C" [[noreturn]] void efi_stub_entry(EFI_HANDLE image, void* system_table, boot_parameter_page* page);

// The virtual offset that the high 32 bits of a placement seed choose for
// a kernel proper of the given run-time size: 16 MiB plus a 2 MiB-aligned
// share of the room left.
uint64_t virtual_offset_from_seed(uint64_t seed, uint64_t runtime_size);

}  // namespace vorix
