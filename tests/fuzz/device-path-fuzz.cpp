// Device paths from the firmware: the own text rendering, the GPT partition
// GUID of a device, a file's path on a device and node replacement.
//
// Firmware paths carry no size, so a walk trusts each node's length field;
// the target therefore builds a path whose lengths describe the bytes it
// holds (or are below the header size, which must end the walk as
// malformed), from records of the input: type, subtype, data length, data.
#include <cstdint>
#include <vector>

#include "boot/device-path-util.h"
#include "boot/util.h"
#include "fuzz-harness.h"

namespace {

std::vector<UINT8> build_path(fuzz::reader& in) {
  std::vector<UINT8> path;
  while (in.left() >= 3) {
    const UINT8 type = in.take<UINT8>();
    const UINT8 subtype = in.take<UINT8>();
    const UINT8 data_length = in.take<UINT8>();
    if (data_length == 0xff) {
      // A node shorter than its header: the walk must stop at it.
      path.insert(path.end(), {type, subtype, UINT8(in.take<UINT8>() & 3), 0});
      break;
    }
    const std::vector<UINT8> data = in.bytes(data_length);
    const size_t length = 4 + data.size();
    path.insert(path.end(), {type, subtype, UINT8(length), UINT8(length >> 8)});
    path.insert(path.end(), data.begin(), data.end());
    // An end-of-entire-path node ends it here like the final one.
    if (type == 0x7f && subtype == 0xff) return path;
  }
  path.insert(path.end(), {0x7f, 0xff, 4, 0});
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  const std::vector<UINT8> bytes = build_path(in);
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    CHAR16* text = nullptr;
    if (corvane::device_path_to_str(path, &text) == EFI_SUCCESS) corvane::free(text);

    EFI_HANDLE device = fw.install<EFI_DEVICE_PATH_PROTOCOL>(nullptr, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path));
    corvane::free(corvane::device_part_uuid_str(device));

    EFI_DEVICE_PATH_PROTOCOL* file_path = nullptr;
    if (corvane::make_file_device_path(device, u"\\EFI\\corvane\\file.efi", &file_path) == EFI_SUCCESS) {
      // The new path is well formed: it renders, and its end node takes a
      // replacement.
      CHAR16* file_text = nullptr;
      if (corvane::device_path_to_str(file_path, &file_text) != EFI_SUCCESS)
        fuzz::fail("a built file path does not render");
      corvane::free(file_text);
      const EFI_DEVICE_PATH_PROTOCOL* end = file_path;
      while (!corvane::device_path_is_end(end)) end = corvane::device_path_next_node(end);
      corvane::free(corvane::device_path_replace_node(file_path, end, file_path));
      corvane::free(file_path);
    }
  });
  return 0;
}
