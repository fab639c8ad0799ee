// The setup code's command-line readers: the same state machines as the
// decompressor's scanners, reading through FS = cmdline >> 4 at offsets
// from cmdline AND 0xf up to 0xffff, so never past the 64 KiB segment (the
// same window the decompressor keeps to) nor past the command line's NUL.
#include "vorix/boot/rm-setup.h"

namespace {

inline bool is_cmdline_space(uint8_t c) { return c <= ' '; }
constexpr uint32_t segment_last_offset = 0xffff;

}  // namespace

int rm_cmdline_value(uint32_t cmdline, const char* option, char* buffer, int size) {
  if (cmdline == 0) return -1;
  enum { word_start, comparing, skipping, copying } state = word_start;
  const uint16_t saved_fs = rm_get_fs();
  rm_set_fs(uint16_t(cmdline >> 4));
  const char* wanted = option;
  int length = -1;
  int out = 0;
  for (uint32_t at = cmdline & 0xf; at <= segment_last_offset; at++) {
    const uint8_t c = rm_fs_read8(at);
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
        } else if (c == static_cast<uint8_t>(*wanted)) {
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
        } else if (++length < size) {
          buffer[out++] = char(c);
        }
        break;
    }
  }
  rm_set_fs(saved_fs);
  if (size > 0) buffer[out] = '\0';
  return length;
}

int rm_cmdline_flag(uint32_t cmdline, const char* option) {
  if (cmdline == 0) return -1;
  enum { word_start, comparing, skipping } state = word_start;
  const uint16_t saved_fs = rm_get_fs();
  rm_set_fs(uint16_t(cmdline >> 4));
  const char* wanted = option;
  int word_position = 0;
  int position = 0;
  int result = 0;
  for (uint32_t at = cmdline & 0xf; at <= segment_last_offset && result == 0; at++) {
    const uint8_t c = rm_fs_read8(at);
    position++;
    if (state == word_start) {
      if (c == 0) break;
      if (is_cmdline_space(c)) continue;
      state = comparing;
      wanted = option;
      word_position = position;
    }
    if (state == comparing) {
      if (*wanted == '\0') {
        if (c == 0 || is_cmdline_space(c)) {
          result = word_position;
          break;
        }
        state = skipping;
      } else if (c == 0) {
        break;
      } else if (is_cmdline_space(c)) {
        state = word_start;  // a word shorter than the option ends here
      } else if (c != static_cast<uint8_t>(*wanted++)) {
        state = skipping;
      }
      continue;
    }
    // skipping
    if (c == 0) break;
    if (is_cmdline_space(c)) state = word_start;
  }
  rm_set_fs(saved_fs);
  return result;
}

bool rm_option_flag(const char* option) {
  if (!rm_cmdline_reachable()) return true;
  return rm_cmdline_flag(rm_cmdline(), option) > 0;
}

int rm_option_value(const char* option, char* buffer, int size) {
  if (!rm_cmdline_reachable()) {
    if (size > 0) buffer[0] = '\0';
    return -1;
  }
  return rm_cmdline_value(rm_cmdline(), option, buffer, size);
}
