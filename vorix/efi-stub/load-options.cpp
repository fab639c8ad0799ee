// The kernel command line from the load options.
#include "vorix/efi-stub/load-options.h"

#include <stddef.h>

#include "vorix/decompressor/cmdline.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/tpm-measure.h"

namespace vorix {

bool load_option_bug_reported;
bool load_option_workaround_reported;

namespace {

// The load options need not be aligned (OptionalData follows device-path
// nodes of any length): every field is read byte by byte, little-endian.
inline uint32_t read_u16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t read_u32(const uint8_t* p) { return read_u16(p) | read_u16(p + 2) << 16; }

inline bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }
inline bool is_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdfff; }

constexpr int32_t end_of_text = -1;
constexpr uint32_t replacement_character = 0xfffd;

// The characters of the load-option text. The text ends at a 0 unit, a line
// feed, the last whole unit of the buffer (an odd last byte is ignored) or
// a high surrogate that is the buffer's last unit. Nothing past the
// buffer's last unit is read.
struct load_option_text {
  const uint8_t* bytes;
  size_t units;
  size_t at = 0;

  int32_t next() {
    if (at >= units) return end_of_text;
    const uint32_t u = read_u16(bytes + 2 * at);
    if (u == 0 || u == '\n') return end_of_text;
    if (is_high_surrogate(u)) {
      if (at + 1 >= units) return end_of_text;
      const uint32_t low = read_u16(bytes + 2 * (at + 1));
      if (is_low_surrogate(low)) {
        at += 2;
        return int32_t(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
      }
    }
    at++;
    return int32_t(is_surrogate(u) ? replacement_character : u);
  }
};

inline size_t utf8_bytes(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The UTF-8 length of the command line: the whole text, or, when that
// exceeds the limit, the text before its last white space outside double
// quotes (0 when there is none), with an error message.
size_t command_line_length(const uint8_t* options, size_t units) {
  load_option_text text{options, units};
  bool quoted = false;
  size_t count = 0;
  size_t cut = 0;
  for (int32_t c; (c = text.next()) != end_of_text;) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c < 0x80 && !quoted && is_space_class(char(c))) {
      cut = count;
    }
    count += utf8_bytes(uint32_t(c));
    if (count > size_t(cmdline_limit_bytes)) {
      stub_log(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", int(cut));
      return cut;
    }
  }
  return count;
}

// Writes the first length bytes' worth of characters of the text as UTF-8
// and a NUL. length comes from command_line_length, so it ends at a
// character boundary. The same walk as the count, rather than the
// formatter's "%.*ls": that one looks at the unit after the counted text
// (past the firmware's buffer when the options hold no NUL) and leaves out
// an unpaired high surrogate that ends the counted text, so the command
// line would come out shorter than its size says.
void write_command_line(const uint8_t* options, size_t units, size_t length, char* out) {
  load_option_text text{options, units};
  size_t written = 0;
  for (int32_t value; (value = text.next()) != end_of_text;) {
    const uint32_t c = uint32_t(value);
    const size_t n = utf8_bytes(c);
    if (written + n > length) break;
    if (n == 1) {
      out[written] = char(c);
    } else {
      // The lead byte: n 1-bits, a 0-bit, then the value's top bits.
      out[written] = char((0xff << (8 - n) & 0xff) | c >> (6 * (n - 1)));
      for (size_t i = 1; i < n; i++) out[written + i] = char(0x80 | ((c >> (6 * (n - 1 - i))) & 0x3f));
    }
    written += n;
  }
  out[written] = '\0';
}

// The end of the entire device path: type 0x7f (its top bit ignored),
// subtype 0xff.
inline bool is_end_of_path(uint8_t type, uint8_t subtype) { return (type & 0x7f) == 0x7f && subtype == 0xff; }

}  // namespace

void strip_load_option_header(const void** options, uint32_t* size) {
  const auto* p = static_cast<const uint8_t*>(*options);
  const size_t n = *size;
  // Attributes (u32), FilePathListLength (u16), then the Description.
  if (!p || n < 6) return;
  if (read_u32(p) & ~load_option_accepted_attributes) return;
  const size_t path_length = read_u16(p + 4);

  size_t at = 6;
  for (;;) {
    if (n - at < 2) return;  // the Description runs to the end
    const uint32_t unit = read_u16(p + at);
    at += 2;
    if (unit == 0) break;
  }

  // FilePathList: device paths of FilePathListLength bytes in all, each
  // ending in an end-of-entire-path node. Every node must lie inside the
  // list and the list must end with such a node.
  if (path_length > n - at) return;
  const size_t path_end = at + path_length;
  bool path_ended = false;
  while (at < path_end) {
    if (path_end - at < 4) return;
    const size_t node_length = read_u16(p + at + 2);
    if (node_length < 4 || node_length > path_end - at) return;
    path_ended = is_end_of_path(p[at], p[at + 1]);
    at += node_length;
  }
  if (!path_ended) return;

  if (!load_option_bug_reported) {
    load_option_bug_reported = true;
    stub_log(LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!load_option_workaround_reported) {
    load_option_workaround_reported = true;
    stub_log(LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *options = at == n ? nullptr : p + at;
  *size = uint32_t(n - at);
}

char* build_cmdline_from_load_options(const void* loaded_image, int* size) {
  const void* options = nullptr;
  uint32_t options_size = 0;
  efi_loaded_image_load_options(loaded_image, &options, &options_size);
  // A size without a buffer has nothing to read: no load options.
  if (!options) options_size = 0;

  // The raw options as they came, header and all; a failure changes nothing.
  if (options_size != 0)
    (void)tpm_log_tagged_buffer(uint64_t(uintptr_t(options)), options_size, tagged_event_load_options);

  strip_load_option_header(&options, &options_size);

  const auto* bytes = static_cast<const uint8_t*>(options);
  const size_t units = options ? options_size / 2 : 0;
  const size_t length = command_line_length(bytes, units);

  void* buffer = nullptr;
  if (efi_allocate_pool(EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS) return nullptr;
  char* command_line = static_cast<char*>(buffer);
  write_command_line(bytes, units, length, command_line);
  *size = int(length + 1);
  return command_line;
}

}  // namespace vorix
