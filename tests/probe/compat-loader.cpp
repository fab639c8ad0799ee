// compat-loader: a 32-bit UEFI application for the emulator tests of
// vorix on 32-bit firmware. It does by hand what a 32-bit boot loader does
// with a 64-bit kernel image that its firmware cannot start: reads the
// image file, lays its PE sections out in memory, finds the IA32 entry of
// its ".compat" section and calls it, with a handle of its own that carries
// a loaded-image protocol for the laid-out image and the command line as
// load options.
//
//   compat-loader.efi FILE [COMMAND LINE...]
//
// FILE is a path on the loader's own volume. The call does not come back
// when the image boots; when it does, the loader prints the status and
// returns it.
//
// This program is built for IA32 (cdecl, 4-byte pointers), so the firmware
// structures below are declared in their 32-bit layout with native pointer
// types; the shared definitions in include/efi/ are x86-64 only.
#include <stddef.h>
#include <stdint.h>

namespace {

static_assert(sizeof(void*) == 4, "an IA32 program");

using EFI_STATUS = uint32_t;
using EFI_HANDLE = void*;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = 0x80000001;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002;
constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003;

struct guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
constexpr guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid simple_file_system_guid = {0x964e5b22, 0x6459, 0x11d2,
                                          {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct table_header {
  uint64_t signature;
  uint32_t revision, header_size, crc32, reserved;
};
static_assert(sizeof(table_header) == 24);

struct text_output {
  void* reset;
  EFI_STATUS (*output_string)(text_output* self, const char16_t* text);
};

struct boot_services {
  table_header hdr;
  void* raise_tpl;
  void* restore_tpl;
  EFI_STATUS (*allocate_pages)(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t* memory);
  EFI_STATUS (*free_pages)(uint64_t memory, uint32_t pages);
  void* get_memory_map;
  EFI_STATUS (*allocate_pool)(uint32_t pool_type, uint32_t size, void** buffer);
  EFI_STATUS (*free_pool)(void* buffer);
  void* events[6];  // CreateEvent .. CheckEvent
  EFI_STATUS (*install_protocol_interface)(EFI_HANDLE* handle, const guid* protocol, uint32_t type,
                                           void* interface);
  void* reinstall_protocol_interface;
  void* uninstall_protocol_interface;
  EFI_STATUS (*handle_protocol)(EFI_HANDLE handle, const guid* protocol, void** interface);
};
static_assert(offsetof(boot_services, allocate_pages) == 32);
static_assert(offsetof(boot_services, allocate_pool) == 44);
static_assert(offsetof(boot_services, install_protocol_interface) == 76);
static_assert(offsetof(boot_services, handle_protocol) == 88);

struct system_table {
  table_header hdr;
  void* firmware_vendor;
  uint32_t firmware_revision;
  void* console_in_handle;
  void* con_in;
  void* console_out_handle;
  text_output* con_out;
  void* standard_error_handle;
  void* std_err;
  void* runtime_services;
  boot_services* boot;
  uint32_t number_of_table_entries;
  void* configuration_table;
};
static_assert(offsetof(system_table, con_out) == 44);
static_assert(offsetof(system_table, boot) == 60);
static_assert(sizeof(system_table) == 72);

struct loaded_image {
  uint32_t revision;
  EFI_HANDLE parent_handle;
  system_table* system;
  EFI_HANDLE device_handle;
  void* file_path;
  void* reserved;
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  void* unload;
};
static_assert(offsetof(loaded_image, load_options_size) == 24);
static_assert(offsetof(loaded_image, image_base) == 32);
static_assert(offsetof(loaded_image, image_size) == 40);
static_assert(sizeof(loaded_image) == 64);

struct file {
  uint64_t revision;
  EFI_STATUS (*open)(file* self, file** opened, const char16_t* name, uint64_t mode, uint64_t attributes);
  EFI_STATUS (*close)(file* self);
  void* remove;
  EFI_STATUS (*read)(file* self, uint32_t* size, void* buffer);
  void* write;
  EFI_STATUS (*get_position)(file* self, uint64_t* position);
  EFI_STATUS (*set_position)(file* self, uint64_t position);
};
static_assert(offsetof(file, open) == 8);
static_assert(offsetof(file, read) == 20);
static_assert(offsetof(file, get_position) == 28);
static_assert(offsetof(file, set_position) == 32);

struct simple_file_system {
  uint64_t revision;
  EFI_STATUS (*open_volume)(simple_file_system* self, file** root);
};
static_assert(offsetof(simple_file_system, open_volume) == 8);

constexpr uint32_t allocate_any_pages = 0;
constexpr uint32_t loader_code = 1;
constexpr uint32_t loader_data = 2;
constexpr uint64_t file_mode_read = 1;
constexpr uint32_t native_interface = 0;
constexpr uint32_t page_size = 4096;

// The ".compat" record of an IA32 entry.
constexpr uint8_t compat_type_entry = 1;
constexpr uint16_t machine_ia32 = 0x014c;

using compat_entry = EFI_STATUS (*)(EFI_HANDLE image, system_table* system);

system_table* st;

void print(const char16_t* text) { st->con_out->output_string(st->con_out, text); }

void print_hex(uint32_t value) {
  char16_t text[11] = u"0x";
  for (int i = 0; i < 8; i++) text[2 + i] = u"0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
  text[10] = 0;
  print(text);
}

EFI_STATUS fail(const char16_t* what, EFI_STATUS status) {
  print(u"compat-loader: ");
  print(what);
  print(u": ");
  print_hex(status);
  print(u"\r\n");
  return status;
}

uint32_t read_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t read_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void copy_bytes(uint8_t* to, const uint8_t* from, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) to[i] = from[i];
}
void zero_bytes(uint8_t* to, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) to[i] = 0;
}

// The load options' words: the program name, the file, then the rest as
// it stands (the command line). Null-terminated in place.
struct arguments {
  char16_t* file = nullptr;
  char16_t* cmdline = nullptr;
  uint32_t cmdline_bytes = 0;
};

arguments split_options(char16_t* options, uint32_t bytes) {
  arguments args;
  const uint32_t n = bytes / 2;
  uint32_t i = 0;
  auto skip_spaces = [&] {
    while (i < n && options[i] == u' ') i++;
  };
  auto skip_word = [&] {
    while (i < n && options[i] && options[i] != u' ') i++;
  };
  skip_spaces();
  skip_word();
  skip_spaces();
  if (i >= n || !options[i]) return args;
  args.file = options + i;
  skip_word();
  const bool more = i < n && options[i] == u' ';
  if (i < n) options[i++] = 0;
  if (!more) return args;
  skip_spaces();
  args.cmdline = options + i;
  uint32_t end = i;
  while (end < n && options[end]) end++;
  args.cmdline_bytes = (end - i + 1) * 2;
  return args;
}

EFI_STATUS read_file(EFI_HANDLE device, const char16_t* name, uint8_t** data, uint32_t* size) {
  simple_file_system* fs = nullptr;
  EFI_STATUS status = st->boot->handle_protocol(device, &simple_file_system_guid, reinterpret_cast<void**>(&fs));
  if (status) return fail(u"no file system on the loader's device", status);
  file* root = nullptr;
  status = fs->open_volume(fs, &root);
  if (status) return fail(u"cannot open the volume", status);
  file* f = nullptr;
  status = root->open(root, &f, name, file_mode_read, 0);
  root->close(root);
  if (status) return fail(u"cannot open the image file", status);
  uint64_t end = 0;
  status = f->set_position(f, ~uint64_t(0));
  if (!status) status = f->get_position(f, &end);
  if (!status) status = f->set_position(f, 0);
  if (status || end == 0 || end > 0x40000000) {
    f->close(f);
    return fail(u"cannot size the image file", status ? status : EFI_LOAD_ERROR);
  }
  uint64_t buffer = 0;
  status = st->boot->allocate_pages(allocate_any_pages, loader_data, uint32_t((end + page_size - 1) / page_size),
                                    &buffer);
  if (status) {
    f->close(f);
    return fail(u"no memory for the image file", status);
  }
  uint32_t got = uint32_t(end);
  status = f->read(f, &got, reinterpret_cast<void*>(uint32_t(buffer)));
  f->close(f);
  if (status || got != end) return fail(u"cannot read the image file", status ? status : EFI_LOAD_ERROR);
  *data = reinterpret_cast<uint8_t*>(uint32_t(buffer));
  *size = got;
  return EFI_SUCCESS;
}

// Lays the PE image out at fresh pages and returns the IA32 entry that its
// ".compat" section names.
EFI_STATUS lay_out(const uint8_t* data, uint32_t size, uint8_t** base, uint32_t* image_size, compat_entry* entry) {
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return fail(u"not a PE image", EFI_LOAD_ERROR);
  const uint32_t pe = read_u32(data + 0x3c);
  if (pe > size - 24 || read_u32(data + pe) != 0x4550) return fail(u"not a PE image", EFI_LOAD_ERROR);
  const uint32_t sections = read_u16(data + pe + 6);
  const uint32_t optional_size = read_u16(data + pe + 20);
  const uint8_t* optional = data + pe + 24;
  const uint8_t* table = optional + optional_size;
  if (uint32_t(table - data) + sections * 40 > size) return fail(u"PE section table out of the file", EFI_LOAD_ERROR);
  const uint32_t span = read_u32(optional + 56);
  const uint32_t headers = read_u32(optional + 60);
  if (headers > size || headers > span) return fail(u"PE headers out of the file", EFI_LOAD_ERROR);

  uint64_t memory = 0;
  EFI_STATUS status = st->boot->allocate_pages(allocate_any_pages, loader_code, (span + page_size - 1) / page_size,
                                               &memory);
  if (status) return fail(u"no memory for the image", status);
  uint8_t* image = reinterpret_cast<uint8_t*>(uint32_t(memory));
  zero_bytes(image, span);
  copy_bytes(image, data, headers);

  const uint8_t* compat = nullptr;
  uint32_t compat_size = 0;
  for (uint32_t i = 0; i < sections; i++) {
    const uint8_t* s = table + 40 * i;
    const uint32_t virtual_size = read_u32(s + 8), address = read_u32(s + 12);
    const uint32_t raw_size = read_u32(s + 16), raw_offset = read_u32(s + 20);
    const uint32_t n = raw_size < virtual_size ? raw_size : virtual_size;
    if (address > span || virtual_size > span - address || raw_offset > size || n > size - raw_offset)
      return fail(u"PE section out of the image", EFI_LOAD_ERROR);
    copy_bytes(image + address, data + raw_offset, n);
    static constexpr uint8_t compat_name[8] = {'.', 'c', 'o', 'm', 'p', 'a', 't', 0};
    bool same = true;
    for (int k = 0; k < 8; k++) same = same && s[k] == compat_name[k];
    if (same) {
      compat = image + address;
      compat_size = virtual_size;
    }
  }
  if (!compat) return fail(u"no .compat section", EFI_UNSUPPORTED);
  // Records {u8 type, u8 size, u16 machine, u32 entry}; a zero type ends
  // the list.
  for (uint32_t at = 0; at + 2 <= compat_size && compat[at] != 0;) {
    const uint8_t record_size = compat[at + 1];
    if (record_size < 2 || at + record_size > compat_size) break;
    if (compat[at] == compat_type_entry && record_size >= 8 && read_u16(compat + at + 2) == machine_ia32) {
      const uint32_t offset = read_u32(compat + at + 4);
      if (offset >= span) break;
      *base = image;
      *image_size = span;
      *entry = reinterpret_cast<compat_entry>(image + offset);
      return EFI_SUCCESS;
    }
    at += record_size;
  }
  return fail(u"no IA32 entry in the .compat section", EFI_UNSUPPORTED);
}

}  // namespace

extern "C" EFI_STATUS loader_entry(EFI_HANDLE self, system_table* system) {
  st = system;
  loaded_image* me = nullptr;
  EFI_STATUS status = st->boot->handle_protocol(self, &loaded_image_guid, reinterpret_cast<void**>(&me));
  if (status) return fail(u"no loaded image", status);
  arguments args = split_options(static_cast<char16_t*>(me->load_options), me->load_options_size);
  if (!args.file) return fail(u"usage: compat-loader.efi FILE [COMMAND LINE]", EFI_INVALID_PARAMETER);

  uint8_t* data = nullptr;
  uint32_t size = 0;
  status = read_file(me->device_handle, args.file, &data, &size);
  if (status) return status;
  uint8_t* base = nullptr;
  uint32_t span = 0;
  compat_entry entry = nullptr;
  status = lay_out(data, size, &base, &span, &entry);
  if (status) return status;

  loaded_image* image = nullptr;
  status = st->boot->allocate_pool(loader_data, sizeof(loaded_image), reinterpret_cast<void**>(&image));
  if (status) return fail(u"no memory for the loaded image", status);
  zero_bytes(reinterpret_cast<uint8_t*>(image), sizeof(*image));
  image->revision = 0x1000;
  image->parent_handle = self;
  image->system = st;
  image->device_handle = me->device_handle;
  image->load_options_size = args.cmdline_bytes;
  image->load_options = args.cmdline;
  image->image_base = base;
  image->image_size = span;
  image->image_code_type = loader_code;
  image->image_data_type = loader_data;
  EFI_HANDLE handle = nullptr;
  status = st->boot->install_protocol_interface(&handle, &loaded_image_guid, native_interface, image);
  if (status) return fail(u"cannot install the loaded image", status);

  print(u"compat-loader: entering the .compat entry\r\n");
  status = entry(handle, st);
  return fail(u"the .compat entry returned", status);
}
