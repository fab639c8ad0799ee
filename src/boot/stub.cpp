// The main flow: one boot from the stub's own loaded image to the start of
// the kernel image in its ".vorix" section. Each step is an operation of its
// own module; this file fixes their order, what ends the boot and what is
// only logged, and how everything is released when the kernel start returns.
#include "boot/stub.h"

#include "boot/build-config.h"
#include "boot/confidential-vm.h"
#include "boot/console.h"
#include "boot/cpio.h"
#include "boot/devicetree.h"
#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "boot/device-path-util.h"
#include "boot/secure-boot.h"
#include "efi/protocols/shim-lock.h"
#include "fundamental/string-util.h"
#include "boot/export-vars.h"
#include "boot/file-util.h"
#include "boot/initrd.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/measured-flag.h"
#include "boot/printf.h"
#include "boot/random-seed.h"
#include "boot/side-files.h"
#include "boot/smbios.h"
#include "boot/splash.h"
#include "boot/string-builder.h"
#include "boot/util.h"
#include "boot/vorix.h"

namespace corvane {

namespace {

// Everything one run owns; released by release_state on every way out.
struct boot_state {
  EFI_HANDLE stub_image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
  UINT32 profile = 0;
  CHAR16* cmdline = nullptr;
  pe_section_vector sections[_SECTION_MAX] = {};
  char* uname = nullptr;
  addon_lists addons;
  dt_install_record dt_state = {};
  iovec initrd_slots[INITRD_SLOT_COUNT] = {};
  initrd_list initrds;
  iovec combined_initrd = {};
  page_allocation combined_pages = {};

  int sections_measured = MEASURED_UNKNOWN;
  int parameters_measured = MEASURED_UNKNOWN;
  int sysext_measured = MEASURED_UNKNOWN;
  int confext_measured = MEASURED_UNKNOWN;

  const UINT8* image_base() const { return static_cast<const UINT8*>(loaded_image->ImageBase); }
  const void* section_data(section_kind k) const { return image_base() + sections[k].loaded_offset; }
};

EFI_STATUS find_sections(boot_state* s) {
  const UINT8* base = s->image_base();
  STUB_ASSERT(base);

  // The headers and every section must lie within what the firmware loaded.
  const size_t image_size = s->loaded_image->ImageSize;
  size_t n_sections = 0;
  const pe_section_header* section_table = pe_section_table_from_base(base, image_size, &n_sections);
  if (!section_table) return log_error_status(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

  EFI_STATUS err =
      pe_locate_profile_sections(section_table, n_sections, PROFILE_BASE, uintptr_t(base), image_size, s->sections);
  if (err != EFI_SUCCESS) return log_error_status(err, "Unable to locate embedded base PE sections: %m");

  if (s->profile != PROFILE_BASE) {
    err = pe_locate_profile_sections(section_table, n_sections, s->profile, uintptr_t(base), image_size, s->sections);
    // An image without profiles has no profile 0 either; that is no failure.
    if (err != EFI_SUCCESS && !(s->profile == 0 && err == EFI_NOT_FOUND))
      return log_error_status(err, "Unable to locate embedded per-profile PE sections: %m");
  }

  if (!pe_section_present(s->sections[SECTION_VORIX]))
    return log_error_status(EFI_NOT_FOUND, "Image lacks .vorix section.");

  return EFI_SUCCESS;
}

void measure_profile(boot_state* s) {
  if (s->profile == 0) return;
  CHAR16* text = format_alloc16("%u", s->profile);
  bool measured = false;
  (void)tpm_log_tagged_event(UINT64(uintptr_t(text)), (strlen16(text) + 1) * sizeof(CHAR16), profile_tag, text,
                             &measured);
  s->parameters_measured = measured;
  free(text);
}

void measure_sections(boot_state* s) {
  const EFI_LOADED_IMAGE_PROTOCOL* loaded_image = s->loaded_image;
  STUB_ASSERT(loaded_image);

  for (size_t k = 0; k < _SECTION_MAX; k++) {
    if (!pe_section_present(s->sections[k]) || k == SECTION_PCRSIG) continue;
    const char* name = image_section_kinds[k];

    // First the name with its NUL, then the bytes as they lie in memory.
    bool measured = false;
    (void)tpm_log_ipl_event_narrow(UINT64(uintptr_t(name)), strlen8(name) + 1, name, &measured);
    combine_measured_flag(&s->sections_measured, measured);

    measured = false;
    (void)tpm_log_ipl_event_narrow(UINT64(uintptr_t(s->section_data(section_kind(k)))), s->sections[k].loaded_size,
                                   name, &measured);
    combine_measured_flag(&s->sections_measured, measured);
  }
}

// A NUL-terminated copy of a text section, ending at its first NUL.
char* pe_section_to_str8(const boot_state* s, section_kind k) {
  if (!pe_section_present(s->sections[k])) return nullptr;
  return dup_str8_n(static_cast<const char*>(s->section_data(k)), s->sections[k].loaded_size);
}

void load_all_addons(boot_state* s) {
  EFI_STATUS err = load_addons(s->stub_image, s->loaded_image, u"\\loader\\addons", s->uname, &s->addons);
  if (err != EFI_SUCCESS) log_error_status(err, "Error loading global addons, ignoring: %m");

  CHAR16* dropin_dir = image_extra_directory_path(s->loaded_image->FilePath);
  if (dropin_dir) {
    err = load_addons(s->stub_image, s->loaded_image, dropin_dir, s->uname, &s->addons);
    if (err != EFI_SUCCESS) log_error_status(err, "Error loading image-specific addons, ignoring: %m");
    free(dropin_dir);
  }

  cmdline_append_and_measure_addons(s->addons.cmdline, &s->cmdline, &s->parameters_measured);
}

void install_embedded_devicetree(boot_state* s) {
  section_kind k = pe_section_present(s->sections[SECTION_DTBAUTO]) ? SECTION_DTBAUTO : SECTION_DTB;
  if (!pe_section_present(s->sections[k])) return;

  const EFI_STATUS err = devicetree_install_from_memory(&s->dt_state, s->section_data(k), s->sections[k].loaded_size);
  if (err != EFI_SUCCESS) log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(boot_state* s) {
  const addon_record* addons = s->addons.devicetrees;
  const size_t n_addons = s->addons.n_devicetrees;
  STUB_ASSERT(addons || n_addons == 0);

  for (size_t i = 0; i < n_addons; i++) {
    EFI_STATUS err = devicetree_install_from_memory(&s->dt_state, addons[i].data, addons[i].size);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Error loading addon devicetree, ignoring: %m");
      continue;
    }

    bool measured = false;
    err = tpm_log_tagged_event(UINT64(uintptr_t(addons[i].data)), addons[i].size, devicetree_addon_tag,
                               addons[i].filename, &measured);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Unable to extend PCR %i with DTB addon '%ls': %m", int(TPM2_PCR_KERNEL_CONFIG),
                       addons[i].filename);
      break;
    }
    combine_measured_flag(&s->parameters_measured, measured);
  }
}

// Releases what exists at this point of the run; safe at every exit.
void release_state(boot_state* s) {
  if (s->combined_pages.n_pages > 0) (void)BS->FreePages(s->combined_pages.addr, s->combined_pages.n_pages);
  s->combined_pages = {};

  named_addon_free_many(s->addons.ucode, s->addons.n_ucode);
  named_addon_free_many(s->addons.initrds, s->addons.n_initrds);
  named_addon_free_many(s->addons.devicetrees, s->addons.n_devicetrees);
  s->addons.ucode = s->addons.initrds = s->addons.devicetrees = nullptr;
  s->addons.n_ucode = s->addons.n_initrds = s->addons.n_devicetrees = 0;

  free(s->initrds.items);
  s->initrds = {};
  free(s->uname);
  s->uname = nullptr;
  initrds_free(s->initrd_slots);
  free(s->addons.cmdline);
  s->addons.cmdline = nullptr;
  free(s->cmdline);
  s->cmdline = nullptr;

  devicetree_restore(&s->dt_state);
}

// Releases the run's state on every way out of it.
struct state_release {
  boot_state* s;
  ~state_release() { release_state(s); }
};

}  // namespace

EFI_STATUS run(EFI_HANDLE image) {
  boot_state state;
  state.stub_image = image;
  const state_release release{&state};
  boot_state* s = &state;

  EFI_GUID loaded_image_guid = efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>;
  EFI_STATUS err =
      BS->HandleProtocol(s->stub_image, &loaded_image_guid, reinterpret_cast<void**>(&s->loaded_image));
  if (err != EFI_SUCCESS) return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

  process_arguments(s->stub_image, s->loaded_image, &s->cmdline, &s->profile);
  const EFI_HANDLE stub_image = s->stub_image;
  const EFI_LOADED_IMAGE_PROTOCOL* loaded_image = s->loaded_image;
  STUB_ASSERT(stub_image);
  STUB_ASSERT(loaded_image);

  err = find_sections(s);
  if (err != EFI_SUCCESS) return err;

  measure_profile(s);
  measure_sections(s);

  if (pe_section_present(s->sections[SECTION_SPLASH]))
    display_splash(s->loaded_image, s->section_data(SECTION_SPLASH), s->sections[SECTION_SPLASH].loaded_size);

  refresh_random_seed(s->loaded_image);

  s->uname = pe_section_to_str8(s, SECTION_UNAME);

  settle_command_line(s->loaded_image, s->sections, &s->cmdline, &s->parameters_measured);
  load_all_addons(s);
  cmdline_append_smbios_extra(&s->cmdline, &s->parameters_measured);

  export_common_variables(s->loaded_image);
  export_stub_variables(s->loaded_image, s->profile);

  install_embedded_devicetree(s);
  install_addon_devicetrees(s);

  generate_sidecar_initrds(s->loaded_image, s->initrd_slots, &s->parameters_measured, &s->sysext_measured,
                           &s->confext_measured);
  generate_embedded_initrds(s->loaded_image, s->sections, s->initrd_slots);
  lookup_embedded_initrds(s->loaded_image, s->sections, s->initrd_slots);
  build_initrd_list(s->initrd_slots, &s->addons, &s->initrds, &s->parameters_measured);

  export_pcr_variables(s->sections_measured, s->parameters_measured, s->sysext_measured, s->confext_measured);

  err = combine_initrds(s->initrds.items, s->initrds.n, &s->combined_initrd, &s->combined_pages);
  if (err != EFI_SUCCESS) return err;
  // Two or more pieces were copied into one buffer: the generated archives
  // are no longer needed. A single piece is handed over where it lies.
  if (s->initrds.n >= 2) initrds_free(s->initrd_slots);

  const iovec kernel = {const_cast<void*>(s->section_data(SECTION_VORIX)), s->sections[SECTION_VORIX].loaded_size};
  err = vorix_exec(s->stub_image, s->cmdline, &kernel, &s->combined_initrd);

  // Only a failed or returning kernel start comes back here.
  (void)console_set_graphics_mode(false);
  return err;
}

void named_addon_free_many(addon_record* a, size_t n) {
  STUB_ASSERT(a || n == 0);
  for (size_t i = 0; i < n; i++) {
    free(a[i].filename);
    free(a[i].data);
    a[i] = {};
  }
  free(a);
}

void initrds_free(iovec slots[INITRD_SLOT_COUNT]) {
  iovec* initrds = slots;
  STUB_ASSERT(initrds);
  // Slots 0 and 1 point into the stub's own image.
  for (size_t i = INITRD_FIRST_GENERATED_SLOT; i < INITRD_SLOT_COUNT; i++) {
    free(initrds[i].iov_base);
    initrds[i] = {};
  }
}

// Arguments, profile selection and command-line settlement.

namespace {

// Control units, the space and DEL all count as blanks on a command line.
constexpr bool is_cmdline_blank(CHAR16 c) { return c <= 0x20 || c == 0x7f; }
constexpr bool is_decimal_digit(CHAR16 c) { return c >= u'0' && c <= u'9'; }

// The decimal digits at *p as a profile number; *p is left on the first unit
// after them. False when the value overflows 64 bits or exceeds 0xffffffff.
bool parse_profile_digits(const CHAR16** p, UINT32* ret_profile) {
  UINT64 value = 0;
  const CHAR16* q = *p;
  for (; is_decimal_digit(*q); q++)
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, UINT64(*q - u'0'), &value))
      return false;
  if (value > UINT32_MAX) return false;
  *p = q;
  *ret_profile = UINT32(value);
  return true;
}

void measure_cmdline_text(const CHAR16* text, int* parameters_measured) {
  // The measurement logs its own failure; only its result counts here.
  bool measured = false;
  (void)tpm_log_load_options(text, &measured);
  combine_measured_flag(parameters_measured, measured);
}

// Takes text (may be null): normalises it, drops it when nothing is left,
// otherwise measures it and appends it to *cmdline after one blank.
void cmdline_append_measured(CHAR16* text, CHAR16** cmdline, int* parameters_measured) {
  cmdline_normalize(text);
  if (!text || text[0] == 0) {
    free(text);
    return;
  }

  measure_cmdline_text(text, parameters_measured);

  if (*cmdline && (*cmdline)[0] != 0) {
    CHAR16* joined = format_alloc16("%ls %ls", *cmdline, text);
    free(*cmdline);
    free(text);
    *cmdline = joined;
  } else {
    free(*cmdline);
    *cmdline = text;
  }
}

}  // namespace

bool parse_profile_from_argument(const CHAR16* arg, UINT32* ret_profile) {
  if (!arg || arg[0] != u'@' || !is_decimal_digit(arg[1])) return false;

  const CHAR16* p = arg + 1;
  UINT32 profile = 0;
  if (!parse_profile_digits(&p, &profile) || *p != 0) return false;

  *ret_profile = profile;
  return true;
}

bool parse_profile_from_cmdline(CHAR16** cmdline, UINT32* ret_profile) {
  const CHAR16* text = *cmdline;
  if (!text || text[0] != u'@' || !is_decimal_digit(text[1])) return false;

  // Only a space or the end may follow the digits; a tab is no separator.
  const CHAR16* p = text + 1;
  UINT32 profile = 0;
  if (!parse_profile_digits(&p, &profile) || (*p != 0 && *p != u' ')) return false;
  if (*p == u' ') p++;

  CHAR16* rest = dup_str16_n(p, SIZE_MAX);
  free(*cmdline);
  *cmdline = rest;
  *ret_profile = profile;
  return true;
}

void cmdline_normalize(CHAR16* cmdline) {
  if (!cmdline) return;

  const CHAR16* src = cmdline;
  while (*src != 0 && is_cmdline_blank(*src)) src++;

  // Written behind the reading position, so the text moves down in place.
  CHAR16* dst = cmdline;
  CHAR16* end = cmdline;
  for (; *src != 0; src++) {
    if (is_cmdline_blank(*src)) {
      *dst++ = u' ';
    } else {
      *dst++ = *src;
      end = dst;
    }
  }
  *end = 0;
}

void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image, CHAR16** cmdline,
                       UINT32* ret_profile) {
  STUB_ASSERT(stub_image);
  STUB_ASSERT(loaded_image);

  *cmdline = nullptr;
  *ret_profile = 0;

  // Started from the shell: its arguments count and the load options (the
  // whole shell command line) are ignored.
  EFI_GUID shell_guid = efi_guid_v<EFI_SHELL_PARAMETERS_PROTOCOL>;
  EFI_SHELL_PARAMETERS_PROTOCOL* shell = nullptr;
  if (BS->HandleProtocol(stub_image, &shell_guid, reinterpret_cast<void**>(&shell)) == EFI_SUCCESS && shell) {
    if (!shell->Argv) return;
    // Argv[0] is the program itself. The arguments are joined in one
    // growing buffer, so that many arguments cost linear time.
    str16_builder joined;
    for (UINTN i = 1; i < shell->Argc; i++) {
      const CHAR16* arg = shell->Argv[i];
      STUB_ASSERT(arg);
      if (i == 1 && parse_profile_from_argument(arg, ret_profile)) continue;
      if (joined.started()) joined.append_ascii(" ");
      joined.append(arg);
    }
    *cmdline = joined.release();
    return;
  }

  if (loaded_image->LoadOptionsSize < sizeof(CHAR16)) return;
  *cmdline = dup_str16_n(static_cast<const CHAR16*>(loaded_image->LoadOptions),
                         loaded_image->LoadOptionsSize / sizeof(CHAR16));
  STUB_ASSERT(*cmdline);

  // Load options starting with a control unit are a binary option record
  // (as boot entries may carry), not text.
  if ((*cmdline)[0] <= 0x1f) {
    free(*cmdline);
    *cmdline = nullptr;
    return;
  }

  // The profile is looked for in the text as given, before normalisation.
  (void)parse_profile_from_cmdline(cmdline, ret_profile);
  cmdline_normalize(*cmdline);
}

void settle_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector* sections,
                         CHAR16** cmdline, int* parameters_measured) {
  const pe_section_vector& builtin = sections[SECTION_CMDLINE];
  const bool have_text = *cmdline && (*cmdline)[0] != 0;

  // Under Secure Boot the signed ".cmdline" wins over the given text; without
  // one, a confidential VM still takes no text from its untrusted host.
  if (have_text &&
      (!secure_boot_is_on() || (!pe_section_present(builtin) && !running_in_confidential_vm()))) {
    measure_cmdline_text(*cmdline, parameters_measured);
    return;
  }

  free(*cmdline);
  *cmdline = nullptr;
  if (!pe_section_present(builtin)) return;

  // Already measured with the image's sections; not measured again here.
  const char* text = static_cast<const char*>(loaded_image->ImageBase) + builtin.loaded_offset;
  *cmdline = utf8_to_utf16_dup(text, builtin.loaded_size);
  cmdline_normalize(*cmdline);
}

void cmdline_append_and_measure_addons(const CHAR16* addon_cmdline, CHAR16** cmdline, int* parameters_measured) {
  if (!addon_cmdline || addon_cmdline[0] == 0) return;
  // Measured whatever Secure Boot says.
  cmdline_append_measured(dup_str16_n(addon_cmdline, SIZE_MAX), cmdline, parameters_measured);
}

void cmdline_append_smbios_extra(CHAR16** cmdline, int* parameters_measured) {
  const char* extra = smbios_find_oem_string("io.corvane.stub.kernel-cmdline-extra");
  if (!extra) return;
  cmdline_append_measured(utf8_to_utf16_dup(extra, strlen8(extra)), cmdline, parameters_measured);
}

// Add-ons: PE images in "\loader\addons" and in the image's drop-in
// directory whose sections extend the command line and supply devicetrees,
// initrds and microcode. Each is loaded by the firmware (and verified by it
// under Secure Boot), copied from and unloaded again.

namespace {

constexpr size_t ADDON_NAME_MAX = 255;
// An add-on must carry at least one of these.
constexpr section_kind addon_payload_sections[] = {SECTION_CMDLINE, SECTION_DTB, SECTION_DTBAUTO, SECTION_INITRD,
                                                   SECTION_UCODE};

bool addon_name_accepted(const EFI_FILE_INFO* entry) {
  const CHAR16* name = entry->FileName;
  if (name[0] == u'.' || (entry->Attribute & EFI_FILE_DIRECTORY)) return false;
  size_t units = 0;
  for (const CHAR16* p = name; *p != 0; p++, units++)
    if (*p > 0x7f) return false;
  if (units > ADDON_NAME_MAX) return false;
  return endswith_no_case_internal(name, u".addon.efi") != nullptr;
}

// The add-on's section in memory as a record: a copy of its bytes.
void addon_list_append(addon_record** list, size_t* n, const CHAR16* name, const void* data, size_t size) {
  addon_record* grown = xnew_array<addon_record>(*n + 1);
  memcpy(grown, *list, *n * sizeof(addon_record));
  free(*list);
  void* copy = xmalloc(size);
  memcpy(copy, data, size);
  grown[*n] = {dup_str16_n(name, SIZE_MAX), copy, size};
  *list = grown;
  (*n)++;
}

// Releases one add-on's load: its image, device path and path text.
struct addon_load {
  EFI_HANDLE image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* device_path = nullptr;
  CHAR16* path = nullptr;
  ~addon_load() {
    if (image) (void)BS->UnloadImage(image);
    free(device_path);
    free(path);
  }
};

bool shim_lock_present() {
  void* interface = nullptr;
  EFI_GUID guid = efi_guid_v<SHIM_LOCK_PROTOCOL>;
  return BS->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS;
}

// Whether the add-on's ".uname" names the stub's release: equal bytes over
// the section, or both ending at the same NUL within it.
bool addon_uname_matches(const char* uname, const UINT8* base, const pe_section_vector& section) {
  return str8_compare_n(uname, reinterpret_cast<const char*>(base + section.loaded_offset),
                        size_t(section.loaded_size)) == 0;
}

// Loads the add-ons of one directory in name order and takes what their
// sections supply. A skipped add-on is reported and passed over; any other
// failure ends the directory, keeping what was collected.
EFI_STATUS load_addons_from_dir(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                EFI_FILE_PROTOCOL* root, const CHAR16* dir_path, const char* uname,
                                addon_lists* addons) {
  name_list names;
  EFI_FILE_PROTOCOL* dir = nullptr;
  EFI_STATUS err = open_directory(root, dir_path, &dir);
  if (err == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (err != EFI_SUCCESS) return log_error_status(err, "Failed to open addons directory '%ls': %m", dir_path);

  EFI_FILE_INFO* entry = nullptr;
  size_t entry_size = 0;
  for (;;) {
    err = readdir(dir, &entry, &entry_size);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to read addons directory of loaded image: %m");
      break;
    }
    if (!entry) break;
    if (!addon_name_accepted(entry)) continue;

    err = name_list_append(&names, entry->FileName);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Out of memory.");
      break;
    }
  }
  free(entry);
  (void)dir->Close(dir);
  if (err != EFI_SUCCESS) return err;

  // By UTF-16 unit values: upper-case names before lower-case ones.
  name_list_sort(&names);

  for (size_t i = 0; i < names.n; i++) {
    const CHAR16* name = names.items[i];
    addon_load load;
    load.path = format_alloc16("%ls\\%ls", dir_path, name);
    err = make_file_device_path(loaded_image->DeviceHandle, load.path, &load.device_path);
    if (err != EFI_SUCCESS) return log_error_status(err, "Error making device path for %ls: %m", load.path);

    // A first-stage loader's verifier may admit what the firmware would not,
    // under Secure Boot only.
    const bool shim_lock = shim_lock_present();
    if (shim_lock && secure_boot_is_on()) hook_security_protocols(verify_addon_with_shim_lock, nullptr);
    err = BS->LoadImage(false, stub_image, load.device_path, nullptr, 0, &load.image);
    if (shim_lock) unhook_security_protocols();
    if (err != EFI_SUCCESS) {
      // A refused image may still come back with a handle; it is unloaded
      // with the rest of this load.
      log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", name, load.path);
      continue;
    }

    EFI_LOADED_IMAGE_PROTOCOL* addon = nullptr;
    EFI_GUID loaded_image_guid = efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>;
    err = BS->HandleProtocol(load.image, &loaded_image_guid, reinterpret_cast<void**>(&addon));
    if (err != EFI_SUCCESS || !addon) {
      if (err == EFI_SUCCESS) err = EFI_UNSUPPORTED;
      return log_error_status(err, "Failed to find protocol in %ls: %m", name);
    }

    // The add-on's sections, checked against its own image as the stub's are.
    const auto* base = static_cast<const UINT8*>(addon->ImageBase);
    STUB_ASSERT(base);
    pe_section_vector sections[_SECTION_MAX] = {};
    size_t n_table = 0;
    const pe_section_header* table = pe_section_table_from_base(base, addon->ImageSize, &n_table);
    err = EFI_LOAD_ERROR;
    if (table) {
      pe_locate_sections(table, n_table, image_section_kinds, uintptr_t(base), addon->ImageSize, sections);
      err = EFI_NOT_FOUND;
      for (section_kind k : addon_payload_sections)
        if (pe_section_present(sections[k])) err = EFI_SUCCESS;
    }
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m",
                       name);
      continue;
    }

    if (pe_section_present(sections[SECTION_VORIX])) {
      log_error_status(EFI_INVALID_PARAMETER, "%ls is a boot image, not an addon, ignoring.", name);
      continue;
    }
    if (uname && pe_section_present(sections[SECTION_UNAME]) &&
        !addon_uname_matches(uname, base, sections[SECTION_UNAME])) {
      log_error_status(EFI_INVALID_PARAMETER, ".uname mismatch between %ls and boot image, ignoring", name);
      continue;
    }

    const auto section_data = [&](section_kind k) { return base + sections[k].loaded_offset; };
    if (pe_section_present(sections[SECTION_CMDLINE])) {
      CHAR16* text = utf8_to_utf16_dup(reinterpret_cast<const char*>(section_data(SECTION_CMDLINE)),
                                       size_t(sections[SECTION_CMDLINE].loaded_size));
      cmdline_normalize(text);
      CHAR16* joined = addons->cmdline ? format_alloc16("%ls%ls%ls", addons->cmdline, addons->cmdline[0] ? u" " : u"",
                                                        text ? text : u"")
                                       : format_alloc16("%ls", text ? text : u"");
      free(addons->cmdline);
      free(text);
      addons->cmdline = joined;
    }

    const section_kind dt = pe_section_present(sections[SECTION_DTBAUTO]) ? SECTION_DTBAUTO : SECTION_DTB;
    if (pe_section_present(sections[dt]))
      addon_list_append(&addons->devicetrees, &addons->n_devicetrees, name, section_data(dt),
                        size_t(sections[dt].loaded_size));
    if (pe_section_present(sections[SECTION_INITRD]))
      addon_list_append(&addons->initrds, &addons->n_initrds, name, section_data(SECTION_INITRD),
                        size_t(sections[SECTION_INITRD].loaded_size));
    if (pe_section_present(sections[SECTION_UCODE]))
      addon_list_append(&addons->ucode, &addons->n_ucode, name, section_data(SECTION_UCODE),
                        size_t(sections[SECTION_UCODE].loaded_size));
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* prefix,
                       const char* uname, addon_lists* addons) {
  STUB_ASSERT(stub_image);
  STUB_ASSERT(loaded_image);
  STUB_ASSERT(prefix);
  STUB_ASSERT(addons);

  if (!loaded_image->DeviceHandle) return EFI_SUCCESS;

  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_STATUS err = open_volume(loaded_image->DeviceHandle, &root);
  if (err == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (err != EFI_SUCCESS) return log_error_status(err, "Unable to open root directory: %m");

  err = load_addons_from_dir(stub_image, loaded_image, root, prefix, uname, addons);
  (void)root->Close(root);
  return err;
}

// Initrd assembly: the stub's embedded pieces, the ordered list with the
// add-ons' pieces, and their combination into the one buffer the kernel
// receives.

namespace {

// Side-file archives, built in slot order. A null directory is the image's
// own drop-in directory.
enum class sidecar_flag { parameters, sysext, confext };
struct sidecar_initrd {
  size_t slot;
  const CHAR16* directory;
  const CHAR16* suffix;
  const CHAR16* excluded_suffix;
  const char* target_directory;
  UINT32 directory_mode;
  UINT32 file_mode;
  UINT32 pcr;
  const CHAR16* description;
  sidecar_flag flag;
};
constexpr sidecar_initrd sidecar_initrds[] = {
    {2, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, TPM2_PCR_KERNEL_CONFIG, u"Credentials initrd",
     sidecar_flag::parameters},
    {3, u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500, 0400,
     TPM2_PCR_KERNEL_CONFIG, u"Global credentials initrd", sidecar_flag::parameters},
    {4, nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, TPM2_PCR_SYSEXTS, u"System extension initrd",
     sidecar_flag::sysext},
    {5, nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, TPM2_PCR_KERNEL_CONFIG,
     u"Configuration extension initrd", sidecar_flag::confext},
};

// Embedded files handed over as archives of their own, built in this order.
struct embedded_initrd {
  section_kind section;
  size_t slot;
  const CHAR16* filename;
};
constexpr embedded_initrd embedded_initrds[] = {
    {SECTION_PCRSIG, 6, u"tpm2-pcr-signature.json"},
    {SECTION_PCRPKEY, 7, u"tpm2-pcr-public-key.pem"},
    {SECTION_PROFILE, 9, u"profile"},
    {SECTION_OSREL, 8, u"os-release"},
};

constexpr size_t INITRD_SLOT_UCODE = 0;
constexpr size_t INITRD_SLOT_INITRD = 1;

constexpr bool initrd_slot_empty(const iovec& slot) { return slot.iov_len == 0 || !slot.iov_base; }

// x rounded up to a multiple of 4; false (x unchanged) when that does not fit.
constexpr bool align4_length(size_t* x) {
  if (*x > SIZE_MAX - 3) return false;
  *x = (*x + 3) & ~size_t{3};
  return true;
}

// The list grows by one entry per append; it only ever holds a few.
void initrd_list_append(initrd_list* list, iovec entry) {
  iovec* items = xnew_array<iovec>(list->n + 1);
  memcpy(items, list->items, list->n * sizeof(iovec));
  free(list->items);
  items[list->n] = entry;
  list->items = items;
  list->n++;
}

// The kernel unpacks microcode first; the last-loaded add-on's goes first.
// A failed measurement leaves that add-on and all not yet visited out.
void measure_and_append_ucode_addons(const addon_record* ucode_addons, size_t n_ucode_addons, initrd_list* list,
                                     int* parameters_measured) {
  STUB_ASSERT(ucode_addons || n_ucode_addons == 0);

  for (size_t i = n_ucode_addons; i > 0; i--) {
    const addon_record& addon = ucode_addons[i - 1];
    bool measured = false;
    const EFI_STATUS err = tpm_log_tagged_event(UINT64(uintptr_t(addon.data)), addon.size, ucode_addon_tag,
                                                addon.filename, &measured);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Unable to extend PCR %i with UCODE addon '%ls': %m", int(TPM2_PCR_KERNEL_CONFIG),
                       addon.filename);
      break;
    }
    combine_measured_flag(parameters_measured, measured);
    if (addon.size != 0 && addon.data) initrd_list_append(list, {addon.data, addon.size});
  }
}

// The stub's own pieces in slot order.
void append_initrd_slots(const iovec slots[INITRD_SLOT_COUNT], initrd_list* list) {
  STUB_ASSERT(slots);
  for (size_t i = 0; i < INITRD_SLOT_COUNT; i++)
    if (!initrd_slot_empty(slots[i])) initrd_list_append(list, slots[i]);
}

// Add-on initrds go last, in load order; a failed measurement ends the loop.
void measure_and_append_initrd_addons(const addon_record* initrd_addons, size_t n_initrd_addons,
                                      initrd_list* list, int* parameters_measured) {
  STUB_ASSERT(initrd_addons || n_initrd_addons == 0);

  for (size_t i = 0; i < n_initrd_addons; i++) {
    const addon_record& addon = initrd_addons[i];
    bool measured = false;
    const EFI_STATUS err = tpm_log_tagged_event(UINT64(uintptr_t(addon.data)), addon.size, initrd_addon_tag,
                                                addon.filename, &measured);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Unable to extend PCR %i with INITRD addon '%ls': %m", int(TPM2_PCR_KERNEL_CONFIG),
                       addon.filename);
      break;
    }
    combine_measured_flag(parameters_measured, measured);
    if (addon.size != 0 && addon.data) initrd_list_append(list, {addon.data, addon.size});
  }
}

}  // namespace

void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec slots[INITRD_SLOT_COUNT],
                              int* parameters_measured, int* sysext_measured, int* confext_measured) {
  STUB_ASSERT(loaded_image);

  for (const sidecar_initrd& r : sidecar_initrds) {
    bool measured = false;
    // pack_cpio reports its own failures; the slot then stays empty and the
    // row's flag is left as it was.
    if (pack_cpio(loaded_image, r.directory, r.suffix, r.excluded_suffix, r.target_directory, r.directory_mode,
                  r.file_mode, r.pcr, r.description, &slots[r.slot], &measured) != EFI_SUCCESS)
      continue;
    switch (r.flag) {
      case sidecar_flag::parameters:
        combine_measured_flag(parameters_measured, measured);
        break;
      case sidecar_flag::sysext:
        *sysext_measured = measured;
        break;
      case sidecar_flag::confext:
        *confext_measured = measured;
        break;
    }
  }
}

void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector* sections,
                               iovec slots[INITRD_SLOT_COUNT]) {
  STUB_ASSERT(loaded_image);
  const auto* base = static_cast<const UINT8*>(loaded_image->ImageBase);

  // The sections themselves are measured with the others by the main flow
  // (".pcrsig" not at all); the archives that carry them are not.
  for (const embedded_initrd& e : embedded_initrds) {
    const pe_section_vector& section = sections[e.section];
    if (!pe_section_present(section)) continue;

    void* buffer = nullptr;
    size_t size = 0;
    // pack_cpio_literal reports its own failure; the slot then stays empty.
    if (pack_cpio_literal(base + section.loaded_offset, section.loaded_size, ".extra", e.filename, 0555, 0444,
                          &buffer, &size) != EFI_SUCCESS)
      continue;
    slots[e.slot] = {buffer, size};
  }
}

void lookup_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector* sections,
                             iovec slots[INITRD_SLOT_COUNT]) {
  STUB_ASSERT(loaded_image);
  auto* base = static_cast<UINT8*>(loaded_image->ImageBase);

  // Used where they lie in the image; nothing is copied.
  const pe_section_vector& initrd = sections[SECTION_INITRD];
  if (pe_section_present(initrd)) slots[INITRD_SLOT_INITRD] = {base + initrd.loaded_offset, initrd.loaded_size};
  const pe_section_vector& ucode = sections[SECTION_UCODE];
  if (pe_section_present(ucode)) slots[INITRD_SLOT_UCODE] = {base + ucode.loaded_offset, ucode.loaded_size};
}

void build_initrd_list(const iovec slots[INITRD_SLOT_COUNT], const addon_lists* addons, initrd_list* list,
                       int* parameters_measured) {
  STUB_ASSERT(addons);
  STUB_ASSERT(list);
  measure_and_append_ucode_addons(addons->ucode, addons->n_ucode, list, parameters_measured);
  append_initrd_slots(slots, list);
  measure_and_append_initrd_addons(addons->initrds, addons->n_initrds, list, parameters_measured);
}

EFI_STATUS combine_initrds(const iovec* initrds, size_t n_initrds, iovec* ret_initrd, page_allocation* ret_pages) {
  STUB_ASSERT(initrds || n_initrds == 0);
  *ret_initrd = {};
  *ret_pages = {};

  if (n_initrds == 0) return EFI_SUCCESS;
  // A single piece (mostly the large ".initrd") is handed over where it lies.
  if (n_initrds == 1) {
    *ret_initrd = initrds[0];
    return EFI_SUCCESS;
  }

  // n: every piece padded to a multiple of 4, the last one too.
  size_t n = 0;
  for (size_t i = 0; i < n_initrds; i++) {
    size_t padded = initrds[i].iov_len;
    if (!align4_length(&padded) || !INC_SAFE(&n, padded)) return EFI_OUT_OF_RESOURCES;
  }
  // Only empty pieces: there is nothing to hand over.
  if (n == 0) return EFI_SUCCESS;

  // Below 4 GiB where such memory is free, since not every kernel start
  // reaches higher memory; anywhere else otherwise.
  const UINTN n_pages = efi_size_to_pages(n);
  page_allocation pages;
  EFI_PHYSICAL_ADDRESS addr = UINT32_MAX;
  if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) == EFI_SUCCESS)
    pages = {addr, n_pages};
  else
    pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);

  auto* p = static_cast<UINT8*>(PHYSICAL_ADDRESS_TO_POINTER(pages.addr));
  for (size_t i = 0; i < n_initrds; i++) {
    const size_t len = initrds[i].iov_len;
    memcpy(p, initrds[i].iov_base, len);
    p += len;
    size_t padded = len;
    (void)align4_length(&padded);  // cannot fail: checked above
    memset(p, 0, padded - len);
    p += padded - len;
  }
  STUB_ASSERT(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

  *ret_initrd = {PHYSICAL_ADDRESS_TO_POINTER(pages.addr), n};
  *ret_pages = pages;
  return EFI_SUCCESS;
}

// The variables that describe the stub itself, written on every boot over
// whatever an earlier stub of the same boot left.

namespace {

// Bits 0 to 10: the features this stub offers to the operating system.
constexpr UINT64 stub_features = 0x7ff;

}  // namespace

void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 profile) {
  STUB_ASSERT(loaded_image);

  (void)efivar_set_str16(&LOADER_GUID, u"StubInfo", u"corvane-stub " CORVANE_VERSION);
  // A number, not text: 8 bytes as they lie in memory, little-endian.
  (void)RT->SetVariable(u"StubFeatures", &LOADER_GUID, EFIVAR_VOLATILE_ATTRIBUTES, sizeof(stub_features),
                        &stub_features);
  efivar_set_uint64_str16(&LOADER_GUID, u"StubProfile", profile);
  if (loaded_image->DeviceHandle) export_device_part_uuid(u"StubDevicePartUUID", loaded_image->DeviceHandle);
  if (loaded_image->FilePath) export_image_identifier(u"StubImageIdentifier", loaded_image->FilePath);
}

}  // namespace corvane
