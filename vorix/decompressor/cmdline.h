// Command-line access and option helpers.
//
// The legacy road never copies the command line: it scans it in place
// through the boot parameter page for option=value words and bare flags,
// where white space is any byte at or below 0x20. The EFI stub and the
// placement code instead cut a writable copy into words with
// split_next_param, which understands double quotes; there white space is
// what char_class_table marks with char_class_space.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// The ISO 8859-1 class of every 8-bit character.
inline constexpr uint8_t char_class_upper = 0x01;
inline constexpr uint8_t char_class_lower = 0x02;
inline constexpr uint8_t char_class_digit = 0x04;
inline constexpr uint8_t char_class_control = 0x08;
inline constexpr uint8_t char_class_punctuation = 0x10;
inline constexpr uint8_t char_class_space = 0x20;
inline constexpr uint8_t char_class_hex_letter = 0x40;
inline constexpr uint8_t char_class_hard_space = 0x80;
extern const uint8_t char_class_table[256];

inline bool is_space_class(char c) {
  return (char_class_table[static_cast<unsigned char>(c)] & char_class_space) != 0;
}

// Set to 1 by the EFI stub's option parser for "efi=nosoftreserve".
extern uint8_t no_soft_reserve_option;

// ---- the boot command line (legacy road) ----------------------------------

// The physical address of the current page's command line; 0 = none.
uint64_t command_line_address();

// cmdline_scan_value / cmdline_scan_flag over the current page's command line.
int find_cmdline_value(const char* option, char* buffer, int buffer_size);
int find_cmdline_flag(const char* option);

// The value of the LAST option=value word of the command line at cmdline:
// its length, with at most buffer_size - 1 of its bytes and a NUL stored in
// buffer; -1 when cmdline is 0 (buffer untouched) or there is no such word.
// The buffer is NUL-terminated whenever cmdline is not 0 and buffer_size > 0.
// The scan ends at the NUL and never reads past the 64 KiB window from
// cmdline rounded down to 16 bytes.
int cmdline_scan_value(uint64_t cmdline, const char* option, char* buffer, int buffer_size);

// The 1-based position of the first character of the FIRST word that is
// exactly option; 0 when there is none (an empty option never matches);
// -1 when cmdline is 0. Callers compare positions so that the later of two
// conflicting flags wins. Same bounds as cmdline_scan_value.
int cmdline_scan_flag(uint64_t cmdline, const char* option);

// ---- word splitting and option helpers ------------------------------------

// Cuts the next word out of args in place. *param = the word; *value = the
// text after its first '=' (not counting one at the word's first
// character), without surrounding double quotes, or null when there is no
// '='. Double quotes protect white space. Returns the rest of args after
// the word and the white space that follows it.
char* split_next_param(char* args, char** param, char** value);

// The first character of s that is not white space.
char* skip_whitespace(char* s);

// A number as parse_unsigned reads it with base 0, optionally followed by
// one of the suffixes K, M, G, T, P, E (either case) for 2^10 ... 2^60,
// which is consumed. No overflow check. *end (when end is not null) = the
// first character not used; s itself when there is no digit.
uint64_t parse_size(const char* s, char** end);

// Whether some element of the comma-separated list equals item.
bool option_list_contains(const char* list, const char* item);

// Whether soft-reserved memory is kept apart; always on the legacy road.
bool soft_reserve_honoured();

}  // namespace vorix
