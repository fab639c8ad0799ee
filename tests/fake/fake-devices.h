// Devices and services of the fake firmware that the EFI stub's periphery
// talks to: graphics output, PCI functions, the SMBIOS protocol, a file
// system volume, the device-path-from-text protocol and an initrd
// load-file provider. Each object owns its protocol interface; install()
// puts it into the live fake firmware. Buffers they hand out come from the
// fake's pool, so the ledger sees what the code under test does not free.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols/console-control.h"
#include "efi/protocols/device-path-from-text.h"
#include "efi/protocols/dt-fixup.h"
#include "efi/protocols/graphics-output.h"
#include "efi/protocols/load-file.h"
#include "efi/protocols/pci-io.h"
#include "efi/protocols/simple-file-system.h"
#include "efi/protocols/smbios.h"
#include "fake-firmware.h"

namespace fake {

// ---- graphics output ----

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(UINT32 width, UINT32 height,
                                              EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor,
                                              EFI_PIXEL_BITMASK masks = {}, UINT32 pixels_per_scan_line = 0);

// QueryMode hands out a pool copy of a mode; SetMode switches.
struct Gop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current{};
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
  std::set<UINT32> failing_queries;
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  std::vector<UINT32> set_mode_calls;
  size_t query_calls = 0;

  // Blt works on a screen of the current mode's size (cleared when the
  // mode is selected): video fill, video to buffer and buffer to video; a
  // rectangle past the screen's edge is EFI_INVALID_PARAMETER. Each call is
  // recorded; blt_status, when set, fails the call with that status.
  struct blt_call {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
    UINTN source_x, source_y, destination_x, destination_y, width, height, delta;
  };
  std::vector<blt_call> blt_calls;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen;
  std::optional<EFI_STATUS> blt_status;
  std::optional<EFI_GRAPHICS_OUTPUT_BLT_OPERATION> failing_operation;  // only this one fails

  Gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, UINT32 current_mode, UINT64 frame_buffer_base);
  Gop(const Gop&) = delete;
  // On a new handle (or handle); with the console-out marker when asked.
  EFI_HANDLE install(Firmware& fw, bool console_out = false, EFI_HANDLE handle = nullptr);
  void select(UINT32 mode_number);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL& pixel(UINTN x, UINTN y) { return screen.at(y * current.HorizontalResolution + x); }
};

// ---- console control ----

// GetMode reports `mode`; SetMode records and switches (or fails).
struct ConsoleControl {
  EFI_CONSOLE_CONTROL_PROTOCOL protocol{};
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  EFI_STATUS get_mode_status = EFI_SUCCESS;
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> set_mode_calls;

  ConsoleControl();
  ConsoleControl(const ConsoleControl&) = delete;
  EFI_HANDLE install(Firmware& fw);
};

// ---- PCI ----

struct PciFunction {
  EFI_PCI_IO_PROTOCOL protocol{};
  std::array<UINT8, 256> config{};
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  EFI_STATUS location_status = EFI_SUCCESS;
  std::vector<UINT8> rom;
  // Configuration offsets whose 16-bit reads or writes fail.
  std::set<UINT32> failing_reads, failing_writes;
  std::vector<std::pair<UINT32, UINT16>> writes;

  PciFunction(UINT16 vendor, UINT16 device_id, UINT16 class_code, UINTN bus, UINTN device);
  PciFunction(const PciFunction&) = delete;
  EFI_HANDLE install(Firmware& fw);
  UINT16 read16(UINT32 offset) const;
  void write16(UINT32 offset, UINT16 value);
  // RomImage and RomSize from rom (or a size that claims more or less).
  void set_rom(std::vector<UINT8> bytes, std::optional<UINT64> claimed_size = std::nullopt);
};

// ---- SMBIOS ----

// A structure: its type, formatted area after the header (bytes 4 on) and
// its strings.
struct SmbiosStructure {
  UINT8 type;
  std::vector<UINT8> formatted;
  std::vector<std::string> strings;
};

struct Smbios {
  EFI_SMBIOS_PROTOCOL protocol{};
  std::vector<std::vector<UINT8>> records;  // each a whole structure, handle = index

  explicit Smbios(const std::vector<SmbiosStructure>& structures);
  EFI_HANDLE install(Firmware& fw);
  // The same structures as the firmware's SMBIOS table: a 3.x entry point
  // in the configuration table, the structures and an end structure.
  void install_table(Firmware& fw);
  std::vector<UINT8> table, entry_point;
};

// ---- files ----

// A volume: files by their path below the root as the code under test
// opens them ("a.img", "dir\\b.img"; a leading backslash counts as from the
// root), and directories: those named in directories plus every directory
// above a file or a directory. Opening from a directory handle joins its
// path and the name. A directory lists the files and directories directly
// below it, in reverse order of their names (so order is never given for
// free), each entry an EFI_FILE_INFO of exactly the size its name needs.
// Paths in the failure sets are written as in files. Reads, opens and
// closes are recorded; a handle left open fails the test.
struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
  std::map<std::u16string, std::vector<UINT8>> files;
  std::set<std::u16string> directories;
  std::set<std::u16string> failing_info, failing_reads;
  // Files whose reads succeed but bring no byte.
  std::set<std::u16string> empty_reads;
  // Opens of these paths fail with the status; with a left-behind handle
  // the firmware also writes a handle (which the caller must close).
  std::map<std::u16string, EFI_STATUS> failing_opens;
  bool failed_open_leaves_handle = false;
  // FileSize reported by GetInfo (and in listings) instead of the content's
  // size: the file changed after its information was taken.
  std::map<std::u16string, UINT64> info_sizes;
  // Reads of the file fail (EFI_DEVICE_ERROR) once this many bytes came.
  std::map<std::u16string, UINT64> fail_read_after;
  // Attribute bits reported for a file, beyond what it is.
  std::map<std::u16string, UINT64> attributes;
  // Directories whose listing is served verbatim: each Read hands out the
  // next record's bytes as the entry's file information, whatever they say
  // (for harnesses that feed outside bytes as a directory's entries); a
  // buffer too small gets EFI_BUFFER_TOO_SMALL with the record's size.
  std::map<std::u16string, std::vector<std::vector<UINT8>>> raw_listings;
  EFI_STATUS open_volume_status = EFI_SUCCESS;
  size_t open_volume_calls = 0;
  // Writing: files open with EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE
  // take Write (at the position, growing the file), SetPosition and Flush.
  // A read-only volume refuses such opens with EFI_WRITE_PROTECTED. Each
  // Write stores at most write_limit bytes (0: all). The n-th call (0 = the
  // first) of "Write", "SetPosition" or "Flush" in a failing_calls entry
  // fails with its status and changes nothing. Every such call is recorded
  // in file_calls as "Write(<bytes>)", "SetPosition(<offset>)" or "Flush".
  bool read_only = false;
  UINTN write_limit = 0;
  struct scripted_failure {
    std::string call;
    size_t nth;
    EFI_STATUS status;
  };
  std::vector<scripted_failure> failing_calls;
  std::vector<std::string> file_calls;
  std::map<std::string, size_t> call_counts;
  // Each Read delivers at most this many bytes (0: as asked).
  UINTN read_limit = 0;
  std::vector<UINTN> read_sizes;  // the sizes asked for
  std::vector<std::u16string> opened;  // the names as given to Open
  size_t open_handles = 0;

  Volume();
  Volume(const Volume&) = delete;
  ~Volume();
  EFI_HANDLE install(Firmware& fw, EFI_HANDLE handle = nullptr);

  struct file;
  std::vector<std::unique_ptr<file>> handles;
};

// ConvertTextToDevicePath: text that starts with a registered prefix
// becomes that prefix's device path followed by a file-path node of the
// rest; any other text a file-path node alone (as firmware parses a plain
// path). The path is a new pool buffer.
struct TextToPath {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol{};
  std::map<std::u16string, std::vector<UINT8>> prefixes;
  // Node type and subtype used instead of the file-path node (0: none).
  UINT8 node_type = MEDIA_DEVICE_PATH, node_subtype = MEDIA_FILEPATH_DP;
  // The node's bytes after its header instead of the rest of the text and
  // its terminating unit.
  std::optional<std::vector<UINT8>> node_payload;
  std::vector<std::u16string> texts;

  TextToPath();
  EFI_HANDLE install(Firmware& fw);
};

// A device path of one hardware vendor node with this GUID byte pattern,
// and its end (a handle for a volume that a text prefix names).
std::vector<UINT8> vendor_hardware_path(UINT8 pattern);
// The bytes of a device path up to and including its end node.
std::vector<UINT8> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path);

// ---- the initrd provider ----

// A handle with the initrd vendor media device path and a load-file
// protocol that serves data. The answers can be scripted per call.
struct InitrdProvider {
  EFI_LOAD_FILE2_PROTOCOL protocol{};
  std::vector<UINT8> path;
  std::vector<UINT8> data;
  std::optional<EFI_STATUS> size_answer;  // instead of EFI_BUFFER_TOO_SMALL
  std::optional<EFI_STATUS> load_answer;  // instead of EFI_SUCCESS
  std::optional<UINTN> delivered;         // the size reported with the bytes (or the failure)
  size_t calls = 0;

  explicit InitrdProvider(std::vector<UINT8> bytes);
  // With install_load_file false only the device path goes on the handle.
  EFI_HANDLE install(Firmware& fw, bool install_load_file = true);
};

// ---- devicetree fixup ----

// The fixup protocol: each call is recorded with the blob's bytes as they
// were; it answers from `answers` in order (a status and the size it then
// stores), then EFI_SUCCESS. On success it writes `mark` into the blob's
// last byte of the buffer it was given, so that a test sees what went in.
struct DtFixup {
  EFI_DT_FIXUP_PROTOCOL protocol{};
  struct answer {
    EFI_STATUS status;
    UINTN needed;
  };
  std::vector<answer> answers;
  struct call {
    void* blob;
    UINTN size;
    UINT32 flags;
  };
  std::vector<call> calls;
  std::optional<UINT8> mark;

  DtFixup();
  DtFixup(const DtFixup&) = delete;
  EFI_HANDLE install(Firmware& fw);
};

}  // namespace fake
