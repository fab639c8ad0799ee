// The 16-bit setup code: what its parts share. It runs in real mode in one
// 64 KiB segment S (the image's first sectors as the loader put them), asks
// the BIOS what the kernel proper wants to know, builds a boot parameter
// page in its own zero-initialised data, checks the processor, enables A20
// and enters the 32-bit entry in protected mode.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "vorix/boot/boot-params.h"
#include "vorix/boot/rm-platform.h"

// ---- the processor ---------------------------------------------------------

inline constexpr int rm_feature_words = 22;
inline constexpr int rm_required_level = 64;

struct rm_cpu_info_t {
  char vendor[12];  // CPUID 0: EBX, EDX, ECX
  uint32_t level;
  uint32_t family;
  uint32_t model;
  uint32_t features[rm_feature_words];
  uint32_t loaded;  // rm_load_cpu_features ran
};

// ---- the video state -------------------------------------------------------

struct video_mode_entry {
  uint16_t id;
  uint16_t columns;  // pixels for graphics
  uint16_t rows;     // pixels for graphics
  uint16_t depth;    // bits per pixel; 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);

struct rm_video_state_t {
  uint8_t adapter_kind;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
  uint8_t graphics;
  uint8_t restore;
  uint8_t probed_normal;
  uint8_t probed_scan;
  uint16_t forced_columns;
  uint16_t forced_rows;
  uint16_t text_segment;
  uint16_t saved_columns, saved_rows, saved_x, saved_y;
  uint32_t saved_data;  // near offset of the saved cells, 0 = none
};

// ---- the zero-initialised data that the BIOS reads or writes ---------------

struct rm_zero_data_t {
  vorix::boot_parameter_page page;
  uint8_t vbe_mode_info[256];
  // The controller query asks for the 256-byte block; a BIOS that returns
  // the 512-byte VBE 2.0 block unasked writes over the scratch that follows
  // (all of it done with before the video code runs), not over the video
  // state or the console.
  uint8_t vbe_controller_info[256];
  vorix::e820_range e820_buffer;
  vorix::edd_drive_record edd_record;
  rm_cpu_info_t cpu;
  uint32_t required_missing[rm_feature_words];  // rm_missing_features
  rm_video_state_t video;
  uint32_t serial_base;  // rm_serial_base, 0 = no serial console
};
static_assert(offsetof(rm_zero_data_t, video) >= offsetof(rm_zero_data_t, vbe_controller_info) + 512);
static_assert(offsetof(rm_zero_data_t, page) == 0 && sizeof(vorix::boot_parameter_page) == 0x1000);

#if defined(VORIX_SETUP16)
extern rm_zero_data_t rm_zero_data;
inline rm_zero_data_t& rmz() { return rm_zero_data; }
extern vorix::kernel_setup_header rm_loaded_header;  // S:0x1f1
inline vorix::kernel_setup_header& rm_header() { return rm_loaded_header; }
#else
rm_zero_data_t& rmz();
vorix::kernel_setup_header& rm_header();
#endif

inline vorix::boot_parameter_page& rm_page() { return rmz().page; }

// The heap: near offsets in S.
extern uint32_t rm_heap_next;
extern uint32_t rm_heap_limit;
uint32_t rm_heap_start();  // where the heap begins (the end of the zero data)
// n bytes at an even offset, or 0 when fewer are free.
inline bool rm_heap_free(uint32_t n) { return rm_heap_limit >= rm_heap_next && rm_heap_limit - rm_heap_next >= n; }
uint32_t rm_heap_take(uint32_t n);

// ---- console and formatting ------------------------------------------------

void rm_put_char(int c);
void rm_put_string(const char* s);
int rm_format_to_buffer(char* buf, const char* format, va_list args);
int rm_format_string(char* buf, const char* format, ...);
int rm_print_formatted(const char* format, ...);
void rm_serial_port_init(int port, int baud);
void rm_console_from_cmdline();

int rm_key_pending();
int rm_key_read();
void rm_key_drain();
int rm_rtc_second();
int rm_key_read_timeout();

// ---- the command line -------------------------------------------------------

inline constexpr uint32_t rm_cmdline_reachable_limit = 0x100000;

int rm_cmdline_value(uint32_t cmdline, const char* option, char* buffer, int size);
int rm_cmdline_flag(uint32_t cmdline, const char* option);
// The page's command line; options are read only when it lies below 1 MiB.
inline uint32_t rm_cmdline() { return rm_page().hdr.cmdline_address_low; }
inline bool rm_cmdline_reachable() { return rm_cmdline() < rm_cmdline_reachable_limit; }
// A flag of the page's command line; present when the command line is out
// of reach.
bool rm_option_flag(const char* option);
// A value of the page's command line; -1 (absent) when out of reach.
int rm_option_value(const char* option, char* buffer, int size);

// ---- helpers ------------------------------------------------------------------

int rm_str_compare(const char* a, const char* b);
int rm_str_compare_n(const char* a, const char* b, size_t n);
size_t rm_str_length(const char* s);
size_t rm_str_length_max(const char* s, size_t max);
uint64_t rm_parse_u64(const char* s, char** end, unsigned base);
int rm_is_hex_digit(int c);
void rm_mem_copy(void* dst, const void* src, size_t n);
void rm_mem_set(void* dst, int c, size_t n);
void rm_copy_from_far(void* dst, uint32_t far_offset, size_t n);
void rm_copy_to_far(uint32_t far_offset, const void* src, size_t n);

// ---- BIOS calls --------------------------------------------------------------

void rm_bios_regs_reset(rm_register_block* r);

// ---- the processor check, A20 and protected mode -----------------------------

int rm_check_cpu_or_explain();
int rm_cpu_meets_requirements(int* level, int* required, uint32_t** missing);
void rm_load_cpu_features();
uint32_t rm_collect_missing_features();
int rm_a20_switch_on();
int rm_a20_active(int loops);
int rm_kbc_flush();
void rm_port_pause();
[[noreturn]] void rm_enter_protected_mode();
// setup-entry.S: loads the page address, patches the far jump, sets CR0.PE.
extern "C" [[noreturn]] void rm_switch_to_pm(uint32_t entry, uint32_t page_linear);
// Calls the loader's 16:16 routine (setup-entry.S).
extern "C" void rm_call_far(uint32_t seg_off);
// The descriptor tables (setup-entry.S loads them).
extern "C" void rm_load_descriptor_tables(uint32_t gdt_linear);

// ---- BIOS data and video -----------------------------------------------------

extern "C" [[noreturn]] void rm_setup_main();
void rm_read_memory_map();
void rm_probe_boot_disks();
void rm_video_main();
int rm_video_apply_mode(uint16_t id);
void rm_video_probe_adapters(int scan_only);
int rm_video_mode_listed(uint16_t id);
void rm_record_cursor();
void rm_record_text_screen();
