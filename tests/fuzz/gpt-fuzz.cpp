// GUID partition tables read from the disk that holds the image: header
// checks, the entry array's size and checksum, and the partition search,
// at the primary header (LBA 1) and at the backup (the last block). The
// input is the disk (whole 512-byte blocks, at most 256). Its first byte
// chooses whether the target reseals the checksums of either header (and
// of its entry array, where that lies on the disk), so that inputs get
// past the checksum tests to the entries.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/gpt.h"
#include "fake-disk.h"
#include "fuzz-harness.h"

namespace {

constexpr EFI_GUID esp_type = efi_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
constexpr UINT32 block = 512;

void reseal(std::vector<UINT8>& disk, EFI_LBA lba) {
  auto* h = fake::gpt_header(disk, lba, block);
  const UINT64 array_bytes = UINT64(h->NumberOfPartitionEntries) * h->SizeOfPartitionEntry;
  const UINT64 blocks = disk.size() / block;
  if (h->PartitionEntryLBA < blocks && array_bytes <= (blocks - h->PartitionEntryLBA) * block)
    h->PartitionEntryArrayCRC32 = fake::Firmware::crc32(disk.data() + h->PartitionEntryLBA * block, array_bytes);
  h->HeaderCRC32 = 0;
  h->HeaderCRC32 = fake::Firmware::crc32(h, h->HeaderSize < block ? h->HeaderSize : block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  const uint8_t flags = in.take<uint8_t>();
  std::vector<uint8_t> bytes = in.bytes(256 * block);
  const UINT64 n_blocks = bytes.size() / block + 1 < 3 ? 3 : bytes.size() / block + 1;

  fuzz::run_with_fresh_firmware([&](fake::Firmware&) {
    fake::Disk disk(n_blocks, block);
    if (!bytes.empty()) std::memcpy(disk.bytes.data(), bytes.data(), bytes.size());
    if (flags & 1) reseal(disk.bytes, 1);
    if (flags & 2) reseal(disk.bytes, n_blocks - 1);

    for (const EFI_LBA lba : {EFI_LBA(1), EFI_LBA(n_blocks - 1)}) {
      EFI_LBA alternate = 0;
      HARDDRIVE_DEVICE_PATH node{};
      (void)corvane::try_gpt(esp_type, &disk.protocol, lba, &alternate, &node);
    }
  });
  return 0;
}
