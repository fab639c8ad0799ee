/*
 * Provides UEFI protocols as host objects whose services answer from fields that a test sets and
 * log the calls they receive. A constructor fills in the protocol's function pointers and
 * install() hands the protocol's address to Firmware, so an object must stay in place while it is
 * in use. Except for text conversion, a service gets back to its object by casting the protocol
 * pointer, which relies on the protocol being the first member. Volume adds a second layer:
 * opening creates handle objects that the volume owns, and their services look their path up again
 * in the volume's maps. Scripted failures are mostly checked after the call is logged, so a test
 * can see refused calls too.
 */
#include "fake-devices.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fake {

namespace {

// Results that a protocol hands over to its caller come from the current firmware's pool, so the
// caller can release them as pool memory. Returns null when the allocation fails.
void* pool_copy(const void* data, size_t size) {
  void* p = nullptr;
  if (Firmware::current().boot_services()->AllocatePool(EfiBootServicesData, size, &p) != EFI_SUCCESS) return nullptr;
  memcpy(p, data, size);
  return p;
}

template <typename Owner, typename Protocol>
Owner* owner_of(Protocol* protocol) {
  // The cast holds because the protocol sits at offset zero, which the owners' constructors assert
  // at compile time.
  return reinterpret_cast<Owner*>(protocol);  // the protocol is the owner's first member
}

}  // namespace

// ---- graphics output ----

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(UINT32 width, UINT32 height, EFI_GRAPHICS_PIXEL_FORMAT format,
                                              EFI_PIXEL_BITMASK masks, UINT32 pixels_per_scan_line) {
  // A scan-line length of zero stands for rows without padding: width 800 then gives 800, while an
  // explicit 832 is kept.
  return {0, width, height, format, masks, pixels_per_scan_line ? pixels_per_scan_line : width};
}

namespace {
struct gop_services {
  static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 n, UINTN* size,
                                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    Gop& g = *owner_of<Gop>(self);
    g.query_calls++;
    if (!size || !info) return EFI_INVALID_PARAMETER;
    if (n >= g.modes.size()) return EFI_INVALID_PARAMETER;
    // A listed mode number fails even though it is in range, which gives a gap in the middle of an
    // enumeration.
    if (g.failing_queries.count(n)) return EFI_DEVICE_ERROR;
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(pool_copy(&g.modes[n], sizeof(g.modes[n])));
    *size = sizeof(g.modes[n]);
    return *info ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 n) {
    Gop& g = *owner_of<Gop>(self);
    g.set_mode_calls.push_back(n);
    // A scripted status returns before select(), so the current mode and the screen contents stay
    // as they were.
    if (g.set_mode_status != EFI_SUCCESS) return g.set_mode_status;
    if (n >= g.modes.size()) return EFI_UNSUPPORTED;
    g.select(n);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                               UINTN h, UINTN delta) {
    Gop& g = *owner_of<Gop>(self);
    g.blt_calls.push_back({op, sx, sy, dx, dy, w, h, delta});
    // With blt_status set and no failing_operation, every operation fails. Naming an operation
    // limits the failure to that one.
    if (g.blt_status && (!g.failing_operation || *g.failing_operation == op)) return *g.blt_status;
    if (!buffer || w == 0 || h == 0) return EFI_INVALID_PARAMETER;
    const UINTN sw = g.current.HorizontalResolution, sh = g.current.VerticalResolution;
    // Delta is the length of a buffer row in bytes. With 4-byte pixels 3200 means 800 pixels per
    // row, and zero means that rows are exactly w pixels long.
    const UINTN stride = delta ? delta / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) : w;
    // Written with subtractions so that huge coordinates cannot wrap round in a sum. On a screen
    // 800 wide, x = 790 leaves 10 pixels, so w = 20 is refused.
    auto fits = [&](UINTN x, UINTN y) { return x <= sw && w <= sw - x && y <= sh && h <= sh - y; };
    switch (op) {
      case EfiBltVideoFill:
        if (!fits(dx, dy)) return EFI_INVALID_PARAMETER;
        // A fill reads a single pixel from the buffer and repeats it, so stride and source
        // coordinates play no part.
        for (UINTN y = 0; y < h; y++)
          for (UINTN x = 0; x < w; x++) g.pixel(dx + x, dy + y) = *buffer;
        return EFI_SUCCESS;
      case EfiBltVideoToBltBuffer:
        if (!fits(sx, sy)) return EFI_INVALID_PARAMETER;
        // Here the destination coordinates index the buffer and the source ones the screen; the
        // copy to the screen below swaps these roles. Just the screen side is checked, so the
        // caller must supply a large enough buffer.
        for (UINTN y = 0; y < h; y++)
          for (UINTN x = 0; x < w; x++) buffer[(dy + y) * stride + dx + x] = g.pixel(sx + x, sy + y);
        return EFI_SUCCESS;
      case EfiBltBufferToVideo:
        if (!fits(dx, dy)) return EFI_INVALID_PARAMETER;
        for (UINTN y = 0; y < h; y++)
          for (UINTN x = 0; x < w; x++) g.pixel(dx + x, dy + y) = buffer[(sy + y) * stride + sx + x];
        return EFI_SUCCESS;
      // A copy from video to video ends up here.
      default:
        return EFI_UNSUPPORTED;
    }
  }
};
}  // namespace

Gop::Gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> m, UINT32 current_mode, UINT64 frame_buffer_base)
    : modes(std::move(m)) {
  static_assert(offsetof(Gop, protocol) == 0);
  protocol.QueryMode = gop_services::query_mode;
  protocol.SetMode = gop_services::set_mode;
  protocol.Blt = gop_services::blt;
  // The protocol points at this object's own mode, and mode.Info at its own current, so a bitwise
  // copy of a Gop would still refer to the first object.
  protocol.Mode = &mode;
  mode.MaxMode = UINT32(modes.size());
  mode.FrameBufferBase = frame_buffer_base;
  // Comes last because it fills in the remaining mode fields. An index outside modes throws from
  // at().
  select(current_mode);
}

void Gop::select(UINT32 n) {
  mode.Mode = n;
  // Info refers to this copy, not to the entry in modes, so a test can alter what the active mode
  // reports without changing what QueryMode returns.
  current = modes.at(n);
  mode.Info = &current;
  mode.SizeOfInfo = sizeof(current);
  // Counts padded rows at 4 bytes per pixel: 1024 by 768 without padding gives 3145728. The screen
  // vector below holds visible pixels alone.
  mode.FrameBufferSize = UINTN(current.PixelsPerScanLine) * current.VerticalResolution * 4;
  // Selecting a mode discards earlier drawing. The uneven fill pattern lets a test tell untouched
  // pixels from ones painted black.
  screen.assign(UINTN(current.HorizontalResolution) * current.VerticalResolution, {0x11, 0x22, 0x33, 0x44});
}

// ---- console control ----

namespace {
struct console_control_services {
  static EFI_STATUS EFIAPI get_mode(EFI_CONSOLE_CONTROL_PROTOCOL* self, EFI_CONSOLE_CONTROL_SCREEN_MODE* mode,
                                    BOOLEAN* graphics_exists, BOOLEAN* std_in_locked) {
    ConsoleControl& c = *owner_of<ConsoleControl>(self);
    if (c.get_mode_status != EFI_SUCCESS) return c.get_mode_status;
    if (!mode) return EFI_INVALID_PARAMETER;
    *mode = c.mode;
    // These two results are optional for the caller and fixed here; the mode is the one that must
    // have somewhere to go.
    if (graphics_exists) *graphics_exists = true;
    if (std_in_locked) *std_in_locked = false;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI set_mode(EFI_CONSOLE_CONTROL_PROTOCOL* self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
    ConsoleControl& c = *owner_of<ConsoleControl>(self);
    c.set_mode_calls.push_back(mode);
    if (c.set_mode_status != EFI_SUCCESS) return c.set_mode_status;
    // Reached on success alone, so after a refused call get_mode still reports the old mode.
    c.mode = mode;
    return EFI_SUCCESS;
  }
};
}  // namespace

ConsoleControl::ConsoleControl() {
  static_assert(offsetof(ConsoleControl, protocol) == 0);
  protocol.GetMode = console_control_services::get_mode;
  protocol.SetMode = console_control_services::set_mode;
}

EFI_HANDLE ConsoleControl::install(Firmware& fw) { return fw.install(nullptr, &protocol); }

EFI_HANDLE Gop::install(Firmware& fw, bool console_out, EFI_HANDLE handle) {
  // The console-out GUID acts as a tag on the handle, so its interface pointer just needs to be a
  // valid address, and one static byte block serves all instances.
  static int marker;
  handle = fw.install(handle, &protocol);
  // Uses the handle returned by the first install, so that the tag and the graphics protocol sit
  // on the same one.
  if (console_out) fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &marker);
  return handle;
}

// ---- PCI ----

namespace {
struct pci_services {
  static EFI_STATUS EFIAPI read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                UINTN count, void* buffer) {
    PciFunction& p = *owner_of<PciFunction>(self);
    // One 16-bit access lying within config is the supported form; other widths and counts are
    // refused.
    if (width != EfiPciIoWidthUint16 || count != 1 || offset + 2 > p.config.size() || !buffer)
      return EFI_INVALID_PARAMETER;
    if (p.failing_reads.count(offset)) return EFI_DEVICE_ERROR;
    memcpy(buffer, &p.config[offset], 2);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                 UINTN count, void* buffer) {
    PciFunction& p = *owner_of<PciFunction>(self);
    if (width != EfiPciIoWidthUint16 || count != 1 || offset + 2 > p.config.size() || !buffer)
      return EFI_INVALID_PARAMETER;
    UINT16 value;
    memcpy(&value, buffer, 2);
    // Logged before the scripted failure, so a failed write appears in writes while config keeps
    // its old value.
    p.writes.emplace_back(offset, value);
    if (p.failing_writes.count(offset)) return EFI_DEVICE_ERROR;
    p.write16(offset, value);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                        UINTN* function) {
    PciFunction& p = *owner_of<PciFunction>(self);
    if (p.location_status != EFI_SUCCESS) return p.location_status;
    *segment = p.segment;
    *bus = p.bus;
    *device = p.device;
    *function = p.function;
    return EFI_SUCCESS;
  }
};
}  // namespace

PciFunction::PciFunction(UINT16 vendor, UINT16 device_id, UINT16 class_code, UINTN bus_number, UINTN device_number)
    : bus(bus_number), device(device_number) {
  static_assert(offsetof(PciFunction, protocol) == 0);
  protocol.Pci.Read = pci_services::read;
  protocol.Pci.Write = pci_services::write;
  protocol.GetLocation = pci_services::get_location;
  write16(0x00, vendor);
  write16(0x02, device_id);
  // The 16-bit value covers subclass and base class. On a little-endian host 0x0300 puts 0x00 at
  // offset 0x0a and 0x03 at 0x0b, which is a VGA display.
  write16(0x0a, class_code);
}

EFI_HANDLE PciFunction::install(Firmware& fw) { return fw.install(nullptr, &protocol); }

UINT16 PciFunction::read16(UINT32 offset) const {
  UINT16 v;
  // Copying bytes allows odd offsets. The caller has to keep offset + 2 within config, as the
  // protocol services do before they call write16.
  memcpy(&v, &config[offset], 2);
  return v;
}

void PciFunction::write16(UINT32 offset, UINT16 value) { memcpy(&config[offset], &value, 2); }

void PciFunction::set_rom(std::vector<UINT8> bytes, std::optional<UINT64> claimed_size) {
  rom = std::move(bytes);
  // The protocol points into rom, so images are replaced through this method, which refreshes the
  // pointer and the size together.
  protocol.RomImage = rom.empty() ? nullptr : rom.data();
  // A claimed size may differ from the real one, for example 1024 for an image of 512 bytes, to
  // present inconsistent firmware data.
  protocol.RomSize = claimed_size ? *claimed_size : rom.size();
}

// ---- SMBIOS ----

namespace {
struct smbios_services {
  static EFI_STATUS EFIAPI get_next(const EFI_SMBIOS_PROTOCOL* self, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                                    EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE*) {
    auto& s = *reinterpret_cast<Smbios*>(const_cast<EFI_SMBIOS_PROTOCOL*>(self));
    if (!handle || !record) return EFI_INVALID_PARAMETER;
    // A handle is the index of a record. The reserved value starts the walk at 0, and handle 1
    // resumes it at 2, so passing back the returned handle visits the records in order.
    size_t start = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : size_t(*handle) + 1;
    for (size_t i = start; i < s.records.size(); i++) {
      // The first byte of a record is its type. A null type pointer accepts any record.
      if (type && s.records[i][0] != *type) continue;
      *handle = EFI_SMBIOS_HANDLE(i);
      *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(s.records[i].data());
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};
}  // namespace

Smbios::Smbios(const std::vector<SmbiosStructure>& structures) {
  static_assert(offsetof(Smbios, protocol) == 0);
  protocol.GetNext = smbios_services::get_next;
  for (size_t i = 0; i < structures.size(); i++) {
    const SmbiosStructure& s = structures[i];
    // The header is type, length and a little-endian handle. The length covers header and
    // formatted area but not the strings, so 20 formatted bytes give 24. One byte holds it, which
    // limits the formatted area to 251 bytes.
    std::vector<UINT8> r = {s.type, UINT8(4 + s.formatted.size()), UINT8(i), 0};
    r.insert(r.end(), s.formatted.begin(), s.formatted.end());
    for (const std::string& text : s.strings) r.insert(r.end(), text.c_str(), text.c_str() + text.size() + 1);
    // A string area ends with an extra NUL. Strings "A" and "B" become A 0 B 0 0, and a structure
    // without strings still needs two zeros.
    if (s.strings.empty()) r.push_back(0);
    r.push_back(0);
    records.push_back(std::move(r));
  }
}

EFI_HANDLE Smbios::install(Firmware& fw) { return fw.install(nullptr, &protocol); }

void Smbios::install_table(Firmware& fw) {
  table.clear();
  for (const auto& r : records) table.insert(table.end(), r.begin(), r.end());
  // A type 127 structure marks the end of the table; its two zeros are the empty string area.
  table.insert(table.end(), {127, 4, 0xff, 0xfe, 0, 0});
  // Lays out the 24-byte 64-bit entry point: length at 6, major version at 7, table size at 0x0c
  // and table address at 0x10.
  entry_point.assign(0x18, 0);
  memcpy(entry_point.data(), "_SM3_", 5);
  entry_point[6] = 0x18;
  entry_point[7] = 3;
  const UINT32 size = UINT32(table.size());
  // Taken once the table is complete, because adding bytes could move its storage. The entry point
  // refers to this vector, so it must stay unchanged afterwards.
  const UINT64 address = UINT64(uintptr_t(table.data()));
  memcpy(&entry_point[0x0c], &size, 4);
  memcpy(&entry_point[0x10], &address, 8);
  EFI_GUID guid = efi_guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
  EXPECT_EQ(fw.boot_services()->InstallConfigurationTable(&guid, entry_point.data()), EFI_SUCCESS);
}

// ---- files ----

struct Volume::file {
  // Has to stay the first member, since file_services::of casts the protocol pointer straight to
  // the file.
  EFI_FILE_PROTOCOL protocol{};
  Volume* volume;
  std::u16string path;  // canonical: no leading backslash; empty: the root
  bool directory = false;
  bool writable = false;
  UINT64 position = 0;  // bytes read, or entries listed
  // Closing clears this flag but keeps the object in the volume, so a later use of the handle can
  // be detected.
  bool open = true;
};

namespace {

std::u16string canonical(const std::u16string& p) {
  size_t i = 0;
  while (i < p.size() && p[i] == u'\\') i++;
  // Both "\EFI\a" and "EFI\a" become "EFI\a", and "\" becomes the empty root path. Letter case and
  // inner separators are kept.
  return p.substr(i);
}

struct file_services {
  static Volume::file& of(EFI_FILE_PROTOCOL* self) { return *reinterpret_cast<Volume::file*>(self); }

  // The key in files (or a failure set) that names canonical path p.
  template <typename C>
  static const std::u16string* key_of(const C& c, const std::u16string& p) {
    // Tests may write keys with or without a leading backslash, so the search compares canonical
    // forms. The pointer returned leads to the key as spelled in the container, which is what at()
    // needs, and lasts as long as that element.
    for (const auto& e : c) {
      const std::u16string& k = key(e);
      if (canonical(k) == p) return &k;
    }
    return nullptr;
  }
  // The two overloads let key_of walk sets of paths and maps keyed by path with the same loop.
  static const std::u16string& key(const std::u16string& k) { return k; }
  template <typename V>
  static const std::u16string& key(const std::pair<const std::u16string, V>& e) {
    return e.first;
  }

  // Every directory: the named ones and all above a file or directory.
  static std::set<std::u16string> all_directories(const Volume& v) {
    std::set<std::u16string> dirs = {u""};
    auto add_parents = [&](const std::u16string& p) {
      // Adds the text before each separator: "EFI\boot\a.efi" yields "EFI" and "EFI\boot". Tests
      // therefore need not declare the directories above a file.
      for (size_t i = 0; i < p.size(); i++)
        if (p[i] == u'\\') dirs.insert(p.substr(0, i));
    };
    for (const auto& [k, data] : v.files) add_parents(canonical(k));
    for (const auto& d : v.directories) {
      dirs.insert(canonical(d));
      add_parents(canonical(d));
    }
    return dirs;
  }

  static std::u16string leaf(const std::u16string& p) {
    const size_t slash = p.rfind(u'\\');
    return slash == std::u16string::npos ? p : p.substr(slash + 1);
  }
  static std::u16string parent(const std::u16string& p) {
    const size_t slash = p.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash);
  }

  struct entry {
    std::u16string path;
    bool directory;
  };
  // The entries directly below dir, in reverse name order.
  static std::vector<entry> listing(const Volume& v, const std::u16string& dir) {
    std::map<std::u16string, bool> below;
    for (const auto& [k, data] : v.files) {
      const std::u16string p = canonical(k);
      // The empty path is left out because the parent of the root is also empty, and the root
      // would otherwise list itself.
      if (!p.empty() && parent(p) == dir) below[p] = false;
    }
    // Runs after the files, so a name used for both a file and a directory is listed once, as a
    // directory.
    for (const auto& d : all_directories(v))
      if (!d.empty() && parent(d) == dir) below[d] = true;
    std::vector<entry> out;
    for (auto it = below.rbegin(); it != below.rend(); ++it) out.push_back({it->first, it->second});
    return out;
  }

  static UINT64 file_size(const Volume& v, const std::u16string& p) {
    // An entry in info_sizes overrides the real length, so the size reported can disagree with the
    // bytes that reads deliver.
    if (const std::u16string* k = key_of(v.info_sizes, p)) return v.info_sizes.at(*k);
    const std::u16string* k = key_of(v.files, p);
    return k ? v.files.at(*k).size() : 0;
  }

  // Writes the information record of p into buffer when *size suffices.
  static EFI_STATUS fill_info(const Volume& v, const std::u16string& p, bool directory, UINTN* size, void* buffer) {
    const std::u16string name = leaf(p);
    // The name is stored in 2-byte units with its terminator, so "a.txt" adds 12 bytes to the
    // fixed part.
    const UINTN needed = sizeof(EFI_FILE_INFO) + (name.size() + 1) * 2;
    // The buffer is not touched on this path, so a caller may ask with size zero, allocate what is
    // reported and call again.
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    memset(info, 0, needed);
    info->Size = needed;
    info->FileSize = directory ? 0 : file_size(v, p);
    info->PhysicalSize = info->FileSize;
    info->Attribute = directory ? EFI_FILE_DIRECTORY : 0;
    // Extra attributes are added to the directory bit and cannot remove it.
    if (const std::u16string* k = key_of(v.attributes, p)) info->Attribute |= v.attributes.at(*k);
    memcpy(info->FileName, name.c_str(), (name.size() + 1) * 2);
    *size = needed;
    return EFI_SUCCESS;
  }

  static EFI_FILE_PROTOCOL* new_file(Volume& v, std::u16string path, bool directory) {
    auto f = std::make_unique<Volume::file>();
    f->protocol.Revision = 0x00010000;
    f->protocol.Open = open;
    f->protocol.Close = close;
    f->protocol.Read = read;
    f->protocol.GetInfo = get_info;
    f->protocol.Write = write;
    f->protocol.SetPosition = set_position;
    f->protocol.Flush = flush;
    f->volume = &v;
    f->path = std::move(path);
    f->directory = directory;
    v.open_handles++;
    // Files are allocated one by one, so the protocol pointer returned stays valid when later
    // opens add more handles. Closing does not free them; the volume does that at its own end.
    v.handles.push_back(std::move(f));
    return &v.handles.back()->protocol;
  }

  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                                UINT64) {
    Volume::file& from = of(self);
    Volume& v = *from.volume;
    // Plain read and read with write are the accepted modes; a request that includes create is
    // refused.
    const bool writing = mode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    if (!out || !name || (mode != EFI_FILE_MODE_READ && !writing)) return EFI_INVALID_PARAMETER;
    v.opened.emplace_back(name);
    if (!from.directory) return EFI_INVALID_PARAMETER;
    if (writing && v.read_only) return EFI_WRITE_PROTECTED;

    const std::u16string given = name;
    // An empty name, a leading backslash or a root handle resolves from the root. From "EFI", the
    // name "boot\x" becomes "EFI\boot\x". Dots get no special treatment.
    const std::u16string path =
        given.empty() || given[0] == u'\\' || from.path.empty() ? canonical(given) : from.path + u"\\" + given;

    // Checked before the lookup, so a path can fail to open whether or not it exists.
    if (const std::u16string* k = key_of(v.failing_opens, path)) {
      // Hands out a handle together with the error. It counts in open_handles like one from a
      // successful open.
      if (v.failed_open_leaves_handle) *out = new_file(v, path, false);
      return v.failing_opens.at(*k);
    }
    if (key_of(v.files, path)) {
      *out = new_file(v, path, false);
      of(*out).writable = writing;
      return EFI_SUCCESS;
    }
    // Files are looked up first, so this is reached for names that are directories alone.
    if (all_directories(v).count(path)) {
      *out = new_file(v, path, true);
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL* self) {
    Volume::file& f = of(self);
    // Returning here keeps a second close from lowering open_handles again and hiding a handle
    // that really was left open.
    if (!f.open) {
      ADD_FAILURE() << "fake volume: a file was closed twice";
      return EFI_INVALID_PARAMETER;
    }
    f.open = false;
    f.volume->open_handles--;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
    Volume::file& f = of(self);
    Volume& v = *f.volume;
    if (!size || !f.open) return EFI_INVALID_PARAMETER;
    // Holds the size asked for, before failures or limits change it.
    v.read_sizes.push_back(*size);
    if (key_of(v.failing_reads, f.path)) return EFI_DEVICE_ERROR;

    if (f.directory) {
      // Raw listings replace the generated records with a test's own bytes, one record per read,
      // which allows malformed directory entries.
      if (const std::u16string* k = key_of(v.raw_listings, f.path)) {
        const auto& records = v.raw_listings.at(*k);
        if (f.position >= records.size()) {
          *size = 0;
          return EFI_SUCCESS;
        }
        const std::vector<UINT8>& record = records[f.position];
        // The position stays put, so a retry with a larger buffer gets the same record.
        if (*size < record.size()) {
          *size = record.size();
          return EFI_BUFFER_TOO_SMALL;
        }
        // An empty record reports size zero, just as the end of the directory does, although the
        // position moves on to the next one.
        if (!record.empty()) memcpy(buffer, record.data(), record.size());
        *size = record.size();
        f.position++;
        return EFI_SUCCESS;
      }
      // Built afresh for each read, with position as an index into it, so the volume's contents
      // should not change in the middle of a listing.
      const std::vector<entry> entries = listing(v, f.path);
      if (f.position >= entries.size()) {
        *size = 0;
        return EFI_SUCCESS;
      }
      const entry& e = entries[f.position];
      const EFI_STATUS err = fill_info(v, e.path, e.directory, size, buffer);
      if (err == EFI_SUCCESS) f.position++;
      return err;
    }

    // The limit is compared with where the read starts. With a limit of 4096, a read at 0 succeeds
    // and the next one, starting at 4096, fails.
    if (const std::u16string* k = key_of(v.fail_read_after, f.path))
      if (f.position >= v.fail_read_after.at(*k)) return EFI_DEVICE_ERROR;
    const std::vector<UINT8>& data = v.files.at(*key_of(v.files, f.path));
    const bool empty = key_of(v.empty_reads, f.path) != nullptr;
    // Testing the position first keeps the unsigned subtraction from wrapping. In a file of 10000
    // bytes, a request for 4096 at 8192 yields 1808, and at the end it yields zero with success.
    UINTN n = empty || f.position >= data.size() ? 0 : std::min<UINTN>(*size, data.size() - f.position);
    // A nonzero read_limit forces short reads, so callers have to loop until they have what they
    // need.
    if (v.read_limit) n = std::min(n, v.read_limit);
    memcpy(buffer, data.data() + f.position, n);
    f.position += n;
    *size = n;
    return EFI_SUCCESS;
  }

  // The scripted failure of this call of the named service, if any; counts the call.
  static bool scripted(Volume& v, const std::string& call, EFI_STATUS* status) {
    // Calls are numbered from zero per service name over the whole volume, so nth 1 fails the
    // second Write whichever handle makes it.
    const size_t nth = v.call_counts[call]++;
    for (const auto& f : v.failing_calls)
      if (f.call == call && f.nth == nth) {
        *status = f.status;
        return true;
      }
    return false;
  }

  static EFI_STATUS EFIAPI write(EFI_FILE_PROTOCOL* self, UINTN* size, const void* buffer) {
    Volume::file& f = of(self);
    Volume& v = *f.volume;
    if (!size || !f.open || f.directory || (*size && !buffer)) return EFI_INVALID_PARAMETER;
    v.file_calls.push_back("Write(" + std::to_string(*size) + ")");
    // Comes before the scripted check, so a write refused for access is listed in file_calls but
    // does not use up a number there.
    if (!f.writable) return EFI_ACCESS_DENIED;
    EFI_STATUS status;
    if (scripted(v, "Write", &status)) return status;
    std::vector<UINT8>& data = v.files.at(*key_of(v.files, f.path));
    // A nonzero write_limit makes a long write succeed partially, with the smaller count returned
    // in size.
    const UINTN n = v.write_limit ? std::min(*size, v.write_limit) : *size;
    // Grows the file but does not shorten it. Writing 4 bytes at 12 into a 10-byte file makes it
    // 16 long, with zeros at 10 and 11.
    if (data.size() < f.position + n) data.resize(f.position + n);
    memcpy(data.data() + f.position, buffer, n);
    f.position += n;
    *size = n;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI set_position(EFI_FILE_PROTOCOL* self, UINT64 position) {
    Volume::file& f = of(self);
    Volume& v = *f.volume;
    // Directories are refused, so a listing cannot be rewound through its handle; a fresh open
    // starts it again.
    if (!f.open || f.directory) return EFI_UNSUPPORTED;
    v.file_calls.push_back("SetPosition(" + std::to_string(position) + ")");
    EFI_STATUS status;
    if (scripted(v, "SetPosition", &status)) return status;
    f.position = position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI flush(EFI_FILE_PROTOCOL* self) {
    Volume::file& f = of(self);
    Volume& v = *f.volume;
    if (!f.open) return EFI_INVALID_PARAMETER;
    v.file_calls.push_back("Flush");
    if (!f.writable) return EFI_ACCESS_DENIED;
    EFI_STATUS status;
    if (scripted(v, "Flush", &status)) return status;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer) {
    Volume::file& f = of(self);
    if (!type || *type != EFI_FILE_INFO_ID || !size) return EFI_UNSUPPORTED;
    // Fails the query by path while the file itself can still be opened and read.
    if (key_of(f.volume->failing_info, f.path)) return EFI_DEVICE_ERROR;
    return fill_info(*f.volume, f.path, f.directory, size, buffer);
  }

  static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    Volume& v = *reinterpret_cast<Volume*>(self);
    v.open_volume_calls++;
    if (v.open_volume_status != EFI_SUCCESS) return v.open_volume_status;
    *root = new_file(v, u"", true);
    return EFI_SUCCESS;
  }
};
}  // namespace

Volume::Volume() {
  static_assert(offsetof(Volume, protocol) == 0);
  protocol.Revision = 0x00010000;
  protocol.OpenVolume = file_services::open_volume;
}

Volume::~Volume() {
  // Turns a forgotten close into a test failure. Root handles from open_volume count too, so they
  // need closing as well.
  if (open_handles) ADD_FAILURE() << "fake volume: " << open_handles << " file handles left open";
}

EFI_HANDLE Volume::install(Firmware& fw, EFI_HANDLE handle) { return fw.install(handle, &protocol); }

// ---- device paths from text ----

namespace {
struct text_services {
  // Text conversion receives no protocol pointer, so the object is found through this static one.
  // The latest install wins, and that object must still exist when a conversion runs.
  static TextToPath*& live() {
    static TextToPath* t = nullptr;
    return t;
  }
  static EFI_DEVICE_PATH_PROTOCOL* EFIAPI to_path(const CHAR16* text) {
    TextToPath& t = *live();
    std::u16string rest = text;
    t.texts.push_back(rest);
    std::vector<UINT8> bytes;
    // The first prefix that matches supplies ready-made nodes and just the remaining text is
    // encoded. The stored path must end with a 4-byte end node, which is cut off so that more can
    // follow.
    for (auto& [prefix, path] : t.prefixes)
      if (rest.compare(0, prefix.size(), prefix) == 0) {
        bytes.assign(path.begin(), path.end() - 4);  // without its end node
        rest = rest.substr(prefix.size());
        break;
      }
    const auto* units = reinterpret_cast<const UINT8*>(rest.c_str());
    // By default the payload is the text in 2-byte units with its terminator: "\a" takes 6 bytes,
    // for a node length of 10. Setting node_payload replaces these bytes but not the prefix
    // handling.
    const std::vector<UINT8> payload =
        t.node_payload ? *t.node_payload : std::vector<UINT8>(units, units + (rest.size() + 1) * 2);
    const size_t length = 4 + payload.size();
    // The length is little-endian and includes the 4 header bytes, so 300 is stored as 0x2c, 0x01.
    bytes.insert(bytes.end(), {t.node_type, t.node_subtype, UINT8(length), UINT8(length >> 8)});
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(pool_copy(bytes.data(), bytes.size()));
  }
};
}  // namespace

TextToPath::TextToPath() { protocol.ConvertTextToDevicePath = text_services::to_path; }

EFI_HANDLE TextToPath::install(Firmware& fw) {
  text_services::live() = this;
  return fw.install(nullptr, &protocol);
}

std::vector<UINT8> vendor_hardware_path(UINT8 pattern) {
  // The node length of 20 is the 4-byte header plus 16 identifier bytes. These count up from
  // pattern and wrap at 256, so different patterns give different paths.
  std::vector<UINT8> bytes = {HARDWARE_DEVICE_PATH, 4, 20, 0};
  for (int i = 0; i < 16; i++) bytes.push_back(UINT8(pattern + i));
  bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return bytes;
}

std::vector<UINT8> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* p = reinterpret_cast<const UINT8*>(path);
  // Steps from node to node by their stored lengths and includes the end node in the result, so a
  // 20-byte node gives 24 bytes. The path must be terminated and its node lengths nonzero, or the
  // walk does not end.
  size_t n = 0;
  while (!(p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) n += p[n + 2] | p[n + 3] << 8;
  return {p, p + n + 4};
}

// ---- the initrd provider ----

namespace {
struct provider_services {
  static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN policy,
                                     UINTN* size, void* buffer) {
    InitrdProvider& p = *reinterpret_cast<InitrdProvider*>(self);
    p.calls++;
    if (!path || policy || !size) return EFI_INVALID_PARAMETER;
    // A null buffer is the size query. The needed size is reported even when size_answer replaces
    // the usual status.
    if (!buffer || *size < p.data.size()) {
      *size = p.data.size();
      return p.size_answer ? *p.size_answer : EFI_BUFFER_TOO_SMALL;
    }
    // Affects just the loading call, after the size query has worked. Nothing is copied, though
    // delivered can still change the reported size.
    if (p.load_answer) {
      if (p.delivered) *size = *p.delivered;
      return *p.load_answer;
    }
    // The full data is copied even when delivered reports another count, which models a provider
    // whose size changes between the two calls.
    memcpy(buffer, p.data.data(), p.data.size());
    *size = p.delivered ? *p.delivered : p.data.size();
    return EFI_SUCCESS;
  }
};
}  // namespace

InitrdProvider::InitrdProvider(std::vector<UINT8> bytes) : data(std::move(bytes)) {
  static_assert(offsetof(InitrdProvider, protocol) == 0);
  protocol.LoadFile = provider_services::load_file;
  // A vendor media node of 20 bytes, header and GUID, followed by the end node. Install passes
  // this vector's storage to the firmware, so it has to live as long as the handle is used.
  path = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const EFI_GUID guid = efi_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");
  const auto* g = reinterpret_cast<const UINT8*>(&guid);
  path.insert(path.end(), g, g + 16);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
}

EFI_HANDLE InitrdProvider::install(Firmware& fw, bool install_load_file) {
  EFI_HANDLE handle = fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, path.data());
  // Leaving this out gives a handle whose device path matches but which offers no way to load.
  if (install_load_file) fw.install(handle, &protocol);
  return handle;
}

// ---- devicetree fixup ----

namespace {
struct dt_fixup_services {
  static EFI_STATUS EFIAPI fixup(EFI_DT_FIXUP_PROTOCOL* self, void* blob, UINTN* size, UINT32 flags) {
    DtFixup& f = *owner_of<DtFixup>(self);
    if (!blob || !size) return EFI_INVALID_PARAMETER;
    // Keeps the size as passed in, before a too-small answer overwrites it.
    f.calls.push_back({blob, *size, flags});
    const size_t n = f.calls.size() - 1;
    // Answers are used by call number, and calls beyond the list succeed. One too-small entry
    // therefore makes the first call fail and the retry work.
    if (n < f.answers.size() && f.answers[n].status != EFI_SUCCESS) {
      if (f.answers[n].status == EFI_BUFFER_TOO_SMALL) *size = f.answers[n].needed;
      return f.answers[n].status;
    }
    // Changes the last byte of the size given, so a test can see that the fixup ran and which
    // buffer it reached. The size must be at least 1.
    if (f.mark) static_cast<UINT8*>(blob)[*size - 1] = *f.mark;
    return EFI_SUCCESS;
  }
};
}  // namespace

DtFixup::DtFixup() {
  static_assert(offsetof(DtFixup, protocol) == 0);
  protocol.Revision = 0x00010000;
  protocol.Fixup = dt_fixup_services::fixup;
}

EFI_HANDLE DtFixup::install(Firmware& fw) { return fw.install(nullptr, &protocol); }

}  // namespace fake
