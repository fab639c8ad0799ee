// The EFI stub's own command-line options.
#include "vorix/efi-stub/stub-options.h"

#include <stddef.h>

#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/load-options.h"

namespace vorix {

bool nokaslr_option;
bool noinitrd_option;
bool no5lvl_option;
int32_t mem_encrypt_setting;
bool efi_nochunk_option;
bool disable_early_pci_dma;
efifb_request_record efifb_request;

namespace {

constexpr int32_t quiet_log_level = 4;
constexpr int32_t debug_log_level = 10;

inline bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ends_element(char c) { return c == '\0' || c == ','; }

// Whether the element at text is exactly word.
inline bool element_is(const char* text, const char* word) {
  return begins_with(text, word) && ends_element(text[strlen(word)]);
}

// When the length limit cut the command line inside a word (next is the
// first byte left out), that word is not what was written -- "quietly" cut
// to "quiet" must not count as "quiet" -- so the copy ends before it.
// White space inside double quotes does not end a word, as for
// split_next_param.
void drop_cut_word(char* copy, size_t length, char next) {
  bool quoted = false;
  size_t word_start = 0;
  for (size_t i = 0; i < length; i++) {
    if (copy[i] == '"')
      quoted = !quoted;
    else if (!quoted && is_space_class(copy[i]))
      word_start = i + 1;
  }
  if (quoted || !is_space_class(next)) copy[word_start] = '\0';
}

// "<w>x<h>" with an optional "-rgb", "-bgr" or "-<depth>", ending the
// element; false (request untouched) when the element is anything else.
bool parse_resolution(const char* text, efifb_request_record* request) {
  char* end = nullptr;
  const uint64_t width = parse_unsigned(text, &end, 10);
  if (*end != 'x' || !is_decimal_digit(end[1])) return false;
  const uint64_t height = parse_unsigned(end + 1, &end, 10);
  int32_t format = efifb_format_any;
  uint64_t depth = 0;
  if (*end == '-') {
    const char* suffix = end + 1;
    if (element_is(suffix, "rgb")) {
      format = efifb_format_rgb8;
      end += 4;
    } else if (element_is(suffix, "bgr")) {
      format = efifb_format_bgr8;
      end += 4;
    } else if (is_decimal_digit(*suffix)) {
      depth = parse_unsigned(suffix, &end, 10);
    } else {
      return false;
    }
  }
  if (!ends_element(*end)) return false;
  *request = {efifb_request_resolution, uint32_t(width), uint32_t(height), format, uint8_t(depth)};
  return true;
}

// One word of the command line; value is null when it has no '='.
void apply_option(const char* param, const char* value) {
  if (strcmp(param, "nokaslr") == 0) {
    nokaslr_option = true;
  } else if (strcmp(param, "quiet") == 0) {
    stub_log_level = quiet_log_level;
  } else if (strcmp(param, "noinitrd") == 0) {
    noinitrd_option = true;
  } else if (strcmp(param, "no5lvl") == 0) {
    no5lvl_option = true;
  } else if (!value) {
    // The options below need a value.
  } else if (strcmp(param, "mem_encrypt") == 0) {
    if (option_list_contains(value, "on"))
      mem_encrypt_setting = 1;
    else if (option_list_contains(value, "off"))
      mem_encrypt_setting = -1;
  } else if (strcmp(param, "efi") == 0) {
    efi_nochunk_option = option_list_contains(value, "nochunk");
    no_soft_reserve_option = option_list_contains(value, "nosoftreserve") ? 1 : 0;
    if (option_list_contains(value, "disable_early_pci_dma")) disable_early_pci_dma = true;
    if (option_list_contains(value, "no_disable_early_pci_dma")) disable_early_pci_dma = false;
    if (option_list_contains(value, "debug")) stub_log_level = debug_log_level;
  } else if (strcmp(param, "video") == 0) {
    if (begins_with(value, "efifb:")) parse_efifb_options(value + 6);
  }
}

}  // namespace

bool begins_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void parse_efifb_options(const char* text) {
  while (*text) {
    if (begins_with(text, "mode=")) {
      char* end = nullptr;
      const uint64_t mode = parse_unsigned(text + 5, &end, 0);
      if (ends_element(*end)) efifb_request = {efifb_request_mode, uint32_t(mode), 0, 0, 0};
    } else if (is_decimal_digit(*text)) {
      parse_resolution(text, &efifb_request);
    } else if (element_is(text, "auto")) {
      efifb_request = {efifb_request_auto, 0, 0, 0, 0};
    } else if (element_is(text, "list")) {
      efifb_request = {efifb_request_list, 0, 0, 0, 0};
    }
    text = strchr(text, ',');
    if (!text) break;
    text++;
  }
}

EFI_STATUS parse_stub_options(const char* command_line) {
  if (!command_line) return EFI_SUCCESS;

  const size_t length = strnlen(command_line, size_t(cmdline_limit_bytes));
  void* buffer = nullptr;
  const EFI_STATUS status = efi_allocate_pool(EfiLoaderData, length + 1, &buffer);
  if (status != EFI_SUCCESS) return status;
  char* copy = static_cast<char*>(buffer);
  memcpy(copy, command_line, length);
  copy[length] = '\0';
  if (command_line[length] != '\0') drop_cut_word(copy, length, command_line[length]);

  char* p = skip_whitespace(copy);
  while (*p) {
    char* param = nullptr;
    char* value = nullptr;
    p = split_next_param(p, &param, &value);
    if (!value && strcmp(param, "--") == 0) break;
    apply_option(param, value);
  }

  (void)efi_free_pool(copy);
  return EFI_SUCCESS;
}

}  // namespace vorix
