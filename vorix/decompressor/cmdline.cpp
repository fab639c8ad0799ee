// Command-line access and option helpers.
#include "vorix/decompressor/cmdline.h"

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/string.h"

namespace vorix {

// clang-format off
const uint8_t char_class_table[256] = {
  // 0x00-0x0f: control; 0x09-0x0d also white space
  0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,
  // 0x10-0x1f: control
  0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
  // 0x20: white space and hard space; 0x21-0x2f: punctuation
  0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
  // 0x30-0x39: digits; 0x3a-0x3f: punctuation
  0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
  // 0x40: punctuation; 0x41-0x46: upper-case hexadecimal letters; 0x47-0x4f: upper case
  0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
  // 0x50-0x5a: upper case; 0x5b-0x5f: punctuation
  0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,
  // 0x60: punctuation; 0x61-0x66: lower-case hexadecimal letters; 0x67-0x6f: lower case
  0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
  // 0x70-0x7a: lower case; 0x7b-0x7e: punctuation; 0x7f: control
  0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,
  // 0x80-0x9f: no class
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  // 0xa0: white space and hard space; 0xa1-0xaf: punctuation
  0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
  // 0xb0-0xbf: punctuation
  0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
  // 0xc0-0xcf: upper case
  0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
  // 0xd0-0xd6: upper case; 0xd7: punctuation; 0xd8-0xde: upper case; 0xdf: lower case
  0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,
  // 0xe0-0xef: lower case
  0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
  // 0xf0-0xf6: lower case; 0xf7: punctuation; 0xf8-0xff: lower case
  0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
};
// clang-format on

uint8_t no_soft_reserve_option;

namespace {

// The boot command line's white space: any byte at or below 0x20.
inline bool is_cmdline_space(unsigned char c) { return c <= ' '; }

// The scanners read from cmdline up to its NUL, but never at or past this
// address: the end of the 64 KiB window that starts at cmdline rounded
// down to 16 bytes.
inline uint64_t scan_window_end(uint64_t cmdline) {
  const uint64_t end = (cmdline & ~uint64_t(0xf)) + 0x10000;
  return end < cmdline ? UINT64_MAX : end;  // a window at the top of memory
}

}  // namespace

uint64_t command_line_address() {
  const boot_parameter_page* page = current_boot_parameter_page;
  if (!page) return 0;  // no page, no command line
  return uint64_t(page->cmdline_address_high) << 32 | page->hdr.cmdline_address_low;
}

int find_cmdline_value(const char* option, char* buffer, int buffer_size) {
  return cmdline_scan_value(command_line_address(), option, buffer, buffer_size);
}

int find_cmdline_flag(const char* option) { return cmdline_scan_flag(command_line_address(), option); }

int cmdline_scan_value(uint64_t cmdline, const char* option, char* buffer, int buffer_size) {
  if (cmdline == 0) return -1;
  enum { word_start, comparing, skipping, copying } state = word_start;
  const uint64_t window_end = scan_window_end(cmdline);
  const char* wanted = option;
  int length = -1;
  int out = 0;
  for (uint64_t at = cmdline; at < window_end; at++) {
    const unsigned char c = *reinterpret_cast<const unsigned char*>(at);
    if (c == 0) break;
    switch (state) {
      case word_start:
        if (is_cmdline_space(c)) break;
        state = comparing;
        wanted = option;
        [[fallthrough]];
      case comparing:
        if (c == '=' && *wanted == '\0') {
          state = copying;
          length = 0;
          out = 0;
        } else if (is_cmdline_space(c)) {
          state = word_start;
        } else if (c == static_cast<unsigned char>(*wanted)) {
          wanted++;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (is_cmdline_space(c)) state = word_start;
        break;
      case copying:
        if (is_cmdline_space(c)) {
          state = word_start;
        } else if (++length < buffer_size) {
          buffer[out++] = static_cast<char>(c);
        }
        break;
    }
  }
  if (buffer_size > 0) buffer[out] = '\0';
  return length;
}

int cmdline_scan_flag(uint64_t cmdline, const char* option) {
  if (cmdline == 0) return -1;
  enum { word_start, comparing, skipping } state = word_start;
  const uint64_t window_end = scan_window_end(cmdline);
  const char* wanted = option;
  int word_position = 0;
  int position = 0;
  for (uint64_t at = cmdline; at < window_end; at++) {
    const unsigned char c = *reinterpret_cast<const unsigned char*>(at);
    position++;
    switch (state) {
      case word_start:
        if (c == 0) return 0;
        if (is_cmdline_space(c)) break;
        state = comparing;
        wanted = option;
        word_position = position;
        [[fallthrough]];
      case comparing:
        if (*wanted == '\0') {
          if (c == 0 || is_cmdline_space(c)) return word_position;
          state = skipping;
        } else if (c == 0) {
          return 0;
        } else if (is_cmdline_space(c)) {
          state = word_start;  // a word shorter than the option ends here
        } else if (c != static_cast<unsigned char>(*wanted++)) {
          state = skipping;
        }
        break;
      case skipping:
        if (c == 0) return 0;
        if (is_cmdline_space(c)) state = word_start;
        break;
    }
  }
  return 0;
}

char* split_next_param(char* args, char** param, char** value) {
  bool quoted = false;
  if (*args == '"') {
    args++;
    quoted = true;
  }
  bool in_quote = quoted;
  size_t equals = 0;  // 0: none (a '=' at the word's first character does not count)
  size_t i = 0;
  for (; args[i]; i++) {
    if (is_space_class(args[i]) && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }

  *param = args;
  if (equals == 0) {
    *value = nullptr;
  } else {
    args[equals] = '\0';
    *value = args + equals + 1;
    if (**value == '"') {
      (*value)++;
      if (args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';

  if (args[i] == '\0') return args + i;
  args[i] = '\0';
  return skip_whitespace(args + i + 1);
}

char* skip_whitespace(char* s) {
  while (is_space_class(*s)) s++;
  return s;
}

uint64_t parse_size(const char* s, char** end) {
  char* after = nullptr;
  uint64_t value = parse_unsigned(s, &after, 0);
  if (after != s) {
    unsigned shift = 0;
    switch (*after | 0x20) {
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      case 't': shift = 40; break;
      case 'p': shift = 50; break;
      case 'e': shift = 60; break;
    }
    if (shift) {
      value <<= shift;
      after++;
    }
  }
  if (end) *end = after;
  return value;
}

bool option_list_contains(const char* list, const char* item) {
  const size_t length = strlen(item);
  while (*list) {
    if (strncmp(list, item, length) == 0 && (list[length] == '\0' || list[length] == ',')) return true;
    list = strchr(list, ',');
    if (!list) break;
    list++;
  }
  return false;
}

bool soft_reserve_honoured() { return no_soft_reserve_option == 0; }

}  // namespace vorix
