// The test kernel proper: checks its own relocated references, clears its
// zero-initialised data, reports what it received on COM1 in lines of the
// form "kp: key=value" and ends the emulator through the isa-debug-exit
// port with KP_EXIT_PASS or KP_EXIT_FAIL.
//
// It runs at its physical address. All code is position independent; the
// only absolute addresses are the relocated references of entry.S, which
// are compared, never followed.
#include <stddef.h>
#include <stdint.h>

#include "kp-layout.h"

#pragma GCC visibility push(hidden)

extern "C" {
extern const uint8_t _text[];
// The symbols mark addresses and have no objects behind them. Declared as arrays, their names give
// the address without a load, and their difference gives the size.
extern uint8_t __bss_start[], __bss_stop[];
extern const uint8_t kp_ref_table[], kp_ref_table_end[];
// These are read as values: kp_text_field supplies the relocated start address, and subtracting
// kp_link_text_field from it gives the reported virt_delta.
extern const uint64_t kp_anchor_field, kp_link_text_field, kp_text_field;
extern const uint8_t kp_target_text[], kp_target_rodata[], kp_target_data[];
uint64_t kp_text_ref32();
uint64_t kp_text_ref64();
uint64_t kp_text_inverse();

[[noreturn]] void kp_main(const uint8_t* boot_params, uintptr_t phys_text);

#ifdef KP_PER_CPU
// per-cpu.S: the per-CPU segment's copy in the loaded image (where its
// first byte runs), its self-check table and the code that refers to it.
extern const uint8_t kp_per_cpu_load[];
extern const uint8_t kp_per_cpu_table[], kp_per_cpu_table_end[];
extern const uint32_t kp_per_cpu_var_offset;
uint64_t kp_text_per_cpu_offset();
uint64_t kp_text_per_cpu_pcrel();
uint64_t kp_text_per_cpu_read_var();
uint64_t kp_text_per_cpu_read_pointer();
#endif

// The compiler may emit calls to these for copies and clears.
void* memset(void* dst, int c, size_t n);
void* memcpy(void* dst, const void* src, size_t n);
}

namespace {

// ---- port I/O, serial output and the exit device ----

inline void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void outl(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
inline uint32_t inl(uint16_t port) {
  uint32_t value;
  asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t com1_line_status = com1 + 5;
constexpr uint8_t transmit_empty = 0x20;

void put_char(char c) {
  // The wait is bounded, so a port that never reports an empty transmitter slows the output but
  // cannot hang the run. After the last poll the character is written anyway.
  for (int i = 0; i < 100000 && !(inb(com1_line_status) & transmit_empty); i++) asm volatile("pause");
  outb(com1, uint8_t(c));
}

void put(const char* s) {
  for (; *s; s++) {
    if (*s == '\n') put_char('\r');
    put_char(*s);
  }
}

void put_hex(uint64_t value) {
  // Sixteen digits and the "0x" need 18 places at most. The number is built from the end
  // backwards, lowest digit first, and printed from wherever n stops.
  char digits[19];
  int n = sizeof(digits);
  // Testing after the first digit makes zero print as 0x0 instead of a bare prefix.
  do {
    digits[--n] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value);
  digits[--n] = 'x';
  digits[--n] = '0';
  for (; n < int(sizeof(digits)); n++) put_char(digits[n]);
}

void put_dec(uint64_t value) {
  // Exactly enough for UINT64_MAX, which has 20 decimal digits.
  char digits[20];
  int n = sizeof(digits);
  do {
    digits[--n] = char('0' + value % 10);
    value /= 10;
  } while (value);
  for (; n < int(sizeof(digits)); n++) put_char(digits[n]);
}

// Printable ASCII as it is, everything else (and the backslash) as \xNN.
void put_escaped(const uint8_t* s, size_t max) {
  // The bound is tested before the byte is read, so a field without a terminating NUL is not read
  // past max. Escaping control characters keeps a value on one report line: a newline comes out as
  // \x0a.
  for (size_t i = 0; i < max && s[i]; i++) {
    const uint8_t c = s[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      put_char(char(c));
    } else {
      put("\\x");
      put_char("0123456789abcdef"[c >> 4]);
      put_char("0123456789abcdef"[c & 0xf]);
    }
  }
}

void key(const char* name) {
  put("kp: ");
  put(name);
  put_char('=');
}

void line_hex(const char* name, uint64_t value) {
  key(name);
  put_hex(value);
  put("\n");
}

void line_dec(const char* name, uint64_t value) {
  key(name);
  put_dec(value);
  put("\n");
}

void line_text(const char* name, const char* value) {
  key(name);
  put(value);
  put("\n");
}

// With the exit status formula in kp-layout.h, KP_EXIT_PASS becomes 0x10 * 2 + 1 = 33 and
// KP_EXIT_FAIL becomes 35.
[[noreturn]] void exit_emulator(uint8_t code) {
  outb(KP_EXIT_PORT, code);
  // If the write does not end the emulator, the processor halts here. The loop is needed because
  // an interrupt can wake it from hlt.
  for (;;) asm volatile("hlt");
}

// ---- little-endian reads at any alignment ----

template <typename T>
T read(const void* p) {
  // Copying bytes avoids dereferencing a misaligned or wrongly typed pointer.
  T value;
  memcpy(&value, p, sizeof(value));
  return value;
}

// ---- the self-check ----

struct relocation_check {
  uintptr_t phys_text;  // where the first byte runs, physically
  // Adding a byte's distance from phys_text to this gives its virtual address. With phys_text
  // 0x1000000 and virt_text 0xffffffff81000000, the byte at 0x1000400 maps to 0xffffffff81000400.
  uint64_t virt_text;   // the relocated address of the first byte
  int failures = 0;

  // The virtual address at which the byte at physical address p runs.
  uint64_t virt(const void* p) const { return virt_text + (uintptr_t(p) - phys_text); }

  // Records the mismatch and returns, so one run lists all bad references instead of stopping at
  // the first.
  void fail(const char* what, uint64_t index, uint64_t got, uint64_t want) {
    failures++;
    key("reloc_fail");
    put(what);
    put(" index=");
    put_dec(index);
    put(" got=");
    put_hex(got);
    put(" want=");
    put_hex(want);
    put("\n");
  }

  void expect(const char* what, uint64_t index, uint64_t got, uint64_t want) {
    if (got != want) fail(what, index, got, want);
  }
};

// One self-check table entry: four little-endian 32-bit words.
struct table_entry {
  int32_t field_word;
  int32_t target_word;
  uint32_t kind;
  int64_t addend;
  explicit table_entry(const uint8_t* p)
      : field_word(read<int32_t>(p)),
        target_word(read<int32_t>(p + 4)),
        kind(read<uint32_t>(p + 8)),
        addend(read<int32_t>(p + 12)) {}
};

int check_references(relocation_check& c, int counts[5]) {
  const uint8_t* entry = kp_ref_table;
  for (uint64_t index = 0; entry < kp_ref_table_end; entry += KP_REF_ENTRY_SIZE, index++) {
    const table_entry e(entry);
    const uint8_t* field = entry + e.field_word;
    const uint8_t* target = entry + e.target_word;
    const uint32_t kind = e.kind;
    const uint64_t want = c.virt(target) + uint64_t(e.addend);
    switch (kind) {
      case KP_REF_64:
        c.expect("64", index, read<uint64_t>(field), want);
        break;
      case KP_REF_32:
        // Sign-extended, the field is the whole address again.
        c.expect("32", index, uint64_t(int64_t(read<int32_t>(field))), want);
        break;
      case KP_REF_INVERSE:
        c.expect("inverse", index, read<uint32_t>(field), uint32_t(KP_ABSOLUTE_ANCHOR - want));
        break;
      case KP_REF_ABSOLUTE:
        c.expect("absolute", index, read<uint64_t>(field), KP_ABSOLUTE_ANCHOR);
        break;
      default:
        c.fail("kind", index, kind, 0);
        continue;
    }
    counts[kind]++;
  }

  // The instructions that carry fields give what the fields say.
  c.expect("text32", 0, kp_text_ref32(), c.virt(kp_target_rodata) + 0x10);
  c.expect("text64", 0, kp_text_ref64(), c.virt(kp_target_data));
  // Run at its physical address, the PC-relative anchor comes out shifted
  // by the distance between the physical and the virtual address.
  c.expect("text_inverse", 0, kp_text_inverse(), KP_ABSOLUTE_ANCHOR + (c.phys_text - c.virt_text));

  // A compiler-made reference: a pointer in initialised data.
  static const uint8_t* volatile compiled_ref = kp_target_rodata;
  c.expect("compiled64", 0, uint64_t(uintptr_t(compiled_ref)), c.virt(kp_target_rodata));
  return c.failures;
}

#ifdef KP_PER_CPU
// References to and from the per-CPU segment, linked at 0: offsets into it
// stay as they were linked, pointers out of it to the moving kernel move.
int check_per_cpu(relocation_check& c, int* checked) {
  const uint8_t* copy = kp_per_cpu_load;
  const int failures_before = c.failures;
  const uint8_t* entry = kp_per_cpu_table;
  for (uint64_t index = 0; entry < kp_per_cpu_table_end; entry += KP_REF_ENTRY_SIZE, index++) {
    const table_entry e(entry);
    // Moving fields and targets lie relative to the entry; per-CPU ones are
    // offsets into the segment's copy.
    const uint8_t* moving_field = entry + e.field_word;
    const uint8_t* per_cpu_field = copy + e.field_word;
    const uint64_t moving_target = c.virt(entry + e.target_word) + uint64_t(e.addend);
    const uint64_t per_cpu_target = uint64_t(int64_t(e.target_word) + e.addend);
    switch (e.kind) {
      case KP_PER_CPU_OFFSET_64:
        c.expect("per_cpu_offset64", index, read<uint64_t>(moving_field), per_cpu_target);
        break;
      case KP_PER_CPU_OFFSET_32:
        c.expect("per_cpu_offset32", index, uint64_t(int64_t(read<int32_t>(moving_field))), per_cpu_target);
        break;
      case KP_PER_CPU_INVERSE:
        c.expect("per_cpu_inverse", index, read<uint32_t>(moving_field),
                 uint32_t(per_cpu_target - c.virt(moving_field)));
        break;
      case KP_PER_CPU_POINTER_64:
        c.expect("per_cpu_pointer64", index, read<uint64_t>(per_cpu_field), moving_target);
        break;
      case KP_PER_CPU_POINTER_32:
        c.expect("per_cpu_pointer32", index, uint64_t(int64_t(read<int32_t>(per_cpu_field))), moving_target);
        break;
      case KP_PER_CPU_PCREL_OUT:
        c.expect("per_cpu_pcrel_out", index, read<uint32_t>(per_cpu_field),
                 uint32_t(moving_target - uint64_t(int64_t(e.field_word))));
        break;
      case KP_PER_CPU_LOCAL_64:
        c.expect("per_cpu_local64", index, read<uint64_t>(per_cpu_field), per_cpu_target);
        break;
      default:
        c.fail("per_cpu_kind", index, e.kind, 0);
        continue;
    }
    (*checked)++;
  }

  // The code: an absolute offset is the variable's offset; the PC-relative
  // address, run at the physical address, is the offset shifted by the
  // distance between the physical and the virtual address.
  const uint64_t offset = kp_per_cpu_var_offset;
  c.expect("per_cpu_text_offset", 0, kp_text_per_cpu_offset(), offset);
  c.expect("per_cpu_text_pcrel", 0, kp_text_per_cpu_pcrel(), offset + (c.phys_text - c.virt_text));
  // With GS at the segment's copy, as a kernel sets it for each processor,
  // the offsets reach the variable and the pointer stored beside it.
  const uint64_t base = uintptr_t(copy);
  asm volatile("wrmsr" : : "c"(KP_MSR_GS_BASE), "a"(uint32_t(base)), "d"(uint32_t(base >> 32)));
  c.expect("per_cpu_gs_var", 0, kp_text_per_cpu_read_var(), KP_PER_CPU_VALUE);
  c.expect("per_cpu_gs_pointer", 0, kp_text_per_cpu_read_pointer(), c.virt(kp_target_data));
  *checked += 4;
  return c.failures - failures_before;
}
#endif

// ---- the boot parameter page ----

namespace page {
constexpr size_t screen_info = 0x000;
constexpr size_t rsdp_address = 0x070;
constexpr size_t efi_info = 0x1c0;
constexpr size_t e820_count = 0x1e8;
constexpr size_t secure_boot_mode = 0x1ec;
constexpr size_t setup_data_head = 0x250;
constexpr size_t loader_id = 0x210;
constexpr size_t load_flags = 0x211;
constexpr size_t initrd_address_low = 0x218;
constexpr size_t initrd_size_low = 0x21c;
constexpr size_t cmdline_address_low = 0x228;
// The upper halves lie apart from the lower ones, and halves() joins each pair into a 64-bit
// value.
constexpr size_t initrd_address_high = 0x0c0;
constexpr size_t initrd_size_high = 0x0c4;
constexpr size_t cmdline_address_high = 0x0c8;
constexpr size_t e820_table = 0x2d0;
// Two 64-bit numbers and one 32-bit number without padding, so every second entry is not
// eight-byte aligned and has to go through read().
constexpr size_t e820_entry_size = 20;
constexpr size_t e820_max_entries = 128;
constexpr size_t cmdline_max = 0x10000;
}  // namespace page

uint32_t crc32_table[256];

void crc32_init() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Bit-reversed CRC-32, lowest bit first. For i = 128, seven shifts bring the bit down to 1 and
    // the eighth round leaves 0xedb88320.
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320 ^ (c >> 1) : c >> 1;
    crc32_table[i] = c;
  }
}

// Needs the table from crc32_init(). Empty input gives 0, since the two inversions cancel out.
uint32_t crc32(const uint8_t* data, uint64_t size) {
  uint32_t c = 0xffffffff;
  for (uint64_t i = 0; i < size; i++) c = crc32_table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffff;
}

uint64_t halves(const uint8_t* bp, size_t low, size_t high) {
  // The upper half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  // High 1 and low 0x2000 give 0x100002000.
  return uint64_t(read<uint32_t>(bp + high)) << 32 | read<uint32_t>(bp + low);
}

void report_command_line(const uint8_t* bp) {
  const uint64_t address = halves(bp, page::cmdline_address_low, page::cmdline_address_high);
  line_hex("cmdline_address", address);
  key("cmdline");
  // Address 0 means no command line; the key is still printed, with an empty value. Any other
  // address is used directly as a pointer, so that memory must be mapped at its physical address.
  if (address) put_escaped(reinterpret_cast<const uint8_t*>(uintptr_t(address)), page::cmdline_max);
  put("\n");
}

void report_e820(const uint8_t* bp) {
  const unsigned count = bp[page::e820_count];
  line_dec("e820_count", count);
  // The count is a single byte and can say up to 255. The line above reports it as found, while
  // the listing stops at the table's 128 entries.
  for (unsigned i = 0; i < count && i < page::e820_max_entries; i++) {
    const uint8_t* e = bp + page::e820_table + i * page::e820_entry_size;
    put("kp: e820_");
    put_dec(i);
    put_char('=');
    put_hex(read<uint64_t>(e));
    put_char(' ');
    put_hex(read<uint64_t>(e + 8));
    put_char(' ');
    put_dec(read<uint32_t>(e + 16));
    put("\n");
  }
}

void report_efi(const uint8_t* bp) {
  const uint8_t* efi = bp + page::efi_info;
  key("efi_loader_signature");
  put_escaped(efi, 4);
  put("\n");
  line_hex("efi_system_table", uint64_t(read<uint32_t>(efi + 0x18)) << 32 | read<uint32_t>(efi + 0x04));
  line_hex("efi_memory_map", uint64_t(read<uint32_t>(efi + 0x1c)) << 32 | read<uint32_t>(efi + 0x10));
  line_hex("efi_memory_map_size", read<uint32_t>(efi + 0x14));
  line_hex("efi_descriptor_size", read<uint32_t>(efi + 0x08));
  line_hex("efi_descriptor_version", read<uint32_t>(efi + 0x0c));
}

void report_initrd(const uint8_t* bp) {
  const uint64_t address = halves(bp, page::initrd_address_low, page::initrd_address_high);
  const uint64_t size = halves(bp, page::initrd_size_low, page::initrd_size_high);
  line_hex("initrd_address", address);
  line_hex("initrd_size", size);
  // The checksum line is left out when address or size is zero, so a reader of the log must not
  // expect it in every run.
  if (address && size) line_hex("initrd_crc32", crc32(reinterpret_cast<const uint8_t*>(uintptr_t(address)), size));
}

void report_screen(const uint8_t* bp) {
  const uint8_t* s = bp + page::screen_info;
  line_hex("screen_display_type", s[0x0f]);
  line_dec("screen_text_mode", s[0x06]);
  line_dec("screen_text_columns", s[0x07]);
  line_dec("screen_text_rows", s[0x0e]);
  line_dec("screen_cursor_x", s[0x00]);
  line_dec("screen_cursor_y", s[0x01]);
  const uint32_t capabilities = read<uint32_t>(s + 0x36);
  uint64_t base = read<uint32_t>(s + 0x18);
  // The upper half of the frame buffer address counts only when capability bit 1 is set; otherwise
  // that field is ignored.
  if (capabilities & 2) base |= uint64_t(read<uint32_t>(s + 0x3a)) << 32;
  line_hex("screen_fb_base", base);
  line_hex("screen_fb_size", read<uint32_t>(s + 0x1c));
  line_dec("screen_fb_width", read<uint16_t>(s + 0x12));
  line_dec("screen_fb_height", read<uint16_t>(s + 0x14));
  line_dec("screen_fb_depth", read<uint16_t>(s + 0x16));
  line_dec("screen_fb_line_length", read<uint16_t>(s + 0x24));
  key("screen_fb_colours");
  static const char names[4] = {'r', 'g', 'b', 'x'};
  // Each colour has a size byte followed by a position byte, from 0x26 to 0x2d. Eight red bits
  // starting at bit 16 print as r8@16.
  for (int i = 0; i < 4; i++) {
    if (i) put_char(' ');
    put_char(names[i]);
    put_dec(s[0x26 + 2 * i]);
    put_char('@');
    put_dec(s[0x27 + 2 * i]);
  }
  put("\n");
  line_hex("screen_fb_capabilities", capabilities);
}

// The BIOS disk facts of the 16-bit setup code: the EDD records (drive,
// version, geometry and the device path's first parameter bytes) and the
// MBR signatures.
void report_bios_disks(const uint8_t* bp) {
  line_dec("edd_count", bp[0x1e9]);
  line_dec("mbr_signature_count", bp[0x1ea]);
  for (int i = 0; i < bp[0x1e9] && i < 6; i++) {
    const uint8_t* r = bp + 0xd00 + 82 * i;
    put("kp: edd");
    put_dec(i);
    put("=drive:");
    put_hex(r[0]);
    put(" version:");
    put_hex(r[1]);
    put(" interfaces:");
    put_hex(read<uint16_t>(r + 2));
    put(" sectors:");
    put_hex(read<uint64_t>(r + 8 + 0x10));
    put("\n");
  }
  for (int i = 0; i < bp[0x1ea] && i < 16; i++) {
    put("kp: mbr_signature");
    put_dec(i);
    put("=");
    put_hex(read<uint32_t>(bp + 0x290 + 4 * i));
    put("\n");
  }
  line_hex("alt_memory_kib", read<uint32_t>(bp + 0x1e0));
  line_hex("video_mode_request", read<uint16_t>(bp + 0x1fa));
}

// ---- what the firmware left: configuration tables, setup data, PCI ----

struct guid_bytes {
  uint8_t b[16];
};
// 5568e427-68fc-4f3d-ac74-ca555231cc68 and 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b as in memory.
constexpr guid_bytes initrd_media_guid = {
    {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr guid_bytes random_seed_guid = {
    {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// b7799cb0-eca2-4943-9667-1fae07b747fa: the EFI stub's copy of the TPM event log.
constexpr guid_bytes tpm_log_guid = {
    {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr uint64_t system_table_signature = 0x5453595320494249;  // "IBI SYST"
// The seed bytes at the end of the random-seed table that the tests'
// earlier boot stages planted (the "RandomSeed" variable and a table).
constexpr uint32_t random_seed_tail = 48;
// At most this many of the table's seed bytes are shown in hex, so that a
// test can compare them with what the boot stages before it left (a
// seed file on disk, a table a boot loader installed).
constexpr uint32_t random_seed_shown_max = 512;

bool same_guid(const uint8_t* a, const guid_bytes& b) {
  for (int i = 0; i < 16; i++)
    if (a[i] != b.b[i]) return false;
  return true;
}

// The EFI stub's event-log table: its 9-byte header (log size, bytes of
// final events at the copy, format), then the log itself, printed in hex
// 64 bytes a line for the tests to parse.
void report_tpm_log(const uint8_t* table) {
  const uint32_t size = read<uint32_t>(table);
  key("tpm_log_table");
  put("size=");
  put_dec(size);
  put(" final=");
  put_dec(read<uint32_t>(table + 4));
  put(" format=");
  put_dec(table[8]);
  put("\n");
  constexpr uint32_t per_line = 64;
  for (uint32_t at = 0; at < size; at += per_line) {
    key("tpm_log_hex");
    for (uint32_t i = at; i < size && i < at + per_line; i++) {
      put_char("0123456789abcdef"[table[9 + i] >> 4]);
      put_char("0123456789abcdef"[table[9 + i] & 0xf]);
    }
    put("\n");
  }
}

// The firmware's configuration tables are still in memory after the exit
// from boot services: the initrd, random-seed and event-log tables the stub
// installed.
void report_config_tables(const uint8_t* bp) {
  const uint8_t* efi = bp + page::efi_info;
  const uint64_t st = uint64_t(read<uint32_t>(efi + 0x18)) << 32 | read<uint32_t>(efi + 0x04);
  if (!st || read<uint64_t>(reinterpret_cast<const void*>(uintptr_t(st))) != system_table_signature) return;
  const auto* table = reinterpret_cast<const uint8_t*>(uintptr_t(st));
  // 32-bit firmware ("EL32") lays its tables out with 4-byte pointers and
  // UINTNs: the entry count at 64, the entries' address at 68, entries of
  // a GUID and a 4-byte vendor table.
  const bool firmware_32 = read<uint32_t>(efi) == 0x32334c45;  // "EL32"
  const uint64_t count = firmware_32 ? read<uint32_t>(table + 64) : read<uint64_t>(table + 104);
  const auto* entries = reinterpret_cast<const uint8_t*>(
      uintptr_t(firmware_32 ? read<uint32_t>(table + 68) : read<uint64_t>(table + 112)));
  const size_t entry_size = firmware_32 ? 20 : 24;
  for (uint64_t i = 0; i < count && i < 256; i++) {
    const uint8_t* entry = entries + entry_size * i;
    const auto* vendor = reinterpret_cast<const uint8_t*>(
        uintptr_t(firmware_32 ? read<uint32_t>(entry + 16) : read<uint64_t>(entry + 16)));
    if (same_guid(entry, initrd_media_guid)) {
      key("initrd_table");
      put_hex(read<uint64_t>(vendor));
      put_char(' ');
      put_hex(read<uint64_t>(vendor + 8));
      put("\n");
    } else if (same_guid(entry, random_seed_guid)) {
      const uint32_t size = read<uint32_t>(vendor);
      line_dec("random_seed_size", size);
      if (size >= random_seed_tail)
        line_hex("random_seed_tail_crc32", crc32(vendor + 4 + size - random_seed_tail, random_seed_tail));
      key("random_seed_hex");
      for (uint32_t i = 0; i < size && i < random_seed_shown_max; i++) {
        put_char("0123456789abcdef"[vendor[4 + i] >> 4]);
        put_char("0123456789abcdef"[vendor[4 + i] & 0xf]);
      }
      put("\n");
    } else if (same_guid(entry, tpm_log_guid)) {
      report_tpm_log(vendor);
    }
  }
}

void report_setup_data(const uint8_t* bp) {
  uint64_t at = read<uint64_t>(bp + page::setup_data_head);
  for (int n = 0; at && n < 64; n++) {
    const auto* record = reinterpret_cast<const uint8_t*>(uintptr_t(at));
    const uint32_t type = read<uint32_t>(record + 8);
    const uint32_t length = read<uint32_t>(record + 12);
    key("setup_data");
    put_dec(type);
    put_char(' ');
    put_hex(length);
    put("\n");
    if (type == 3) {  // a PCI option ROM: vendor:device bus:device.function, its length and checksum
      const uint64_t rom_length = read<uint64_t>(record + 0x18);
      key("pci_rom");
      put_hex(read<uint16_t>(record + 0x10));
      put_char(':');
      put_hex(read<uint16_t>(record + 0x12));
      put_char(' ');
      put_dec(read<uint64_t>(record + 0x28));
      put_char(':');
      put_dec(read<uint64_t>(record + 0x30));
      put_char('.');
      put_dec(read<uint64_t>(record + 0x38));
      put(" length=");
      put_hex(rom_length);
      put(" crc32=");
      put_hex(crc32(record + 0x40, rom_length));
      put("\n");
    }
    at = read<uint64_t>(record);
  }
}

// PCI configuration space through the legacy ports 0xcf8/0xcfc.
uint32_t pci_read32(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  outl(0xcf8, 0x80000000u | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
  return inl(0xcfc);
}

// Every function on the first buses: location, ids, class, command
// register and the first base address register.
void report_pci() {
  for (unsigned bus = 0; bus < 4; bus++)
    for (unsigned device = 0; device < 32; device++)
      for (unsigned function = 0; function < 8; function++) {
        const uint32_t id = pci_read32(bus, device, function, 0);
        if ((id & 0xffff) == 0xffff) {
          if (function == 0) break;
          continue;
        }
        const uint32_t class_word = pci_read32(bus, device, function, 8);
        key("pci");
        put_dec(bus);
        put_char(':');
        put_dec(device);
        put_char('.');
        put_dec(function);
        put_char(' ');
        put_hex(id & 0xffff);
        put_char(':');
        put_hex(id >> 16);
        put(" class=");
        put_hex(class_word >> 16);
        put(" command=");
        put_hex(pci_read32(bus, device, function, 4) & 0xffff);
        put(" bar0=");
        put_hex(pci_read32(bus, device, function, 0x10));
        put("\n");
        const bool multi_function = (pci_read32(bus, device, 0, 0x0c) >> 16) & 0x80;
        if (function == 0 && !multi_function) break;
      }
}

// Counts the bytes of the zero-initialised data that the loader left
// non-zero (it does not clear them) and then clears them.
void clear_zero_initialised_data() {
  uint64_t dirty = 0;
  // Has to run before the memset below, which wipes out what is being counted.
  for (uint8_t* p = __bss_start; p < __bss_stop; p++) dirty += *p != 0;
  line_hex("bss_size", uint64_t(__bss_stop - __bss_start));
  line_dec("bss_dirty_bytes", dirty);
  memset(__bss_start, 0, size_t(__bss_stop - __bss_start));
}

}  // namespace

extern "C" void* memset(void* dst, int c, size_t n) {
  // The volatile access keeps the compiler from turning this loop into a call to memset, which
  // would recurse without end.
  auto* d = static_cast<volatile uint8_t*>(dst);
  for (size_t i = 0; i < n; i++) d[i] = uint8_t(c);
  return dst;
}

extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<volatile uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // Copies upwards one byte at a time, so a destination that overlaps the source from above would
  // be corrupted.
  for (size_t i = 0; i < n; i++) d[i] = s[i];
  return dst;
}

extern "C" [[noreturn]] void kp_main(const uint8_t* boot_params, uintptr_t phys_text) {
  // The time-stamp counter at entry, for measuring the boot up to here.
  uint32_t tsc_low, tsc_high;
  asm volatile("rdtsc" : "=a"(tsc_low), "=d"(tsc_high));
  put("\nkp: start\n");
  line_hex("tsc", uint64_t(tsc_high) << 32 | tsc_low);
  clear_zero_initialised_data();
  crc32_init();

  relocation_check c;
  c.phys_text = phys_text;
  c.virt_text = kp_text_field;
  line_hex("phys", phys_text);
  line_hex("virt", c.virt_text);
  line_hex("virt_delta", c.virt_text - kp_link_text_field);
  line_hex("boot_params", uintptr_t(boot_params));
  line_hex("loader_id", boot_params[page::loader_id]);
  // Whether the loader handed over with 5-level paging (CR4.LA57).
  uint64_t cr4;
  asm volatile("mov %%cr4, %0" : "=r"(cr4));
  line_dec("cr4_la57", (cr4 >> 12) & 1);

  int counts[5] = {};
  const int failures = check_references(c, counts);
  line_dec("reloc64_checked", counts[KP_REF_64]);
  line_dec("reloc32_checked", counts[KP_REF_32]);
  line_dec("inverse_checked", counts[KP_REF_INVERSE]);
  line_dec("absolute_checked", counts[KP_REF_ABSOLUTE]);
  line_text("relocations", failures ? "bad" : "ok");
#ifdef KP_PER_CPU
  int per_cpu_checked = 0;
  line_hex("per_cpu_load", uintptr_t(kp_per_cpu_load));
  const int per_cpu_failures = check_per_cpu(c, &per_cpu_checked);
  line_dec("per_cpu_checked", per_cpu_checked);
  line_text("per_cpu", per_cpu_failures ? "bad" : "ok");
#else
  const int per_cpu_failures = 0;
#endif

  report_command_line(boot_params);
  report_e820(boot_params);
  report_efi(boot_params);
  report_initrd(boot_params);
  report_screen(boot_params);
  report_bios_disks(boot_params);
  line_dec("secure_boot_mode", boot_params[page::secure_boot_mode]);
  line_hex("rsdp_address", read<uint64_t>(boot_params + page::rsdp_address));
  line_hex("load_flags", boot_params[page::load_flags]);
  report_config_tables(boot_params);
  report_setup_data(boot_params);
  report_pci();

  const bool pass = failures == 0 && per_cpu_failures == 0;
  line_text("result", pass ? "pass" : "fail");
  exit_emulator(pass ? KP_EXIT_PASS : KP_EXIT_FAIL);
}

#pragma GCC visibility pop
