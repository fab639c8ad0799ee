// A boot loader for the emulator tests of vorix's boot-protocol road,
// started by QEMU's -kernel as a Multiboot image on SeaBIOS. It takes vorix
// from its first Multiboot module, copies the image's 32-bit part to a
// 2 MiB aligned address (not the preferred one), poisons the memory behind
// it up to the end of the decompression footprint, fills a boot parameter
// page with a copy of the setup header, the command line (the module's
// string after its first word), the e820 table and, from a second module,
// the initial RAM disk, and enters the 32-bit or the 64-bit entry as the
// boot protocol says.
//
// Its own options come from the Multiboot command line (QEMU -append):
//   entry=32|64     which entry (32)
//   load=<hex>      where the 32-bit part goes (0x2200000)
//   levels=5        with entry=64: hand over in 5-level paging (the
//                   4-level tables below a top level of their own)
//   usable=<hex>:<hex>  one more usable e820 range (start:size) after the
//                   BIOS's, e.g. memory that is plugged in as a DIMM
//   rsdp=<hex>      the page's RSDP address (the loader's own idea of it)
//   pass-rsdp=1     find the RSDP in the BIOS area and append
//                   "acpi_rsdp=<its address>" to vorix's command line
// It reports on COM1 in "loader: " lines.
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr uint32_t multiboot_loader_magic = 0x2badb002;
constexpr uint32_t info_has_cmdline = 1u << 2;
constexpr uint32_t info_has_modules = 1u << 3;
constexpr uint32_t info_has_mmap = 1u << 6;
constexpr uint16_t com1 = 0x3f8;
constexpr uint8_t poison = 0xa5;
constexpr uint32_t default_load_address = 0x2200000;

struct [[gnu::packed]] multiboot_info {
  uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
  uint32_t syms[4];
  uint32_t mmap_length, mmap_addr;
};
struct [[gnu::packed]] multiboot_module {
  uint32_t start, end, string, reserved;
};
struct [[gnu::packed]] multiboot_mmap_entry {
  uint32_t size;
  uint64_t address, length;
  uint32_t type;
};

// Boot parameter page and setup header offsets.
constexpr size_t bp_rsdp = 0x070;
constexpr size_t bp_initrd_high = 0x0c0;
constexpr size_t bp_initrd_size_high = 0x0c4;
constexpr size_t bp_e820_count = 0x1e8;
constexpr size_t bp_header = 0x1f1;
constexpr size_t bp_cmdline_high = 0x0c8;
constexpr size_t bp_e820_table = 0x2d0;
constexpr size_t e820_max = 128;
constexpr size_t hdr_setup_sectors = 0x1f1;
constexpr size_t hdr_jump_length = 0x201;
constexpr size_t hdr_magic = 0x202;
constexpr size_t hdr_loader_id = 0x210;
constexpr size_t hdr_initrd = 0x218;
constexpr size_t hdr_initrd_size = 0x21c;
constexpr size_t hdr_cmdline = 0x228;
constexpr size_t hdr_footprint = 0x260;

alignas(4096) uint8_t boot_page[4096];
char cmdline[2048];
alignas(4096) uint64_t tables[7][512];

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void put_char(char c) {
  for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
  }
  outb(com1, uint8_t(c));
}
void put(const char* s) {
  for (; *s; s++) {
    if (*s == '\n') put_char('\r');
    put_char(*s);
  }
}
void put_hex(uint64_t v) {
  put("0x");
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned d = unsigned(v >> shift) & 15;
    if (!d && !started && shift) continue;
    started = true;
    put_char(char(d < 10 ? '0' + d : 'a' + d - 10));
  }
}
[[noreturn]] void fail(const char* why) {
  put("loader: error: ");
  put(why);
  put("\n");
  for (;;) asm volatile("cli; hlt");
}

uint32_t read32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void write32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

// The value of word "name=" in s, or null.
const char* option(const char* s, const char* name) {
  while (s && *s) {
    while (*s == ' ') s++;
    if (starts_with(s, name)) {
      size_t n = 0;
      while (name[n]) n++;
      return s + n;
    }
    while (*s && *s != ' ') s++;
  }
  return nullptr;
}

uint64_t parse_hex(const char* s, const char** end = nullptr) {
  if (s[0] == '0' && s[1] == 'x') s += 2;
  uint64_t v = 0;
  for (;; s++) {
    const char c = *s;
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) {
      if (end) *end = s;
      return v;
    }
    v = v * 16 + uint64_t(d);
  }
}

// The first "RSD PTR " on a 16-byte boundary of the BIOS area whose
// first 20 bytes sum to 0; 0 when there is none.
uint32_t find_rsdp() {
  for (uint32_t at = 0xe0000; at < 0x100000; at += 16) {
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(at));
    if (!starts_with(reinterpret_cast<const char*>(p), "RSD PTR ")) continue;
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++) sum = uint8_t(sum + p[i]);
    if (sum == 0) return at;
  }
  return 0;
}

}  // namespace

extern "C" {
void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<volatile uint8_t*>(d);
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(c);
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  auto* p = static_cast<volatile uint8_t*>(d);
  const auto* q = static_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n; i++) p[i] = q[i];
  return d;
}
[[noreturn]] void enter_entry_32(uint32_t entry, uint8_t* page);
[[noreturn]] void enter_entry_64(uint32_t entry, uint8_t* page, uint64_t* top, uint32_t cr4_bits);

[[noreturn]] void loader_main(uint32_t magic, const multiboot_info* info) {
  put("loader: start\n");
  if (magic != multiboot_loader_magic) fail("not started by a Multiboot loader");
  const char* own = (info->flags & info_has_cmdline) ? reinterpret_cast<const char*>(info->cmdline) : "";
  const char* entry_opt = option(own, "entry=");
  const bool entry64 = entry_opt && entry_opt[0] == '6';
  const char* levels_opt = option(own, "levels=");
  const bool five_level = levels_opt && levels_opt[0] == '5';
  const char* load_opt = option(own, "load=");
  const uint32_t load = load_opt ? uint32_t(parse_hex(load_opt)) : default_load_address;

  if (!(info->flags & info_has_modules) || info->mods_count < 1) fail("no module (vorix) given");
  const auto* mod = reinterpret_cast<const multiboot_module*>(info->mods_addr);
  const auto* image = reinterpret_cast<const uint8_t*>(mod->start);
  const uint32_t image_size = mod->end - mod->start;
  if (image_size < 0x1000 || read32(image + hdr_magic) != 0x53726448) fail("the module is no boot-protocol image");

  uint32_t setup_sectors = image[hdr_setup_sectors];
  if (!setup_sectors) setup_sectors = 4;
  const uint32_t pm_offset = (setup_sectors + 1) * 512;
  const uint32_t pm_size = image_size - pm_offset;
  const uint32_t footprint = read32(image + hdr_footprint);
  if (load < mod->end && load + footprint > mod->start) fail("the load address overlaps the module");

  // The 32-bit part, then poison up to the end of the footprint.
  memcpy(reinterpret_cast<void*>(load), image + pm_offset, pm_size);
  memset(reinterpret_cast<void*>(load + pm_size), poison, footprint - pm_size);

  // The page: zero, the setup header copied in, the loader's fields.
  memset(boot_page, 0, sizeof(boot_page));
  const size_t header_end = 0x202 + image[hdr_jump_length];
  memcpy(boot_page + bp_header, image + bp_header, header_end - bp_header);
  boot_page[hdr_loader_id] = 0xff;
  const char* mod_string = reinterpret_cast<const char*>(mod->string);
  while (*mod_string && *mod_string != ' ') mod_string++;
  while (*mod_string == ' ') mod_string++;
  size_t n = 0;
  for (; mod_string[n] && n < sizeof(cmdline) - 1; n++) cmdline[n] = mod_string[n];
  cmdline[n] = 0;
  if (option(own, "pass-rsdp=")) {
    const uint32_t rsdp = find_rsdp();
    if (!rsdp) fail("no RSDP in the BIOS area");
    const char* word = " acpi_rsdp=0x";
    for (size_t i = 0; word[i] && n < sizeof(cmdline) - 1; i++) cmdline[n++] = word[i];
    for (int shift = 28; shift >= 0 && n < sizeof(cmdline) - 1; shift -= 4)
      cmdline[n++] = "0123456789abcdef"[(rsdp >> shift) & 15];
    cmdline[n] = 0;
  }
  write32(boot_page + hdr_cmdline, uint32_t(uintptr_t(cmdline)));
  if (const char* rsdp_opt = option(own, "rsdp=")) {
    const uint64_t rsdp = parse_hex(rsdp_opt);
    write32(boot_page + bp_rsdp, uint32_t(rsdp));
    write32(boot_page + bp_rsdp + 4, uint32_t(rsdp >> 32));
  }
  // A second module is the initial RAM disk, where QEMU put it.
  if (info->mods_count >= 2) {
    const auto* initrd = mod + 1;
    write32(boot_page + hdr_initrd, initrd->start);
    write32(boot_page + hdr_initrd_size, initrd->end - initrd->start);
    write32(boot_page + bp_initrd_high, 0);
    write32(boot_page + bp_initrd_size_high, 0);
    put("loader: initrd at ");
    put_hex(initrd->start);
    put(", size ");
    put_hex(initrd->end - initrd->start);
    put("\n");
  }
  write32(boot_page + bp_cmdline_high, 0);

  size_t count = 0;
  if (info->flags & info_has_mmap) {
    for (uint32_t p = info->mmap_addr; p < info->mmap_addr + info->mmap_length && count < e820_max;) {
      const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(p);
      uint8_t* slot = boot_page + bp_e820_table + 20 * count++;
      memcpy(slot, &e->address, 8);
      memcpy(slot + 8, &e->length, 8);
      memcpy(slot + 16, &e->type, 4);
      p += e->size + 4;
    }
  }
  if (const char* usable = option(own, "usable=")) {
    const char* colon = usable;
    const uint64_t start = parse_hex(usable, &colon);
    if (*colon != ':') fail("usable= wants <start>:<size>");
    const uint64_t length = parse_hex(colon + 1);
    const uint32_t type = 1;
    uint8_t* slot = boot_page + bp_e820_table + 20 * count++;
    memcpy(slot, &start, 8);
    memcpy(slot + 8, &length, 8);
    memcpy(slot + 16, &type, 4);
  }
  boot_page[bp_e820_count] = uint8_t(count);

  put("loader: vorix at ");
  put_hex(load);
  put(", footprint ");
  put_hex(footprint);
  put(", cmdline \"");
  put(cmdline);
  put("\"\n");

  if (!entry64) {
    put("loader: entering the 32-bit entry\n");
    enter_entry_32(load, boot_page);
  }
  // [0, 4 GiB) in 2 MiB pages.
  memset(tables, 0, sizeof(tables));
  tables[0][0] = uint64_t(uintptr_t(tables[1])) | 3;
  for (int i = 0; i < 4; i++) {
    tables[1][i] = uint64_t(uintptr_t(tables[2 + i])) | 3;
    for (int j = 0; j < 512; j++) tables[2 + i][j] = (uint64_t(i) * 512 + j) * 0x200000 | 0x83;
  }
  if (five_level) {
    tables[6][0] = uint64_t(uintptr_t(tables[0])) | 3;
    put("loader: entering the 64-bit entry in 5-level paging\n");
    enter_entry_64(load + 0x200, boot_page, tables[6], 1u << 12);  // CR4.LA57
  }
  put("loader: entering the 64-bit entry\n");
  enter_entry_64(load + 0x200, boot_page, tables[0], 0);
}
}
