/*
 * The x86 boot-protocol records that the image, its loaders and the kernel
 * proper share: the kernel setup header inside the image file, the 4 KiB
 * boot parameter page that carries a copy of it, the screen and EFI
 * information blocks and the e820 table inside that page, and the chain of
 * setup-data records. All little-endian and packed.
 *
 * Assembly and the linker script include this file for its macros (field
 * offsets and the values this image declares); C++ also gets the records,
 * whose layout is checked against the same macros.
 */
#pragma once

#include "vorix/boot/image-layout.h"

/* ---- kernel setup header: offsets in the image file and in the page ---- */

#define VORIX_HDR_START 0x1f1
// Offsets count from the start of the image file. VORIX_BP_HDR equals VORIX_HDR_START, so the same
// numbers also address the header's copy in the boot parameter page.
#define VORIX_HDR_SETUP_SECTOR_COUNT 0x1f1
#define VORIX_HDR_ROOT_READONLY_FLAG 0x1f2
#define VORIX_HDR_PROTECTED_MODE_PARAGRAPHS 0x1f4
#define VORIX_HDR_UNUSED_1F8 0x1f8
#define VORIX_HDR_VIDEO_MODE_REQUEST 0x1fa
#define VORIX_HDR_UNUSED_1FC 0x1fc
// These are the last two bytes of the first 512-byte sector: 0x1fe + 2 = 0x200.
#define VORIX_HDR_BOOT_SIGNATURE 0x1fe
// Two bytes, opcode then displacement. The displacement counts from the next byte, 0x202, where
// the header magic sits, so the jump passes over the rest of the header.
#define VORIX_HDR_HEADER_JUMP 0x200
#define VORIX_HDR_HEADER_MAGIC 0x202
#define VORIX_HDR_PROTOCOL_VERSION 0x206
#define VORIX_HDR_PM_SWITCH_HOOK 0x208
#define VORIX_HDR_UNUSED_20C 0x20c
#define VORIX_HDR_VERSION_STRING_OFFSET 0x20e
#define VORIX_HDR_LOADER_ID 0x210
#define VORIX_HDR_LOAD_FLAGS 0x211
#define VORIX_HDR_LEGACY_MOVE_SIZE 0x212
#define VORIX_HDR_ENTRY32_ADDRESS 0x214
// The header has room for the lower 32 bits alone. The upper halves of the initrd address and size
// lie outside it, at page offsets 0x0c0 and 0x0c4.
#define VORIX_HDR_INITRD_ADDRESS_LOW 0x218
#define VORIX_HDR_INITRD_SIZE_LOW 0x21c
#define VORIX_HDR_UNUSED_220 0x220
#define VORIX_HDR_HEAP_END_OFFSET 0x224
#define VORIX_HDR_UNUSED_226 0x226
#define VORIX_HDR_UNUSED_227 0x227
#define VORIX_HDR_CMDLINE_ADDRESS_LOW 0x228
#define VORIX_HDR_INITRD_ADDRESS_LIMIT 0x22c
#define VORIX_HDR_LOAD_ALIGNMENT 0x230
#define VORIX_HDR_RELOCATABLE 0x234
#define VORIX_HDR_MIN_ALIGNMENT_LOG2 0x235
#define VORIX_HDR_EXTENDED_LOAD_FLAGS 0x236
#define VORIX_HDR_CMDLINE_LIMIT 0x238
#define VORIX_HDR_UNUSED_23C 0x23c
#define VORIX_HDR_UNUSED_240 0x240
#define VORIX_HDR_COMPRESSED_PAYLOAD_OFFSET 0x248
#define VORIX_HDR_COMPRESSED_PAYLOAD_LENGTH 0x24c
#define VORIX_HDR_SETUP_DATA_HEAD 0x250
#define VORIX_HDR_PREFERRED_LOAD_ADDRESS 0x258
#define VORIX_HDR_DECOMPRESSION_FOOTPRINT 0x260
#define VORIX_HDR_HANDOVER_ENTRY_OFFSET 0x264
#define VORIX_HDR_INFO_RECORD_OFFSET 0x268
/* The header ends at 0x202 plus the jump's second byte; the 16-bit setup
   entry follows at once. */
#define VORIX_HDR_END 0x26c

/* ---- values in the header ---- */

#define VORIX_BOOT_SIGNATURE 0xaa55
// The operand is 0x6a: 0x202 + 0x6a = 0x26c, which is VORIX_HDR_END. A header that grows needs a
// new operand, or the jump lands inside it.
#define VORIX_HEADER_JUMP_OPCODE 0xeb /* short jump; its operand is the header length */
// Stored little-endian, so the bytes 48 64 72 53 appear in the file in reading order.
#define VORIX_HEADER_MAGIC 0x53726448 /* "HdrS" */
// Major version in the high byte, minor in the low byte: 0x020f is 2.15.
#define VORIX_BOOT_PROTOCOL_VERSION 0x020f

/* loader_id: written by the loader. */
#define VORIX_LOADER_ID_EFI_STUB 0x21
#define VORIX_LOADER_ID_UNDEFINED 0xff

/* video_mode_request */
#define VORIX_VIDEO_MODE_NORMAL 0xffff
#define VORIX_VIDEO_MODE_EXTENDED 0xfffe
#define VORIX_VIDEO_MODE_ASK 0xfffd

/* load_flags */
#define VORIX_LOAD_FLAG_IMAGE_BIT0 0x01 /* set in the image, read by nobody */
#define VORIX_LOAD_FLAG_KASLR_APPLIED 0x02
// Tells the setup code that heap_end_offset holds a usable value. The image leaves this bit clear
// in VORIX_IMAGE_LOAD_FLAGS, so it is the loader that has to set it.
#define VORIX_LOAD_FLAG_HEAP_USABLE 0x80

/* extended_load_flags */
#define VORIX_XLF_ABOVE_4G 0x02
#define VORIX_XLF_HANDOVER_64 0x08
#define VORIX_XLF_MEM_ENCRYPT 0x80

/* What this image puts into its own header (fields that the build fills from
   the layout are not listed: tools/vorix-build.py computes them). */
#define VORIX_IMAGE_ROOT_READONLY_FLAG 1
#define VORIX_IMAGE_VIDEO_MODE_REQUEST VORIX_VIDEO_MODE_NORMAL
#define VORIX_IMAGE_UNUSED_20C 0x1000
#define VORIX_IMAGE_LOAD_FLAGS VORIX_LOAD_FLAG_IMAGE_BIT0
#define VORIX_IMAGE_LEGACY_MOVE_SIZE 0x8000
#define VORIX_IMAGE_ENTRY32_ADDRESS 0x100000
// The highest address the initrd's last byte may occupy, not the first one past it: 2 GiB - 1.
#define VORIX_IMAGE_INITRD_ADDRESS_LIMIT 0x7fffffff
// 2 MiB. VORIX_IMAGE_MIN_ALIGNMENT_LOG2 states the same value as a power of two, and an assertion
// below the header record ties the two together, so change both at once.
#define VORIX_IMAGE_LOAD_ALIGNMENT 0x200000
#define VORIX_IMAGE_MIN_ALIGNMENT_LOG2 21
#define VORIX_IMAGE_RELOCATABLE 1
// Bits 0 to 6. This includes VORIX_XLF_ABOVE_4G (0x02) and VORIX_XLF_HANDOVER_64 (0x08) but not
// VORIX_XLF_MEM_ENCRYPT (0x80).
#define VORIX_IMAGE_EXTENDED_LOAD_FLAGS 0x7f
// Counts characters without the terminating NUL, so a full command line takes 0x800 bytes.
#define VORIX_IMAGE_CMDLINE_LIMIT 0x7ff
// Taken from the link base in image-layout.h, so that the address offered to loaders follows the
// one the kernel is linked at.
#define VORIX_IMAGE_PREFERRED_LOAD_ADDRESS VORIX_KERNEL_LINK_BASE

/* ---- kernel information record (at the 32-bit part + info_record_offset) ---- */

#define VORIX_INFO_MAGIC 0x506f5456 /* "VToP" */
// Four fields of four bytes each; the C++ record is checked against this number.
#define VORIX_INFO_RECORD_SIZE 0x10
#define VORIX_INFO_SETUP_TYPE_MAX 9

/* ---- boot parameter page ---- */

#define VORIX_BP_SIZE 0x1000
#define VORIX_BP_SCREEN_INFO 0x000
#define VORIX_BP_BIOS_E980_INFO 0x060
#define VORIX_BP_RSDP_ADDRESS 0x070
// Upper 32 bits of a value whose lower half is in the header. An initrd at 0x140000000 is stored
// as 0x40000000 in initrd_address_low and 1 here.
#define VORIX_BP_INITRD_ADDRESS_HIGH 0x0c0
#define VORIX_BP_INITRD_SIZE_HIGH 0x0c4
#define VORIX_BP_CMDLINE_ADDRESS_HIGH 0x0c8
#define VORIX_BP_CC_BLOB_LOCATION 0x13c
#define VORIX_BP_EDID_BLOCK 0x140
#define VORIX_BP_EFI_INFO 0x1c0
#define VORIX_BP_ALT_MEMORY_KIB 0x1e0
#define VORIX_BP_ENTRY_SCRATCH 0x1e4
#define VORIX_BP_E820_COUNT 0x1e8
#define VORIX_BP_EDD_COUNT 0x1e9
#define VORIX_BP_MBR_SIGNATURE_COUNT 0x1ea
#define VORIX_BP_KEYBOARD_FLAGS 0x1eb
#define VORIX_BP_SECURE_BOOT_MODE 0x1ec
// Two bytes before the header at 0x1f1, so a loader that copies just the header into a zeroed page
// leaves this byte zero. In the boot protocol a non-zero value here means that the page was not
// cleared properly.
#define VORIX_BP_SANITISE_MARKER 0x1ef
#define VORIX_BP_HDR VORIX_HDR_START
// 16 signatures of 4 bytes fill 0x290 to 0x2cf, right up to the e820 table.
#define VORIX_BP_MBR_SIGNATURES 0x290
// 128 ranges of 20 bytes take 0xa00 bytes, so the table ends at 0xcd0 and leaves 0x30 bytes before
// the EDD records.
#define VORIX_BP_E820_RANGES 0x2d0
#define VORIX_BP_EDD_RECORDS 0xd00

// Fixed by the page layout: one more range would push edd_records from 0xd00 to 0xd14 and fail its
// offset check. Ranges beyond 128 travel in a setup-data record of type
// VORIX_SETUP_DATA_E820_EXTENSION.
#define VORIX_BP_E820_MAX 128
#define VORIX_BP_MBR_SIGNATURES_MAX 16
#define VORIX_BP_EDD_MAX 6

/* setup_data_record types */
#define VORIX_SETUP_DATA_E820_EXTENSION 1
// The boot protocol assigns these numbers, so the gaps must stay and nothing may be renumbered.
#define VORIX_SETUP_DATA_PCI_ROM 3
#define VORIX_SETUP_DATA_EFI_TABLES 4
#define VORIX_SETUP_DATA_APPLE_PROPERTIES 5
#define VORIX_SETUP_DATA_CC_BLOB 7
// Bit 31, well clear of the small type numbers, so it can also be ORed with one of them, as in the
// information record's setup_type_max.
#define VORIX_SETUP_DATA_INDIRECT 0x80000000

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// The kernel setup header: image offsets 0x1f1-0x26b, and the same offsets
// in the boot parameter page's copy.
struct [[gnu::packed]] kernel_setup_header {
  // The count leaves out the boot sector, so the 32-bit part starts at (count + 1) * 512 in the
  // file. A stored 0 is read as 4 and gives 5 * 512 = 0xa00.
  uint8_t setup_sector_count;  // 0 stands for 4
  uint16_t root_readonly_flag;
  // In units of 16 bytes: 0x10000 stands for 1 MiB.
  uint32_t protected_mode_paragraphs;
  uint16_t unused_1f8;
  uint16_t video_mode_request;
  uint16_t unused_1fc;
  uint16_t boot_signature;
  // Holds the bytes 0xeb 0x6a, the short jump over the remaining header.
  uint8_t header_jump[2];
  // Four characters with no NUL after them, so compare exactly four bytes and do not treat it as a
  // C string.
  char header_magic[4];
  uint16_t protocol_version;
  uint32_t pm_switch_hook;
  uint16_t unused_20c;
  // Stored as the string's file offset less 0x200: a value of 0x300 points at file offset 0x500.
  uint16_t version_string_offset;
  uint8_t loader_id;
  uint8_t load_flags;
  uint16_t legacy_move_size;
  uint32_t entry32_address;
  uint32_t initrd_address_low;
  uint32_t initrd_size_low;
  uint32_t unused_220;
  // Has a meaning when VORIX_LOAD_FLAG_HEAP_USABLE is set in load_flags.
  uint16_t heap_end_offset;
  uint8_t unused_226;
  uint8_t unused_227;
  uint32_t cmdline_address_low;
  uint32_t initrd_address_limit;
  uint32_t load_alignment;
  uint8_t relocatable;
  uint8_t min_alignment_log2;
  uint16_t extended_load_flags;
  uint32_t cmdline_limit;
  uint32_t unused_23c;
  uint64_t unused_240;
  // Counted from the start of the 32-bit part, not from the start of the file, as is
  // info_record_offset.
  uint32_t compressed_payload_offset;
  uint32_t compressed_payload_length;
  // Physical address of the first setup_data_record, 0 for an empty chain. Being 64 bits wide, it
  // needs no upper half elsewhere in the page.
  uint64_t setup_data_head;
  uint64_t preferred_load_address;
  // Memory the kernel needs from its load address on while it unpacks and starts. A loader must
  // reserve this much, not merely the size of the file.
  uint32_t decompression_footprint;
  uint32_t handover_entry_offset;
  uint32_t info_record_offset;
};

// offsetof counts from the record's first byte, while the macros count from the start of the file,
// hence the added 0x1f1. For header_magic that is 0x11 + 0x1f1 = 0x202.
#define VORIX_CHECK_HDR_FIELD(field, offset) \
  static_assert(offsetof(kernel_setup_header, field) + VORIX_HDR_START == (offset))
// Catches a field appended at the end, which the per-field checks below would not notice: 0x26c -
// 0x1f1 = 0x7b bytes.
static_assert(sizeof(kernel_setup_header) == VORIX_HDR_END - VORIX_HDR_START);
static_assert(sizeof(kernel_setup_header) == 0x7b);
// 0x6a is the operand of the header jump, so this fails when the header's end moves and the jump
// would no longer reach it.
static_assert(VORIX_HDR_END == VORIX_HDR_HEADER_MAGIC + 0x6a);
// Each field is checked by itself because the size check alone would pass if two neighbours of
// equal width changed places. A new field needs its macro, its member and its line here.
VORIX_CHECK_HDR_FIELD(setup_sector_count, VORIX_HDR_SETUP_SECTOR_COUNT);
VORIX_CHECK_HDR_FIELD(root_readonly_flag, VORIX_HDR_ROOT_READONLY_FLAG);
VORIX_CHECK_HDR_FIELD(protected_mode_paragraphs, VORIX_HDR_PROTECTED_MODE_PARAGRAPHS);
VORIX_CHECK_HDR_FIELD(unused_1f8, VORIX_HDR_UNUSED_1F8);
VORIX_CHECK_HDR_FIELD(video_mode_request, VORIX_HDR_VIDEO_MODE_REQUEST);
VORIX_CHECK_HDR_FIELD(unused_1fc, VORIX_HDR_UNUSED_1FC);
VORIX_CHECK_HDR_FIELD(boot_signature, VORIX_HDR_BOOT_SIGNATURE);
VORIX_CHECK_HDR_FIELD(header_jump, VORIX_HDR_HEADER_JUMP);
VORIX_CHECK_HDR_FIELD(header_magic, VORIX_HDR_HEADER_MAGIC);
VORIX_CHECK_HDR_FIELD(protocol_version, VORIX_HDR_PROTOCOL_VERSION);
VORIX_CHECK_HDR_FIELD(pm_switch_hook, VORIX_HDR_PM_SWITCH_HOOK);
VORIX_CHECK_HDR_FIELD(unused_20c, VORIX_HDR_UNUSED_20C);
VORIX_CHECK_HDR_FIELD(version_string_offset, VORIX_HDR_VERSION_STRING_OFFSET);
VORIX_CHECK_HDR_FIELD(loader_id, VORIX_HDR_LOADER_ID);
VORIX_CHECK_HDR_FIELD(load_flags, VORIX_HDR_LOAD_FLAGS);
VORIX_CHECK_HDR_FIELD(legacy_move_size, VORIX_HDR_LEGACY_MOVE_SIZE);
VORIX_CHECK_HDR_FIELD(entry32_address, VORIX_HDR_ENTRY32_ADDRESS);
VORIX_CHECK_HDR_FIELD(initrd_address_low, VORIX_HDR_INITRD_ADDRESS_LOW);
VORIX_CHECK_HDR_FIELD(initrd_size_low, VORIX_HDR_INITRD_SIZE_LOW);
VORIX_CHECK_HDR_FIELD(unused_220, VORIX_HDR_UNUSED_220);
VORIX_CHECK_HDR_FIELD(heap_end_offset, VORIX_HDR_HEAP_END_OFFSET);
VORIX_CHECK_HDR_FIELD(unused_226, VORIX_HDR_UNUSED_226);
VORIX_CHECK_HDR_FIELD(unused_227, VORIX_HDR_UNUSED_227);
VORIX_CHECK_HDR_FIELD(cmdline_address_low, VORIX_HDR_CMDLINE_ADDRESS_LOW);
VORIX_CHECK_HDR_FIELD(initrd_address_limit, VORIX_HDR_INITRD_ADDRESS_LIMIT);
VORIX_CHECK_HDR_FIELD(load_alignment, VORIX_HDR_LOAD_ALIGNMENT);
VORIX_CHECK_HDR_FIELD(relocatable, VORIX_HDR_RELOCATABLE);
VORIX_CHECK_HDR_FIELD(min_alignment_log2, VORIX_HDR_MIN_ALIGNMENT_LOG2);
VORIX_CHECK_HDR_FIELD(extended_load_flags, VORIX_HDR_EXTENDED_LOAD_FLAGS);
VORIX_CHECK_HDR_FIELD(cmdline_limit, VORIX_HDR_CMDLINE_LIMIT);
VORIX_CHECK_HDR_FIELD(unused_23c, VORIX_HDR_UNUSED_23C);
VORIX_CHECK_HDR_FIELD(unused_240, VORIX_HDR_UNUSED_240);
VORIX_CHECK_HDR_FIELD(compressed_payload_offset, VORIX_HDR_COMPRESSED_PAYLOAD_OFFSET);
VORIX_CHECK_HDR_FIELD(compressed_payload_length, VORIX_HDR_COMPRESSED_PAYLOAD_LENGTH);
VORIX_CHECK_HDR_FIELD(setup_data_head, VORIX_HDR_SETUP_DATA_HEAD);
VORIX_CHECK_HDR_FIELD(preferred_load_address, VORIX_HDR_PREFERRED_LOAD_ADDRESS);
VORIX_CHECK_HDR_FIELD(decompression_footprint, VORIX_HDR_DECOMPRESSION_FOOTPRINT);
VORIX_CHECK_HDR_FIELD(handover_entry_offset, VORIX_HDR_HANDOVER_ENTRY_OFFSET);
VORIX_CHECK_HDR_FIELD(info_record_offset, VORIX_HDR_INFO_RECORD_OFFSET);
#undef VORIX_CHECK_HDR_FIELD
// 1 << 21 = 0x200000. The header states the alignment in both forms, and the two must agree.
static_assert(1u << VORIX_IMAGE_MIN_ALIGNMENT_LOG2 == VORIX_IMAGE_LOAD_ALIGNMENT);

// Screen information (page offset 0x000). The legacy road's text fields and
// the EFI stub's frame-buffer fields share the block.
struct [[gnu::packed]] screen_info_block {
  uint8_t cursor_x;
  uint8_t cursor_y;
  // 16 bits of KiB end just short of 64 MiB. The page's alt_memory_kib is 32 bits wide and can
  // report more.
  uint16_t ext_memory_kib;
  uint16_t video_page;
  uint8_t text_mode;
  uint8_t text_columns;
  uint8_t cursor_flags;
  uint8_t unused_09;
  uint16_t ega_info;
  uint8_t unused_0c[2];
  uint8_t text_rows;
  uint8_t display_type;
  uint16_t font_height;
  uint16_t fb_width;
  uint16_t fb_height;
  uint16_t fb_depth;
  // Lower half of the frame buffer's address. fb_base_high completes it when
  // fb_capability_base_high is set: 0x4000000000 is stored as low 0 and high 0x40.
  uint32_t fb_base_low;
  // Look at display_type before using this: 8 MiB is stored as 0x80 for a VESA frame buffer but as
  // 0x800000 for an EFI one.
  uint32_t fb_size;  // VESA: 64 KiB units; EFI: bytes
  uint8_t unused_20[4];
  // Bytes from one line to the next. Step by this rather than by width times pixel size, since
  // lines may end in padding.
  uint16_t fb_line_length;
  // Each colour is described by its width in bits and the position of its lowest bit. With
  // red_bits 8 and red_shift 16, red is (pixel >> 16) & 0xff.
  uint8_t red_bits;
  uint8_t red_shift;
  uint8_t green_bits;
  uint8_t green_shift;
  uint8_t blue_bits;
  uint8_t blue_shift;
  uint8_t reserved_bits;
  uint8_t reserved_shift;
  uint16_t vesa_pm_segment;
  uint16_t vesa_pm_offset;
  uint16_t fb_pages;
  uint16_t vesa_mode_attributes;
  // Sits at 0x36, which is not a multiple of 4. Without the packed attribute the compiler would
  // move it to 0x38 and shift fb_base_high as well.
  uint32_t fb_capabilities;
  uint32_t fb_base_high;
  uint8_t unused_3e[2];
};
static_assert(sizeof(screen_info_block) == 0x40);
// The unused_ ranges have no check of their own; a wrong length in one shows up as a wrong offset
// in the field after it, or in the total size.
static_assert(offsetof(screen_info_block, cursor_x) == 0x00);
static_assert(offsetof(screen_info_block, cursor_y) == 0x01);
static_assert(offsetof(screen_info_block, ext_memory_kib) == 0x02);
static_assert(offsetof(screen_info_block, video_page) == 0x04);
static_assert(offsetof(screen_info_block, text_mode) == 0x06);
static_assert(offsetof(screen_info_block, text_columns) == 0x07);
static_assert(offsetof(screen_info_block, cursor_flags) == 0x08);
static_assert(offsetof(screen_info_block, ega_info) == 0x0a);
static_assert(offsetof(screen_info_block, text_rows) == 0x0e);
static_assert(offsetof(screen_info_block, display_type) == 0x0f);
static_assert(offsetof(screen_info_block, font_height) == 0x10);
static_assert(offsetof(screen_info_block, fb_width) == 0x12);
static_assert(offsetof(screen_info_block, fb_height) == 0x14);
static_assert(offsetof(screen_info_block, fb_depth) == 0x16);
static_assert(offsetof(screen_info_block, fb_base_low) == 0x18);
static_assert(offsetof(screen_info_block, fb_size) == 0x1c);
static_assert(offsetof(screen_info_block, fb_line_length) == 0x24);
static_assert(offsetof(screen_info_block, red_bits) == 0x26);
static_assert(offsetof(screen_info_block, red_shift) == 0x27);
static_assert(offsetof(screen_info_block, green_bits) == 0x28);
static_assert(offsetof(screen_info_block, green_shift) == 0x29);
static_assert(offsetof(screen_info_block, blue_bits) == 0x2a);
static_assert(offsetof(screen_info_block, blue_shift) == 0x2b);
static_assert(offsetof(screen_info_block, reserved_bits) == 0x2c);
static_assert(offsetof(screen_info_block, reserved_shift) == 0x2d);
static_assert(offsetof(screen_info_block, vesa_pm_segment) == 0x2e);
static_assert(offsetof(screen_info_block, vesa_pm_offset) == 0x30);
static_assert(offsetof(screen_info_block, fb_pages) == 0x32);
static_assert(offsetof(screen_info_block, vesa_mode_attributes) == 0x34);
static_assert(offsetof(screen_info_block, fb_capabilities) == 0x36);
static_assert(offsetof(screen_info_block, fb_base_high) == 0x3a);

// The monochrome text mode keeps its characters at 0xb0000, while the colour text modes use
// 0xb8000.
inline constexpr uint8_t text_mode_monochrome = 7;
inline constexpr uint8_t cursor_flag_hidden = 0x01;
// The display_type values tell a reader which of the block's overlapping uses applies: text fields
// for VGA text, fb_ fields for the two frame-buffer types.
inline constexpr uint8_t display_type_vga_text = 0x01;
inline constexpr uint8_t display_type_vesa_lfb = 0x23;
inline constexpr uint8_t display_type_efi_fb = 0x70;
inline constexpr uint32_t fb_capability_gop = 0x01;
inline constexpr uint32_t fb_capability_base_high = 0x02;

// EFI information (page offset 0x1c0), written when boot services are left.
struct [[gnu::packed]] efi_info_block {
  // Not NUL-terminated: compare four bytes with the constants below. The signature also tells
  // whether the firmware's tables are in 64-bit or 32-bit form.
  char loader_signature[4];  // "EL64" or "EL32"; anything else: no EFI
  uint32_t system_table_low;
  // Step through the memory map by this size, not by the size of a descriptor type, because
  // firmware may use longer descriptors. A map of 0x1800 bytes with 48-byte descriptors holds 128
  // of them.
  uint32_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t memory_map_low;
  uint32_t memory_map_size;
  // The upper halves stand at the end of the block, apart from their lower halves, so a full
  // address is (high << 32) | low over two separate fields.
  uint32_t system_table_high;
  uint32_t memory_map_high;
};
static_assert(sizeof(efi_info_block) == 0x20);
// Written as page offset less the block's base, so that the left-hand numbers can be compared
// directly with a map of the page.
static_assert(offsetof(efi_info_block, loader_signature) == 0x1c0 - VORIX_BP_EFI_INFO);
static_assert(offsetof(efi_info_block, system_table_low) == 0x1c4 - VORIX_BP_EFI_INFO);
static_assert(offsetof(efi_info_block, descriptor_size) == 0x1c8 - VORIX_BP_EFI_INFO);
static_assert(offsetof(efi_info_block, descriptor_version) == 0x1cc - VORIX_BP_EFI_INFO);
static_assert(offsetof(efi_info_block, memory_map_low) == 0x1d0 - VORIX_BP_EFI_INFO);
static_assert(offsetof(efi_info_block, memory_map_size) == 0x1d4 - VORIX_BP_EFI_INFO);
static_assert(offsetof(efi_info_block, system_table_high) == 0x1d8 - VORIX_BP_EFI_INFO);
static_assert(offsetof(efi_info_block, memory_map_high) == 0x1dc - VORIX_BP_EFI_INFO);

// Spelled out as characters because the literal "EL64" has a fifth byte, its NUL, and does not fit
// an array of four.
inline constexpr char efi_loader_signature_64[4] = {'E', 'L', '6', '4'};
inline constexpr char efi_loader_signature_32[4] = {'E', 'L', '3', '2'};

// One e820 memory range.
struct [[gnu::packed]] e820_range {
  uint64_t address;
  // A length, not an end address: the range covers address up to but not including address + size.
  uint64_t size;
  uint32_t type;
};
// Without packing, the 64-bit members would round this up to 24 bytes and the entries after the
// first would be misplaced. Entry 1 belongs at page offset 0x2d0 + 20 = 0x2e4.
static_assert(sizeof(e820_range) == 20);
static_assert(offsetof(e820_range, address) == 0);
static_assert(offsetof(e820_range, size) == 8);
static_assert(offsetof(e820_range, type) == 16);

// e820_range keeps its type as a plain uint32_t, since a table may carry values that have no name
// here, such as 6.
enum e820_type : uint32_t {
  e820_usable = 1,
  e820_reserved = 2,
  e820_acpi_reclaimable = 3,
  e820_acpi_nvs = 4,
  e820_unusable = 5,
  e820_persistent_memory = 7,
  e820_soft_reserved = 0xefffffff,
};

// One BIOS drive's enhanced disk drive information (in edd_records).
struct [[gnu::packed]] edd_drive_record {
  uint8_t drive_number;
  uint8_t edd_version;         // AH of INT 13h AH=41h
  uint16_t interface_support;  // CX of INT 13h AH=41h
  // A highest number, counted from 0, so the number of cylinders is one more: 1023 means 1024. The
  // same holds for heads, while sectors are numbered from 1 and their highest number is already
  // the count.
  uint16_t highest_cylinder;   // this and the next two from INT 13h AH=08h
  uint8_t highest_head;
  uint8_t sectors_per_track;
  // The BIOS reads the leading size word to learn how much it may write, so the word has to be in
  // place before the call.
  uint8_t parameter_block[74];  // INT 13h AH=48h; its first u16 (the size) preset to 0x4a
};
static_assert(sizeof(edd_drive_record) == 82);
static_assert(offsetof(edd_drive_record, drive_number) == 0);
static_assert(offsetof(edd_drive_record, edd_version) == 1);
static_assert(offsetof(edd_drive_record, interface_support) == 2);
static_assert(offsetof(edd_drive_record, highest_cylinder) == 4);
static_assert(offsetof(edd_drive_record, highest_head) == 6);
static_assert(offsetof(edd_drive_record, sectors_per_track) == 7);
static_assert(offsetof(edd_drive_record, parameter_block) == 8);

// Derived from the member, so the size handed to the BIOS cannot drift from the space reserved for
// its answer.
inline constexpr uint16_t edd_parameter_block_size = sizeof(edd_drive_record::parameter_block);
static_assert(edd_parameter_block_size == 0x4a);

// The boot parameter page. The unnamed ranges are named by their offset;
// the kept_ ones survive sanitising.
struct [[gnu::packed]] boot_parameter_page {
  screen_info_block screen_info;
  // 0x14 bytes from 0x040 to 0x053, followed by 4 unused and 8 kept bytes that end at 0x060. Code
  // that clears the page must treat these pieces separately.
  uint8_t kept_040[0x14];
  uint8_t unused_054[4];
  uint8_t kept_058[8];
  uint32_t bios_e980_info[4];  // EAX, EBX, ECX, EDX of INT 15h AX=E980h
  uint64_t rsdp_address;
  uint8_t unused_078[8];
  uint8_t kept_080[4][16];
  uint32_t initrd_address_high;
  uint32_t initrd_size_high;
  uint32_t cmdline_address_high;
  // Gaps are sized as next offset less own offset, so the arithmetic shows both ends: here 0x70
  // bytes from 0x0cc to 0x13b.
  uint8_t unused_0cc[0x13c - 0x0cc];
  uint32_t cc_blob_location;
  uint8_t edid_block[128];
  efi_info_block efi_info;
  uint32_t alt_memory_kib;
  uint32_t entry_scratch;
  // One byte can say up to 255, but e820_ranges has 128 entries, so a reader must bound its loop
  // by VORIX_BP_E820_MAX too.
  uint8_t e820_count;
  // Likewise bounded by the 6 entries of edd_records.
  uint8_t edd_count;
  uint8_t mbr_signature_count;
  uint8_t keyboard_flags;
  uint8_t secure_boot_mode;
  uint8_t unused_1ed[2];
  uint8_t sanitise_marker;
  uint8_t unused_1f0;
  // Starts at the odd offset 0x1f1, so its wider members are mostly unaligned in memory; packing
  // makes the compiler access them accordingly.
  kernel_setup_header hdr;
  uint8_t unused_26c[0x290 - 0x26c];
  uint32_t mbr_signatures[VORIX_BP_MBR_SIGNATURES_MAX];
  e820_range e820_ranges[VORIX_BP_E820_MAX];
  uint8_t unused_cd0[0xd00 - 0xcd0];
  edd_drive_record edd_records[VORIX_BP_EDD_MAX];
  uint8_t unused_eec[0x1000 - 0xeec];
};
static_assert(sizeof(boot_parameter_page) == VORIX_BP_SIZE);
static_assert(offsetof(boot_parameter_page, screen_info) == VORIX_BP_SCREEN_INFO);
static_assert(offsetof(boot_parameter_page, kept_040) == 0x040);
static_assert(offsetof(boot_parameter_page, kept_058) == 0x058);
static_assert(offsetof(boot_parameter_page, bios_e980_info) == VORIX_BP_BIOS_E980_INFO);
static_assert(offsetof(boot_parameter_page, rsdp_address) == VORIX_BP_RSDP_ADDRESS);
static_assert(offsetof(boot_parameter_page, kept_080) == 0x080);
static_assert(offsetof(boot_parameter_page, initrd_address_high) == VORIX_BP_INITRD_ADDRESS_HIGH);
static_assert(offsetof(boot_parameter_page, initrd_size_high) == VORIX_BP_INITRD_SIZE_HIGH);
static_assert(offsetof(boot_parameter_page, cmdline_address_high) == VORIX_BP_CMDLINE_ADDRESS_HIGH);
static_assert(offsetof(boot_parameter_page, cc_blob_location) == VORIX_BP_CC_BLOB_LOCATION);
static_assert(offsetof(boot_parameter_page, edid_block) == VORIX_BP_EDID_BLOCK);
static_assert(offsetof(boot_parameter_page, efi_info) == VORIX_BP_EFI_INFO);
static_assert(offsetof(boot_parameter_page, alt_memory_kib) == VORIX_BP_ALT_MEMORY_KIB);
static_assert(offsetof(boot_parameter_page, entry_scratch) == VORIX_BP_ENTRY_SCRATCH);
static_assert(offsetof(boot_parameter_page, e820_count) == VORIX_BP_E820_COUNT);
static_assert(offsetof(boot_parameter_page, edd_count) == VORIX_BP_EDD_COUNT);
static_assert(offsetof(boot_parameter_page, mbr_signature_count) == VORIX_BP_MBR_SIGNATURE_COUNT);
static_assert(offsetof(boot_parameter_page, keyboard_flags) == VORIX_BP_KEYBOARD_FLAGS);
static_assert(offsetof(boot_parameter_page, secure_boot_mode) == VORIX_BP_SECURE_BOOT_MODE);
static_assert(offsetof(boot_parameter_page, sanitise_marker) == VORIX_BP_SANITISE_MARKER);
static_assert(offsetof(boot_parameter_page, hdr) == VORIX_BP_HDR);
static_assert(offsetof(boot_parameter_page, mbr_signatures) == VORIX_BP_MBR_SIGNATURES);
static_assert(offsetof(boot_parameter_page, e820_ranges) == VORIX_BP_E820_RANGES);
static_assert(offsetof(boot_parameter_page, edd_records) == VORIX_BP_EDD_RECORDS);
// The end of each table follows from its size: 0x2d0 + 0xa00 = 0xcd0 and 0xd00 + 0x1ec = 0xeec,
// the offsets in the names of the gaps that follow.
static_assert(sizeof(boot_parameter_page::e820_ranges) == 0xa00);
static_assert(sizeof(boot_parameter_page::edd_records) == 0x1ec);

// secure_boot_mode
enum secure_boot_mode_value : uint8_t {
  // Zero, so a cleared page reads as "nobody filled this in", which is distinct from both unknown
  // and disabled.
  secure_boot_unset = 0,
  secure_boot_unknown = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// One record of the setup-data chain: 16 bytes of header, then `length`
// data bytes.
struct [[gnu::packed]] setup_data_record {
  uint64_t next;  // physical address of the next record, 0 = end
  uint32_t type;  // setup_data_type
  // Counts the data alone: a record occupies 16 + length bytes. Follow next to reach the next
  // record, since records need not be adjacent.
  uint32_t length;
  uint8_t data[];
};
static_assert(sizeof(setup_data_record) == 16);
static_assert(offsetof(setup_data_record, next) == 0);
static_assert(offsetof(setup_data_record, type) == 8);
static_assert(offsetof(setup_data_record, length) == 12);
static_assert(offsetof(setup_data_record, data) == 16);

// Takes its values from the macros, so assembly and C++ cannot disagree on a type number.
enum setup_data_type : uint32_t {
  setup_data_e820_extension = VORIX_SETUP_DATA_E820_EXTENSION,
  setup_data_pci_rom = VORIX_SETUP_DATA_PCI_ROM,
  setup_data_efi_tables = VORIX_SETUP_DATA_EFI_TABLES,
  setup_data_apple_properties = VORIX_SETUP_DATA_APPLE_PROPERTIES,
  setup_data_cc_blob = VORIX_SETUP_DATA_CC_BLOB,
  setup_data_indirect = VORIX_SETUP_DATA_INDIRECT,
};

// Data of an `efi_tables` record: the configuration-table address to use
// instead of the system table's lies at this offset.
inline constexpr size_t setup_data_efi_tables_config_table_offset = 0x10;

// Data of a `cc_blob` record: the blob's physical address.
struct [[gnu::packed]] setup_data_cc_blob {
  // 32 bits wide, so the blob has to lie below 4 GiB.
  uint32_t blob_address;
};
static_assert(sizeof(setup_data_cc_blob) == 4);

// Data of an `indirect` record: a payload kept elsewhere. One whose own type
// is setup_data_indirect is ignored.
struct [[gnu::packed]] setup_data_indirect_payload {
  // The type of the payload at address; the enclosing record's own type is setup_data_indirect.
  uint32_t type;
  uint32_t reserved;
  // Size of the payload elsewhere. The enclosing record's length covers this 24-byte description
  // instead.
  uint64_t length;
  uint64_t address;
};
static_assert(sizeof(setup_data_indirect_payload) == 24);
static_assert(offsetof(setup_data_indirect_payload, type) == 0);
static_assert(offsetof(setup_data_indirect_payload, reserved) == 4);
static_assert(offsetof(setup_data_indirect_payload, length) == 8);
static_assert(offsetof(setup_data_indirect_payload, address) == 16);

// A whole setup-data record of type `pci_rom`; length = ROM size + 0x30.
struct [[gnu::packed]] pci_rom_record {
  // The first three members repeat the header of setup_data_record, so a chain walker can read the
  // common fields first and switch to this view once it sees the type.
  uint64_t next;
  uint32_t type;  // setup_data_pci_rom
  // Counts from offset 0x10 and so includes the device fields: a 64 KiB ROM gives 0x10000 + 0x30 =
  // 0x10030, while rom_length is 0x10000.
  uint32_t length;
  uint16_t vendor;  // PCI configuration offset 0
  uint16_t devid;   // PCI configuration offset 2
  // Brings rom_length to offset 0x18, a multiple of 8.
  uint8_t padding[4];
  uint64_t rom_length;
  uint64_t segment_number;
  uint64_t bus_number;
  uint64_t device_number;
  uint64_t function_number;
  uint8_t rom_image[];
};
static_assert(sizeof(pci_rom_record) == 0x40);
// These three checks keep the shared header identical in both records; a chain walker would
// misread the ROM record if they differed.
static_assert(offsetof(pci_rom_record, next) == offsetof(setup_data_record, next));
static_assert(offsetof(pci_rom_record, type) == offsetof(setup_data_record, type));
static_assert(offsetof(pci_rom_record, length) == offsetof(setup_data_record, length));
static_assert(offsetof(pci_rom_record, vendor) == 0x10);
static_assert(offsetof(pci_rom_record, devid) == 0x12);
static_assert(offsetof(pci_rom_record, padding) == 0x14);
static_assert(offsetof(pci_rom_record, rom_length) == 0x18);
static_assert(offsetof(pci_rom_record, segment_number) == 0x20);
static_assert(offsetof(pci_rom_record, bus_number) == 0x28);
static_assert(offsetof(pci_rom_record, device_number) == 0x30);
static_assert(offsetof(pci_rom_record, function_number) == 0x38);
static_assert(offsetof(pci_rom_record, rom_image) == 0x40);
// 0x40 - 0x10 = 0x30: the fixed device fields that length counts but the ROM image does not.
inline constexpr uint32_t pci_rom_record_length_overhead = sizeof(pci_rom_record) - sizeof(setup_data_record);
static_assert(pci_rom_record_length_overhead == 0x30);

// The kernel information record; no code of this system reads it.
struct [[gnu::packed]] kernel_info_record {
  char magic[4];  // "VToP"
  uint32_t record_size;
  uint32_t total_size;
  // With VORIX_INFO_SETUP_TYPE_MAX of 9 and the indirect flag this is 0x80000009, so mask off bit
  // 31 before comparing it with a type number.
  uint32_t setup_type_max;  // highest setup-data type accepted, ORed with the indirect flag
};
// Ties the C++ view to the size macro that assembly can use.
static_assert(sizeof(kernel_info_record) == VORIX_INFO_RECORD_SIZE);
static_assert(offsetof(kernel_info_record, magic) == 0);
static_assert(offsetof(kernel_info_record, record_size) == 4);
static_assert(offsetof(kernel_info_record, total_size) == 8);
static_assert(offsetof(kernel_info_record, setup_type_max) == 12);

}  // namespace vorix

#endif  // __ASSEMBLER__
