/*
 * Layout of the vorix image file: the places and sizes that the header
 * assembly, the entry code, the linker script, C++ and the image build tool
 * (tools/vorix-build.py, which reads the plain numeric definitions of this
 * file) share. Macros only, so that assembly and the preprocessed linker
 * script can include it.
 *
 * The image is linked with base 0 and flattened, so file offsets and
 * addresses relative to the image start are the same numbers.
 */
#pragma once

/* 512-byte sectors: the boot sector, then the 16-bit setup sectors. */
#define VORIX_SECTOR_SIZE 0x200

/* DOS header: "MZ", the image magic at 0x38 and the PE header offset at 0x3c. */
#define VORIX_IMAGE_MAGIC_OFFSET 0x38
#define VORIX_IMAGE_MAGIC 0x818223cd
#define VORIX_PE_OFFSET_FIELD 0x3c
#define VORIX_PE_HEADER_OFFSET 0x40

/* Bytes from here up to the setup header are 0xff, so that a loader that
   copies the whole first sector into a boot parameter page leaves
   sanitise_marker (page offset 0x1ef) non-zero. */
#define VORIX_SANITISE_FILL_START 0x1e0

/* The setup code starts with the header's jump at 0x200. Header offsets that
   point into the setup area (version_string_offset, heap_end_offset) count
   from here. */
#define VORIX_SETUP_CODE_START 0x200

/* The PE headers take the first page; the ".setup" section starts there. */
#define VORIX_PE_HEADERS_SIZE 0x1000
#define VORIX_PE_SECTION_ALIGNMENT 0x1000
#define VORIX_PE_FILE_ALIGNMENT 0x200

/* Room kept for the 16-bit setup code and data: the ".compat" section
   starts at this offset at the earliest (later if the setup code is larger),
   and the 32-bit entry one section (a page) after it. */
#define VORIX_SETUP_RESERVED_END 0x4000

/* The 16-bit setup code's code lies between the setup header and
   VORIX_SETUP_RESERVED_END; its read-only and initialised data share the
   ".compat" section's page, from here (behind the ".compat" entry list and
   the version text). */
#define VORIX_SETUP_DATA_START 0x4080

/* The 16-bit setup code's zero-initialised data follows its loaded bytes
   in the setup segment and ends here at the latest, so that at least 1 KiB
   of heap is left below the heap end of the image's header. */
#define VORIX_SETUP_ZERO_DATA_LIMIT 0x5a00

/* The setup code's heap and stack follow the setup sectors in memory. */
#define VORIX_SETUP_HEAP_SIZE 0xe00

/* The 64-bit entry lies this far after the 32-bit boot-protocol entry, and
   the 64-bit handover entry this far after the 32-bit handover entry. */
#define VORIX_ENTRY64_DISTANCE 0x200

/* The page-table area behind the zero-initialised data: a pool of 32 pages,
   whose first six the 32-bit entry fills with the identity map of the first
   4 GiB in 2 MiB pages (one top-level table, one table of 1 GiB entries and
   four tables of 2 MiB entries), then one spare page that the paging-level
   switch takes as its top-level table. The area is never cleared together
   with the zero-initialised data: the tables in it are in use while that
   data is cleared. */
#define VORIX_PAGE_TABLE_POOL_PAGES 32
#define VORIX_PAGE_TABLE_AREA_SIZE 0x21000
#define VORIX_ENTRY_TABLE_PAGES 6

/* Physical and virtual address that the kernel proper is linked for; also
   the image's preferred load address. */
#define VORIX_KERNEL_LINK_BASE 0x1000000
