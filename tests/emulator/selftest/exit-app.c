/*
 * Harness self-check fixture: a tiny UEFI application that proves the
 * emulator harness can boot an image, hand it a command line and observe
 * how it ends.
 *
 * It prints
 *     selftest: options=<LoadOptions, non-ASCII as \uXXXX, controls as '.'>
 *     selftest: exit=0xNN
 * to ConOut and then writes the exit code to the isa-debug-exit port 0xf4,
 * which makes QEMU terminate with status (code << 1) | 1.
 *
 * Words recognised in the load options:
 *     code=0xNN | code=NN   exit code to write (default 0x31)
 *     return                print, then return EFI_SUCCESS to the firmware
 *                           instead of touching the exit port
 *
 * The firmware structures are declared here, trimmed to the members this
 * fixture touches, so it does not depend on the project's own headers: a
 * fault in those must not be able to break the harness check.
 */

typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long long uint64_t;
typedef unsigned long long uintn_t;
typedef uint16_t char16_t_;
typedef uintn_t efi_status_t;
typedef void *efi_handle_t;

#define EFI_SUCCESS 0
#define DEFAULT_EXIT_CODE 0x31
#define DEBUG_EXIT_PORT 0xf4

typedef struct {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} efi_guid_t;

typedef struct {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
} table_header_t;

typedef struct text_output text_output_t;
struct text_output {
  efi_status_t (*reset)(text_output_t *self, uint8_t extended);
  efi_status_t (*output_string)(text_output_t *self, const char16_t_ *text);
  /* remaining members unused */
};

typedef struct {
  table_header_t hdr;
  void *raise_tpl;
  void *restore_tpl;
  void *allocate_pages;
  void *free_pages;
  void *get_memory_map;
  void *allocate_pool;
  void *free_pool;
  void *create_event;
  void *set_timer;
  void *wait_for_event;
  void *signal_event;
  void *close_event;
  void *check_event;
  void *install_protocol_interface;
  void *reinstall_protocol_interface;
  void *uninstall_protocol_interface;
  efi_status_t (*handle_protocol)(efi_handle_t handle, const efi_guid_t *protocol,
                                  void **interface);
  /* remaining members unused */
} boot_services_t;

typedef struct {
  table_header_t hdr;
  char16_t_ *firmware_vendor;
  uint32_t firmware_revision;
  efi_handle_t console_in_handle;
  void *con_in;
  efi_handle_t console_out_handle;
  text_output_t *con_out;
  efi_handle_t standard_error_handle;
  text_output_t *std_err;
  void *runtime_services;
  boot_services_t *boot_services;
  /* remaining members unused */
} system_table_t;

typedef struct {
  uint32_t revision;
  efi_handle_t parent_handle;
  system_table_t *system_table;
  efi_handle_t device_handle;
  void *file_path;
  void *reserved;
  uint32_t load_options_size;
  void *load_options;
  /* remaining members unused */
} loaded_image_t;

static const efi_guid_t loaded_image_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

/* Output is assembled in a fixed buffer and flushed in chunks; large enough
 * for any command line the self-tests use, longer ones are cut. */
#define OUT_CHARS 512

typedef struct {
  text_output_t *con_out;
  char16_t_ buf[OUT_CHARS + 1];
  uintn_t len;
} writer_t;

static void flush(writer_t *w) {
  if (w->len == 0)
    return;
  w->buf[w->len] = 0;
  w->con_out->output_string(w->con_out, w->buf);
  w->len = 0;
}

static void put_char(writer_t *w, char16_t_ c) {
  if (w->len == OUT_CHARS)
    flush(w);
  w->buf[w->len++] = c;
}

static void put_ascii(writer_t *w, const char *s) {
  while (*s)
    put_char(w, (char16_t_)*s++);
}

static void put_hex8(writer_t *w, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  put_ascii(w, "0x");
  put_char(w, (char16_t_)digits[(v >> 4) & 0xf]);
  put_char(w, (char16_t_)digits[v & 0xf]);
}

/* Printable ASCII is shown as is; other characters as \uXXXX, so the exact
 * UTF-16 code units survive the firmware's serial console, which would turn
 * anything outside ASCII into '?'. Controls become '.'. */
static void put_options(writer_t *w, const char16_t_ *opt, uintn_t count) {
  static const char digits[] = "0123456789abcdef";
  for (uintn_t i = 0; i < count; i++) {
    char16_t_ c = opt[i];
    if (c == 0)
      break;
    if (c >= 0x20 && c < 0x7f) {
      put_char(w, c);
    } else if (c < 0x20 || c == 0x7f) {
      put_char(w, (char16_t_)'.');
    } else {
      put_ascii(w, "\\u");
      for (int shift = 12; shift >= 0; shift -= 4)
        put_char(w, (char16_t_)digits[(c >> shift) & 0xf]);
    }
  }
}

static int is_space(char16_t_ c) { return c == ' ' || c == '\t'; }

static int hex_value(char16_t_ c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/* Does the word starting at opt[i] (length n) equal the ASCII literal? */
static int word_equals(const char16_t_ *opt, uintn_t n, const char *lit) {
  uintn_t k = 0;
  for (; k < n; k++) {
    if (lit[k] == 0 || opt[k] != (char16_t_)lit[k])
      return 0;
  }
  return lit[k] == 0;
}

static int word_starts_with(const char16_t_ *opt, uintn_t n, const char *lit) {
  uintn_t k = 0;
  for (; lit[k]; k++) {
    if (k >= n || opt[k] != (char16_t_)lit[k])
      return 0;
  }
  return 1;
}

/* Parses "NN" (decimal) or "0xNN" (hex); returns -1 when malformed or > 255. */
static int parse_code(const char16_t_ *s, uintn_t n) {
  unsigned base = 10;
  unsigned value = 0;
  if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
    n -= 2;
  }
  if (n == 0)
    return -1;
  for (uintn_t k = 0; k < n; k++) {
    int d = hex_value(s[k]);
    if (d < 0 || (unsigned)d >= base)
      return -1;
    value = value * base + (unsigned)d;
    if (value > 0xff)
      return -1;
  }
  return (int)value;
}

typedef struct {
  int exit_code;
  int return_to_firmware;
} behaviour_t;

static behaviour_t parse_options(const char16_t_ *opt, uintn_t count) {
  behaviour_t b = {DEFAULT_EXIT_CODE, 0};
  uintn_t i = 0;
  while (i < count && opt[i] != 0) {
    while (i < count && opt[i] != 0 && is_space(opt[i]))
      i++;
    uintn_t start = i;
    while (i < count && opt[i] != 0 && !is_space(opt[i]))
      i++;
    uintn_t n = i - start;
    if (n == 0)
      continue;
    if (word_equals(opt + start, n, "return")) {
      b.return_to_firmware = 1;
    } else if (word_starts_with(opt + start, n, "code=")) {
      int code = parse_code(opt + start + 5, n - 5);
      if (code >= 0)
        b.exit_code = code;
    }
  }
  return b;
}

static void outb(uint16_t port, uint8_t value) {
  __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

efi_status_t efi_main(efi_handle_t image, system_table_t *st) {
  writer_t w;
  w.con_out = st->con_out;
  w.len = 0;

  const char16_t_ *options = 0;
  uintn_t option_chars = 0;
  loaded_image_t *li = 0;
  if (st->boot_services->handle_protocol(image, &loaded_image_guid, (void **)&li) ==
          EFI_SUCCESS &&
      li && li->load_options) {
    options = (const char16_t_ *)li->load_options;
    option_chars = li->load_options_size / sizeof(char16_t_);
  }

  behaviour_t b = parse_options(options, option_chars);

  put_ascii(&w, "\r\nselftest: options=");
  put_options(&w, options, option_chars);
  put_ascii(&w, "\r\nselftest: exit=");
  put_hex8(&w, (unsigned)b.exit_code);
  put_ascii(&w, b.return_to_firmware ? " (returning to firmware)\r\n" : "\r\n");
  flush(&w);

  if (!b.return_to_firmware)
    outb(DEBUG_EXIT_PORT, (uint8_t)b.exit_code);
  /* Reached when returning on purpose, or when no exit device is present. */
  return EFI_SUCCESS;
}
