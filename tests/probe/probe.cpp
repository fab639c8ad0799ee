// The probe: an EFI application that stands in for the kernel image in test
// boot images. It reports what it was handed, one item per console line
// (OVMF mirrors the console to the serial port), then ends the emulator
// through the debug-exit port:
//
//   probe: load-options-size=<bytes>
//   probe: load-options=<UTF-16 text without its terminating NUL>
//   probe: initrd-size=<bytes>
//   probe: initrd-sha256=<64 lowercase hex digits>
//   probe: initrd-hex <hex>          only when the load options hold the
//     word "probe.initrd-hex": the initrd's bytes, 64 a line, before the
//     size line
//     or probe: initrd=none (<status of LocateDevicePath>)
//     or probe: initrd=error (<step>: <status>)
//   probe: var <name> attr=0x<hex> size=<bytes> value=<text>
//     one line per variable under the boot loader interface GUID, in the
//     order the firmware enumerates them; or probe: vars=error (<step>: <status>)
//   probe: tpm=none                  no TCG2 protocol with a TPM; or
//   probe: tpm-pcr sha256:<n>=<64 hex digits>   for PCRs 11, 12 and 13,
//     read with TPM2_PCR_Read through SubmitCommand (or tpm-pcr=error (...))
//   probe: tpm-log-size=<bytes>      the TCG2-format event log from
//   probe: tpm-log <hex>             GetEventLog, its first byte up to the
//     end of its last entry, 64 bytes a line (or tpm-log=error (...))
//   probe: dtb-header=<its first 40 bytes in hex>   the devicetree table,
//   probe: dtb-compatible=<text>     and the root node's first "compatible"
//     string (or dtb-compatible=none); or probe: dtb=none without a table
//   probe: random-seed-table size=<n> seed=<hex>   the random-seed
//     configuration table (at most its first 512 seed bytes shown), or
//     probe: random-seed-table=none
//   probe: done
//   probe: exit=0x10                 then the byte 0x10 goes to port 0xf4
//     or probe: return=Success       when the load options hold the word
//                                    "probe.return": it returns EFI_SUCCESS
//   With the word "probe.hold" it prints only "probe: hold" on the top line
//   and waits for good, leaving the screen as the stub drew it.
//
// In the load options and in variable names and text values, code units
// outside printable ASCII are written as \uXXXX. A variable's value counts
// as text when it is whole UTF-16 units whose only NUL is the last one; the
// text is shown without that NUL. Any other value is shown as its bytes in
// lowercase hex, in memory order. New reports go at the end of `reports` below. The image declares
// PE image version 3.0 (see CMakeLists.txt): the stub would hand an image
// of major version 0 to the boot-protocol handover, not to the firmware's
// loader.
#include <stdarg.h>

#include "boot/efi-string.h"
#include "boot/printf.h"
#include "boot/util.h"
#include "efi/efi.h"
#include "efi/protocols/load-file.h"
#include "efi/protocols/tcg2.h"
#include "fundamental/sha256.h"

namespace corvane {

namespace {

constexpr UINT16 DEBUG_EXIT_PORT = 0xf4;
constexpr UINT8 PROBE_EXIT_CODE = 0x10;

// The initrd's vendor media device path, written out byte by byte so that
// the probe checks the stub's constant instead of sharing it.
constexpr UINT8 INITRD_DEVICE_PATH[24] = {
    0x04, 0x03, 0x14, 0x00,                          // media, vendor, 20 bytes
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,  // 5568e427-68fc-4f3d-
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,  // ac74-ca555231cc68
    0x7f, 0xff, 0x04, 0x00,                          // end of the entire path
};

struct probe_context {
  EFI_HANDLE image;
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image;
  const CHAR16* options;  // the load options as UTF-16, without a final NUL
  size_t n_options;       // in code units
};

// One line "probe: <formatted text>"; "%m" prints the text of status.
void say_status(EFI_STATUS status, const char* format, ...) {
  ST->ConOut->OutputString(ST->ConOut, u"probe: ");
  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);
  ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

#define say(format, ...) say_status(EFI_SUCCESS, format, ##__VA_ARGS__)

bool is_blank(CHAR16 c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Whether the n units of text contain word as a blank-separated word.
bool has_word(const CHAR16* text, size_t n, const CHAR16* word) {
  const size_t word_len = strlen16(word);
  size_t i = 0;
  while (i < n) {
    while (i < n && is_blank(text[i])) i++;
    size_t start = i;
    while (i < n && !is_blank(text[i])) i++;
    if (i - start == word_len && memcmp(text + start, word, word_len * sizeof(CHAR16)) == 0) return true;
  }
  return false;
}

constexpr char HEX[] = "0123456789abcdef";

// The n units of text with printable ASCII as it is and anything else as
// \uXXXX (at most 6 units each), NUL-terminated; released with free().
CHAR16* escape_text(const CHAR16* text, size_t n_text) {
  size_t capacity = n_text;
  STUB_ASSERT(MUL_ASSIGN_SAFE(&capacity, 6));
  STUB_ASSERT(INC_SAFE(&capacity, 1));
  CHAR16* shown = xnew_array<CHAR16>(capacity);
  size_t n = 0;
  for (size_t i = 0; i < n_text; i++) {
    const CHAR16 c = text[i];
    if (c >= 0x20 && c < 0x7f) {
      shown[n++] = c;
      continue;
    }
    shown[n++] = u'\\';
    shown[n++] = u'u';
    for (int shift = 12; shift >= 0; shift -= 4) shown[n++] = CHAR16(HEX[(c >> shift) & 0xf]);
  }
  shown[n] = 0;
  return shown;
}

// The bytes as lowercase hex digits, NUL-terminated; released with free().
CHAR16* hex_bytes(const UINT8* bytes, size_t n_bytes) {
  size_t capacity = n_bytes;
  STUB_ASSERT(MUL_ASSIGN_SAFE(&capacity, 2));
  STUB_ASSERT(INC_SAFE(&capacity, 1));
  CHAR16* shown = xnew_array<CHAR16>(capacity);
  for (size_t i = 0; i < n_bytes; i++) {
    shown[2 * i] = CHAR16(HEX[bytes[i] >> 4]);
    shown[2 * i + 1] = CHAR16(HEX[bytes[i] & 0xf]);
  }
  shown[2 * n_bytes] = 0;
  return shown;
}

void report_load_options(const probe_context& ctx) {
  say("load-options-size=%u", unsigned(ctx.loaded_image->LoadOptionsSize));

  CHAR16* shown = escape_text(ctx.options, ctx.n_options);
  say("load-options=%ls", shown);
  free(shown);
}

void report_initrd(const probe_context& ctx) {
  UINT8 path_bytes[sizeof(INITRD_DEVICE_PATH)];
  memcpy(path_bytes, INITRD_DEVICE_PATH, sizeof(path_bytes));
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path_bytes);

  EFI_GUID load_file2_guid = efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>;
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS err = BS->LocateDevicePath(&load_file2_guid, &remaining, &handle);
  if (err != EFI_SUCCESS) return say_status(err, "initrd=none (%m)");

  EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
  err = BS->HandleProtocol(handle, &load_file2_guid, reinterpret_cast<void**>(&load_file));
  if (err != EFI_SUCCESS) return say_status(err, "initrd=error (HandleProtocol: %m)");

  UINTN size = 0;
  err = load_file->LoadFile(load_file, path, /*boot_policy=*/false, &size, nullptr);
  if (err != EFI_BUFFER_TOO_SMALL) return say_status(err, "initrd=error (size query: %m)");
  if (size == 0) return say("initrd=error (size query: size 0)");

  void* buffer = xmalloc(size);
  UINTN got = size;
  err = load_file->LoadFile(load_file, path, /*boot_policy=*/false, &got, buffer);
  if (err != EFI_SUCCESS) {
    free(buffer);
    return say_status(err, "initrd=error (LoadFile: %m)");
  }
  if (got != size) {
    free(buffer);
    return say("initrd=error (LoadFile: %llu bytes after a size query of %llu)", UINT64(got), UINT64(size));
  }

  sha256_ctx hash;
  sha256_init(&hash);
  sha256_process_bytes(buffer, size, &hash);
  UINT8 digest[32];
  sha256_final_digest(&hash, digest);
  // The bytes themselves only on request: a large initrd would flood the log.
  if (has_word(ctx.options, ctx.n_options, u"probe.initrd-hex")) {
    constexpr size_t LINE = 64;
    const auto* bytes = static_cast<const UINT8*>(buffer);
    for (size_t offset = 0; offset < size; offset += LINE) {
      CHAR16* shown = hex_bytes(bytes + offset, size - offset < LINE ? size - offset : LINE);
      say("initrd-hex %ls", shown);
      free(shown);
    }
  }
  free(buffer);

  char hex[2 * sizeof(digest) + 1];
  for (size_t i = 0; i < sizeof(digest); i++) {
    hex[2 * i] = HEX[digest[i] >> 4];
    hex[2 * i + 1] = HEX[digest[i] & 0xf];
  }
  hex[sizeof(hex) - 1] = 0;

  say("initrd-size=%llu", UINT64(size));
  say("initrd-sha256=%s", hex);
}

// The boot loader interface GUID, written out here so that the probe checks
// the stub's constant instead of sharing it.
constexpr EFI_GUID LOADER_INTERFACE_GUID = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");

// Whether the value is whole UTF-16 units whose only NUL is the last one.
bool is_text_value(const UINT8* data, size_t size) {
  if (size < sizeof(CHAR16) || size % sizeof(CHAR16) != 0) return false;
  const size_t n = size / sizeof(CHAR16);
  for (size_t i = 0; i < n; i++) {
    CHAR16 c;
    memcpy(&c, data + i * sizeof(CHAR16), sizeof(c));
    if ((c == 0) != (i == n - 1)) return false;
  }
  return true;
}

void report_variable(const CHAR16* name) {
  EFI_GUID vendor = LOADER_INTERFACE_GUID;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS err = RT->GetVariable(name, &vendor, &attributes, &size, nullptr);
  UINT8* data = nullptr;
  if (err == EFI_BUFFER_TOO_SMALL) {
    data = static_cast<UINT8*>(xmalloc(size));
    err = RT->GetVariable(name, &vendor, &attributes, &size, data);
  }
  CHAR16* shown_name = escape_text(name, strlen16(name));
  if (err != EFI_SUCCESS) {
    say_status(err, "vars=error (GetVariable %ls: %m)", shown_name);
    free(shown_name);
    free(data);
    return;
  }

  CHAR16* value = nullptr;
  if (data && is_text_value(data, size)) {
    const size_t n = size / sizeof(CHAR16) - 1;
    CHAR16* text = xnew_array<CHAR16>(n);
    memcpy(text, data, n * sizeof(CHAR16));
    value = escape_text(text, n);
    free(text);
  } else {
    value = hex_bytes(data, data ? size : 0);
  }
  say("var %ls attr=0x%x size=%llu value=%ls", shown_name, unsigned(attributes), UINT64(size), value);
  free(value);
  free(shown_name);
  free(data);
}

// Walks the whole variable store; nothing is written while it goes, so the
// firmware's order holds.
void report_loader_variables(const probe_context&) {
  UINTN capacity = 64;  // in bytes
  CHAR16* name = static_cast<CHAR16*>(xmalloc(capacity));
  name[0] = 0;
  // Each call continues from the name and GUID the previous one returned.
  EFI_GUID vendor = {};
  for (;;) {
    UINTN size = capacity;
    EFI_STATUS err = RT->GetNextVariableName(&size, name, &vendor);
    if (err == EFI_BUFFER_TOO_SMALL) {
      // The name handed in must come back unchanged with the larger buffer.
      CHAR16* larger = static_cast<CHAR16*>(xmalloc(size));
      memcpy(larger, name, capacity);
      free(name);
      name = larger;
      capacity = size;
      continue;
    }
    if (err == EFI_NOT_FOUND) break;
    if (err != EFI_SUCCESS) {
      say_status(err, "vars=error (GetNextVariableName: %m)");
      break;
    }
    if (vendor == LOADER_INTERFACE_GUID) report_variable(name);
  }
  free(name);
}

// ---- the TPM -----------------------------------------------------------------

UINT32 get_be32(const UINT8* p) { return UINT32(p[0]) << 24 | UINT32(p[1]) << 16 | UINT32(p[2]) << 8 | p[3]; }
UINT16 get_be16(const UINT8* p) { return UINT16(p[0] << 8 | p[1]); }
void put_be32(UINT8* p, UINT32 v) {
  for (int i = 0; i < 4; i++) p[i] = UINT8(v >> (24 - 8 * i));
}
UINT32 get_le32(const UINT8* p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }
UINT16 get_le16(const UINT8* p) { return UINT16(p[0] | p[1] << 8); }

constexpr UINT16 TPM_ALG_SHA256 = 0x000b;

// One PCR of the SHA-256 bank through TPM2_PCR_Read.
void report_pcr(EFI_TCG2_PROTOCOL* tcg2, unsigned pcr) {
  UINT8 command[20] = {0x80, 0x01};  // no sessions
  put_be32(command + 2, sizeof(command));
  put_be32(command + 6, 0x0000017e);  // TPM2_PCR_Read
  put_be32(command + 10, 1);          // one selection
  command[14] = TPM_ALG_SHA256 >> 8;
  command[15] = TPM_ALG_SHA256 & 0xff;
  command[16] = 3;  // bitmap bytes
  command[17 + pcr / 8] = UINT8(1u << (pcr % 8));

  UINT8 response[128] = {};
  EFI_STATUS err = tcg2->SubmitCommand(tcg2, sizeof(command), command, sizeof(response), response);
  if (err != EFI_SUCCESS) return say_status(err, "tpm-pcr=error (SubmitCommand: %m)");
  // tag, size, code, update counter, the selection (count 1: 4 + 6 bytes),
  // then the digest list: count, and one sized digest.
  const UINT32 code = get_be32(response + 6);
  if (code != 0) return say("tpm-pcr=error (response code 0x%x)", unsigned(code));
  const UINT8* digests = response + 10 + 4 + 4 + 6;
  if (get_be32(digests) != 1 || get_be16(digests + 4) != 32)
    return say("tpm-pcr=error (PCR %u: unexpected digest list)", pcr);
  CHAR16* shown = hex_bytes(digests + 6, 32);
  say("tpm-pcr sha256:%u=%ls", pcr, shown);
  free(shown);
}

// The digest sizes of a crypto-agile log, from its first event (the
// log's header event, in the older layout).
struct log_algorithms {
  UINT32 count;
  UINT16 id[8];
  UINT16 size[8];
};

bool read_log_algorithms(const UINT8* log, log_algorithms* algs) {
  // u32 PCR, u32 type, 20-byte digest, u32 size, then the ID structure:
  // 16-byte signature, u32 class, four version bytes, u32 count, pairs.
  static constexpr char SIGNATURE[16] = "Spec ID Event03";
  const UINT8* id = log + 32;
  if (memcmp(id, SIGNATURE, sizeof(SIGNATURE)) != 0) return false;
  algs->count = get_le32(id + 24);
  if (algs->count == 0 || algs->count > 8) return false;
  for (UINT32 i = 0; i < algs->count; i++) {
    algs->id[i] = get_le16(id + 28 + 4 * i);
    algs->size[i] = get_le16(id + 30 + 4 * i);
  }
  return true;
}

// The size of a crypto-agile event, 0 when a digest is of no listed kind.
size_t log_event_size(const log_algorithms& algs, const UINT8* event) {
  const UINT32 n_digests = get_le32(event + 8);
  size_t offset = 12;
  for (UINT32 d = 0; d < n_digests; d++) {
    const UINT16 id = get_le16(event + offset);
    size_t size = 0;
    for (UINT32 i = 0; i < algs.count && size == 0; i++)
      if (algs.id[i] == id) size = algs.size[i];
    if (size == 0) return 0;
    offset += 2 + size;
  }
  return offset + 4 + get_le32(event + offset);
}

void report_tpm(const probe_context&) {
  EFI_GUID guid = efi_guid_v<EFI_TCG2_PROTOCOL>;
  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  if (BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&tcg2)) != EFI_SUCCESS || !tcg2)
    return say("tpm=none");
  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability = {};
  capability.Size = sizeof(capability);
  if (tcg2->GetCapability(tcg2, &capability) != EFI_SUCCESS || !capability.TPMPresentFlag) return say("tpm=none");

  for (unsigned pcr = 11; pcr <= 13; pcr++) report_pcr(tcg2, pcr);

  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;
  EFI_STATUS err = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  if (err != EFI_SUCCESS) return say_status(err, "tpm-log=error (GetEventLog: %m)");
  if (location == 0 || last < location) return say("tpm-log=error (no log)");
  const auto* log = reinterpret_cast<const UINT8*>(uintptr_t(location));
  log_algorithms algs;
  if (!read_log_algorithms(log, &algs)) return say("tpm-log=error (no log header event)");
  const size_t last_size = last == location ? 32 + get_le32(log + 28) : log_event_size(algs, log + (last - location));
  if (last_size == 0) return say("tpm-log=error (last event of unknown size)");

  const size_t size = size_t(last - location) + last_size;
  say("tpm-log-size=%llu", UINT64(size));
  constexpr size_t LINE = 64;
  for (size_t offset = 0; offset < size; offset += LINE) {
    CHAR16* shown = hex_bytes(log + offset, size - offset < LINE ? size - offset : LINE);
    say("tpm-log %ls", shown);
    free(shown);
  }
}

// ---- the devicetree table ----

constexpr EFI_GUID DTB_TABLE_GUID = efi_guid("b1b621d5-f19c-41a5-830b-d9152c69aae0");

// The root node's first "compatible" string, read from the blob's own
// header (the probe checks what the stub installed; the walk stays inside
// the structure block).
const char* devicetree_root_compatible(const UINT8* blob) {
  const UINT32 off_struct = get_be32(blob + 8), off_strings = get_be32(blob + 12);
  const UINT32 size_struct = get_be32(blob + 0x24), size_strings = get_be32(blob + 0x20);
  const UINT8* p = blob + off_struct;
  const UINT8* end = p + size_struct;
  if (end - p < 8 || get_be32(p) != 1 || get_be32(p + 4) != 0) return nullptr;  // the root, unnamed
  p += 8;
  while (end - p >= 12) {
    const UINT32 token = get_be32(p);
    if (token == 4) {
      p += 4;
      continue;
    }
    if (token != 3) return nullptr;
    const UINT32 len = get_be32(p + 4), name = get_be32(p + 8);
    const char* value = reinterpret_cast<const char*>(p + 12);
    if (name < size_strings &&
        str8_compare_n(reinterpret_cast<const char*>(blob + off_strings + name), "compatible", 11) == 0)
      return len > 0 && value[len - 1] == 0 ? value : nullptr;
    p += 12 + (len + 3) / 4 * 4;
  }
  return nullptr;
}

void report_devicetree(const probe_context&) {
  const UINT8* blob = nullptr;
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == DTB_TABLE_GUID)
      blob = static_cast<const UINT8*>(ST->ConfigurationTable[i].VendorTable);
  if (!blob) {
    say("dtb=none");
    return;
  }
  CHAR16* header = hex_bytes(blob, 40);
  say("dtb-header=%ls", header);
  free(header);
  const char* compatible = devicetree_root_compatible(blob);
  say("dtb-compatible=%s", compatible ? compatible : "none");
}

// Written out here instead of shared with the stub, so the probe checks it.
constexpr EFI_GUID RANDOM_SEED_TABLE = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
constexpr UINT32 RANDOM_SEED_SHOWN_MAX = 512;

void report_random_seed(const probe_context&) {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
    if (ST->ConfigurationTable[i].VendorGuid != RANDOM_SEED_TABLE) continue;
    const auto* table = static_cast<const UINT8*>(ST->ConfigurationTable[i].VendorTable);
    if (!table) break;
    UINT32 size;
    memcpy(&size, table, sizeof(size));
    CHAR16* shown = hex_bytes(table + 4, size < RANDOM_SEED_SHOWN_MAX ? size : RANDOM_SEED_SHOWN_MAX);
    say("random-seed-table size=%u seed=%ls", unsigned(size), shown);
    free(shown);
    return;
  }
  say("random-seed-table=none");
}

using report_fn = void (*)(const probe_context&);
constexpr report_fn reports[] = {
    report_load_options,
    report_initrd,
    report_loader_variables,
    report_tpm,
    report_devicetree,
    report_random_seed,
};

void outb(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

}  // namespace

// Seeds the stack guard, so its own frame must not carry one.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI probe_entry(EFI_HANDLE image,
                                                                              EFI_SYSTEM_TABLE* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  stack_guard_init();

  probe_context ctx = {image, nullptr, nullptr, 0};
  EFI_GUID loaded_image_guid = efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>;
  const EFI_STATUS err = BS->HandleProtocol(image, &loaded_image_guid, reinterpret_cast<void**>(&ctx.loaded_image));
  if (err != EFI_SUCCESS) {
    say_status(err, "error=loaded image protocol (%m)");
    return err;
  }
  if (ctx.loaded_image->LoadOptions) {
    ctx.options = static_cast<const CHAR16*>(ctx.loaded_image->LoadOptions);
    ctx.n_options = ctx.loaded_image->LoadOptionsSize / sizeof(CHAR16);
    if (ctx.n_options > 0 && ctx.options[ctx.n_options - 1] == 0) ctx.n_options--;
  }

  // "probe.hold": the screen is to be looked at as the stub left it. One
  // line at the top (no scrolling), then the probe waits to be stopped.
  if (has_word(ctx.options, ctx.n_options, u"probe.hold")) {
    ST->ConOut->SetCursorPosition(ST->ConOut, 0, 0);
    say("hold");
    for (;;) BS->Stall(1000000);
  }

  for (report_fn report : reports) report(ctx);
  say("done");

  if (has_word(ctx.options, ctx.n_options, u"probe.return")) {
    say_status(EFI_SUCCESS, "return=%m");
    return EFI_SUCCESS;
  }
  say("exit=0x%x", unsigned(PROBE_EXIT_CODE));
  outb(DEBUG_EXIT_PORT, PROBE_EXIT_CODE);
  // Only reached without the exit device (QEMU's isa-debug-exit).
  return EFI_SUCCESS;
}

}  // namespace corvane
