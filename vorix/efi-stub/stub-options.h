// The kernel command-line options that the EFI stub reads for itself. The
// kernel proper reads the whole command line again later, so the stub
// never changes it: the parser works on a private copy.
//
// Options and what they set:
//   nokaslr, noinitrd, no5lvl   their flag (with any value or none)
//   quiet                       stub_log_level 4 (errors only)
//   mem_encrypt=on|off          mem_encrypt_setting 1 / -1 ("on" wins)
//   efi=<list>                  nochunk and nosoftreserve: their flag, set
//                               or cleared by every "efi" option;
//                               disable_early_pci_dma / no_...: that flag
//                               on / off; debug: stub_log_level 10
//   video=efifb:<list>          efifb_request (parse_efifb_options)
// A lone "--" ends the options the stub looks at. Later options win.
// stub_log_level itself belongs to the console (console.h), and
// no_soft_reserve_option to the boot library (cmdline.h).
#pragma once

#include <stdint.h>

#include "efi/efi.h"

namespace vorix {

extern bool nokaslr_option;
extern bool noinitrd_option;
extern bool no5lvl_option;
// 0 not given, 1 "mem_encrypt=on", -1 "mem_encrypt=off".
extern int32_t mem_encrypt_setting;
// "efi=nochunk": files are read in one piece.
extern bool efi_nochunk_option;
extern bool disable_early_pci_dma;

// The graphics mode that "video=efifb:" asks for.
inline constexpr uint32_t efifb_request_none = 0;
inline constexpr uint32_t efifb_request_mode = 1;        // mode_or_width: a mode number
inline constexpr uint32_t efifb_request_resolution = 2;  // mode_or_width by height, pixel_format, depth
inline constexpr uint32_t efifb_request_auto = 3;
inline constexpr uint32_t efifb_request_list = 4;

inline constexpr int32_t efifb_format_any = -1;
inline constexpr int32_t efifb_format_rgb8 = 0;  // red, green, blue: 8 bits each
inline constexpr int32_t efifb_format_bgr8 = 1;  // blue, green, red: 8 bits each

struct efifb_request_record {
  uint32_t request_kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t pixel_format;
  uint8_t depth;  // bits per pixel; 0 = any
};
extern efifb_request_record efifb_request;

// Sets the option state from the command line's words, in order; words
// beyond the first cmdline_limit_bytes bytes (and a word cut by that limit)
// are not seen. A null command line is success with nothing set. The only
// failure is the copy's pool allocation, whose status comes back.
EFI_STATUS parse_stub_options(const char* command_line);

// Reads the comma-separated list after "efifb:" into efifb_request: each
// valid element replaces the whole request (the last one wins), invalid
// ones are skipped. Elements: "mode=<n>" (n as parse_unsigned reads it in
// base 0), "<w>x<h>" optionally followed by "-rgb", "-bgr" or "-<depth>",
// "auto" and "list".
void parse_efifb_options(const char* text);

// Whether text starts with prefix.
bool begins_with(const char* text, const char* prefix);

}  // namespace vorix
