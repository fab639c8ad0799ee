// Directory entries from the boot volume's file system: each Read of a
// directory hands the stub a file-information record that the firmware
// filled (its Size field, sizes, attributes and the file name, which need
// not end inside the record). The target serves the input's records
// verbatim as the listing of the credentials directory and packs it, as
// the stub does with its side files; one entry of the listing names a file
// that exists. Input: records, each a 16-bit length and that many bytes.
#include <cstdint>
#include <vector>

#include "boot/side-files.h"
#include "boot/util.h"
#include "fake-devices.h"
#include "fuzz-harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  std::vector<std::vector<UINT8>> records;
  while (in.left() >= 2 && records.size() < 64) records.push_back(in.bytes(in.take<uint16_t>() % 2048));

  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    fake::Volume volume;
    volume.directories.insert(u"loader\\credentials");
    volume.files[u"loader\\credentials\\a.cred"] = {'s', 'e', 'c', 'r', 'e', 't'};
    volume.raw_listings[u"loader\\credentials"] = records;
    fw.loaded_image().DeviceHandle = volume.install(fw);

    corvane::iovec archive{};
    bool measured = false;
    if (corvane::pack_cpio(&fw.loaded_image(), u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials",
                           0500, 0400, 12, u"Global credentials initrd", &archive, &measured) == EFI_SUCCESS)
      corvane::free(archive.iov_base);
  });
  return 0;
}
