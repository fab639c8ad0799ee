// ESP discovery through the GPT: the header checks, the candidate order
// (primary, its AlternateLBA, the last block), the entry scan and the exact
// lookup of the partition's handle, over a fake disk whose table each case
// breaks in one way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/gpt.h"
#include "boot/log.h"
#include "fake-disk.h"
#include "fake-firmware.h"

namespace {

using bytes = std::vector<UINT8>;

constexpr EFI_GUID ESP = EFI_SYSTEM_PARTITION_GUID;
constexpr EFI_GUID DATA = efi_guid("0fc63daf-8483-4772-8e79-3d69d8477de4");
constexpr EFI_GUID ESP_UNIQUE = efi_guid("5e1f7c3a-9b2d-4c6e-8a10-c0a7a4e5d001");
constexpr EFI_GUID DATA_UNIQUE = efi_guid("5e1f7c3a-9b2d-4c6e-8a10-c0a7a4e5d002");
constexpr EFI_GUID ESP2_UNIQUE = efi_guid("5e1f7c3a-9b2d-4c6e-8a10-c0a7a4e5d003");

constexpr UINT64 DISK_BLOCKS = 4096;
constexpr EFI_LBA LAST = DISK_BLOCKS - 1;
constexpr EFI_LBA BACKUP_ENTRIES = LAST - 32;  // 128 entries of 128 bytes

bytes pci_node() { return {0x01, 0x01, 0x06, 0x00, 0x00, 0x02}; }
bytes end_node() { return {0x7f, 0xff, 0x04, 0x00}; }
bytes cat(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The default layout: entry 0 the ESP, entry 1 the data partition the
// image lies on.
fake::GptLayout default_layout() {
  fake::GptLayout l;
  l.partitions = {{ESP, ESP_UNIQUE, 40, 1039}, {DATA, DATA_UNIQUE, 1040, 4000}};
  return l;
}

// A disk with a GPT and one handle per usable partition, each with the
// path firmware gives it (the disk's path and the partition's node).
struct disk_setup {
  fake::Firmware& fw;
  fake::GptLayout layout = default_layout();
  fake::Disk disk{DISK_BLOCKS};
  std::vector<std::unique_ptr<fake::Disk>> partitions;
  std::vector<EFI_HANDLE> partition_handles;  // per layout entry, null when not installed
  EFI_HANDLE disk_handle = nullptr;
  bool install_esp_handles = true;

  explicit disk_setup(fake::Firmware& f) : fw(f) { write(); }

  void write() { fake::write_gpt(disk.bytes, layout, disk.media.BlockSize); }

  void install() {
    disk_handle = disk.install(fw, cat({pci_node(), end_node()}));
    for (size_t i = 0; i < layout.partitions.size(); i++) {
      const fake::GptPartition& p = layout.partitions[i];
      if (p.last_lba < p.first_lba || (p.type == ESP && !install_esp_handles)) {
        partition_handles.push_back(nullptr);
        continue;
      }
      auto part = std::make_unique<fake::Disk>(1);
      part->media.LogicalPartition = 1;
      const bytes node = fake::hard_drive_node(UINT32(i + 1), p.first_lba, p.last_lba - p.first_lba + 1, p.unique);
      partition_handles.push_back(part->install(fw, cat({pci_node(), node, end_node()})));
      partitions.push_back(std::move(part));
    }
  }

  // The handle the image was loaded from: the data partition.
  EFI_HANDLE image_device() const {
    for (size_t i = 0; i < layout.partitions.size(); i++)
      if (layout.partitions[i].type == DATA && partition_handles[i]) return partition_handles[i];
    return nullptr;
  }
};

using fake::gpt_header;
using fake::gpt_reseal_entries;
using fake::gpt_reseal_header;

void break_array_crc(bytes& d, EFI_LBA header_lba) {
  gpt_header(d, header_lba)->PartitionEntryArrayCRC32 ^= 1;
  gpt_reseal_header(d, header_lba);
}

struct gpt_case {
  const char* name;
  std::function<void(disk_setup&)> arrange;  // after the table is written, before install
  int expected_entry;                        // layout entry whose handle comes back; -1: none
  std::vector<EFI_LBA> expected_reads;       // start blocks, in order; empty: not checked
};

TEST(Gpt, CorruptionsAndCandidateOrder) {
  const auto header_field = [](EFI_LBA lba, std::function<void(EFI_PARTITION_TABLE_HEADER*)> change) {
    return [lba, change](disk_setup& s) {
      change(gpt_header(s.disk.bytes, lba));
      gpt_reseal_header(s.disk.bytes, lba);
    };
  };
  const std::vector<gpt_case> cases = {
      {"intact table: the primary serves", [](disk_setup&) {}, 0, {1, 2}},
      {"primary header checksum wrong: the search ends, no backup",
       [](disk_setup& s) { gpt_header(s.disk.bytes, 1)->HeaderCRC32 ^= 1; }, -1, {1}},
      {"primary signature wrong", header_field(1, [](auto* h) { h->Signature ^= 1; }), -1, {1}},
      {"HeaderSize 91", header_field(1, [](auto* h) { h->HeaderSize = 91; }), -1, {1}},
      {"HeaderSize 513", header_field(1, [](auto* h) { h->HeaderSize = 513; }), -1, {1}},
      {"HeaderSize 512 with a zero tail is fine", header_field(1, [](auto* h) { h->HeaderSize = 512; }), 0, {1, 2}},
      {"revision 1.1", header_field(1, [](auto* h) { h->Revision = 0x00010001; }), -1, {1}},
      {"MyLBA names another block", header_field(1, [](auto* h) { h->MyLBA = 2; }), -1, {1}},
      {"entry size 0", header_field(1, [](auto* h) { h->SizeOfPartitionEntry = 0; }), -1, {1}},
      {"entry size 64", header_field(1, [](auto* h) { h->SizeOfPartitionEntry = 64; }), -1, {1}},
      {"entry size 130", header_field(1, [](auto* h) { h->SizeOfPartitionEntry = 130; }), -1, {1}},
      {"0 entries", header_field(1, [](auto* h) { h->NumberOfPartitionEntries = 0; }), -1, {1}},
      {"1025 entries", header_field(1, [](auto* h) { h->NumberOfPartitionEntries = 1025; }), -1, {1}},
      {"huge entry array with valid checksums: refused unread",
       header_field(1,
                    [](auto* h) {
                      h->NumberOfPartitionEntries = 1024;
                      h->SizeOfPartitionEntry = 0xffffff80;  // 4 TiB in all
                    }),
       -1,
       {1}},
      {"entry array just above the limit",
       header_field(1,
                    [](auto* h) {
                      h->NumberOfPartitionEntries = 1024;
                      h->SizeOfPartitionEntry = 1024 + 128;
                    }),
       -1,
       {1}},
      {"primary entry array checksum wrong: the backup at AlternateLBA serves",
       [](disk_setup& s) { break_array_crc(s.disk.bytes, 1); }, 0, {1, 2, LAST, BACKUP_ENTRIES}},
      {"both arrays wrong, AlternateLBA is the last block: nothing more to try",
       [](disk_setup& s) {
         break_array_crc(s.disk.bytes, 1);
         break_array_crc(s.disk.bytes, LAST);
       },
       -1,
       {1, 2, LAST, BACKUP_ENTRIES}},
      {"array wrong, AlternateLBA unreadable: the last block is tried third",
       [](disk_setup& s) {
         gpt_header(s.disk.bytes, 1)->AlternateLBA = 3000;
         break_array_crc(s.disk.bytes, 1);
         s.disk.failing_reads[3000] = EFI_DEVICE_ERROR;
       },
       0,
       {1, 2, 3000, LAST, BACKUP_ENTRIES}},
      {"primary read fails: AlternateLBA unknown, the last block serves",
       [](disk_setup& s) { s.disk.failing_reads[1] = EFI_DEVICE_ERROR; }, 0, {1, LAST, BACKUP_ENTRIES}},
      {"primary read finds nothing: the search ends",
       [](disk_setup& s) { s.disk.failing_reads[1] = EFI_NOT_FOUND; }, -1, {1}},
      {"primary array read fails: the backup serves",
       [](disk_setup& s) { s.disk.failing_reads[2] = EFI_DEVICE_ERROR; }, 0, {1, 2, LAST, BACKUP_ENTRIES}},
      {"primary header zeroed: the search ends",
       [](disk_setup& s) { memset(gpt_header(s.disk.bytes, 1), 0, 512); }, -1, {1}},
      {"backup header checksum wrong after a bad primary array: the search ends",
       [](disk_setup& s) {
         break_array_crc(s.disk.bytes, 1);
         gpt_header(s.disk.bytes, LAST)->HeaderCRC32 ^= 1;
       },
       -1,
       {1, 2, LAST}},
      {"CalculateCrc32 fails: a header mismatch", [](disk_setup& s) { s.fw.fail_crc32(0, EFI_UNSUPPORTED); }, -1,
       {1}},
      {"CalculateCrc32 fails on the array: the backup serves",
       [](disk_setup& s) { s.fw.fail_crc32(1, EFI_UNSUPPORTED); }, 0, {1, 2, LAST, BACKUP_ENTRIES}},
      {"no ESP in a valid table",
       [](disk_setup& s) {
         s.layout.partitions[0].type = DATA;
         s.write();
       },
       -1,
       {1, 2}},
      {"an ESP ending before it starts is passed over",
       [](disk_setup& s) {
         s.layout.partitions = {{ESP, ESP_UNIQUE, 500, 499}, {DATA, DATA_UNIQUE, 1040, 4000}, {ESP, ESP2_UNIQUE, 40, 499}};
         s.write();
       },
       2,
       {1, 2}},
      {"two ESPs: the earlier entry wins",
       [](disk_setup& s) {
         s.layout.partitions = {{DATA, DATA_UNIQUE, 1040, 4000}, {ESP, ESP2_UNIQUE, 540, 1039}, {ESP, ESP_UNIQUE, 40, 539}};
         s.write();
       },
       1,
       {1, 2}},
      {"ESP found but no handle serves its whole path (only the disk, a prefix of it)",
       [](disk_setup& s) { s.install_esp_handles = false; }, -1, {1, 2}},
      {"the disk is a logical partition", [](disk_setup& s) { s.disk.media.LogicalPartition = 1; }, -1, {}},
      {"no medium", [](disk_setup& s) { s.disk.media.MediaPresent = 0; }, -1, {}},
      {"LastBlock 1", [](disk_setup& s) { s.disk.media.LastBlock = 1; }, -1, {}},
      {"IoAlign not a power of two", [](disk_setup& s) { s.disk.media.IoAlign = 24; }, -1, {}},
  };

  for (const gpt_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    disk_setup setup(fw);
    c.arrange(setup);
    setup.install();
    const EFI_HANDLE image_device = setup.image_device();
    ASSERT_NE(image_device, nullptr);

    const EFI_HANDLE found = corvane::partition_open(ESP, image_device);

    const EFI_HANDLE expected = c.expected_entry < 0 ? nullptr : setup.partition_handles[size_t(c.expected_entry)];
    EXPECT_EQ(found, expected);
    if (!c.expected_reads.empty()) {
      std::vector<EFI_LBA> reads;
      for (const auto& r : setup.disk.reads) reads.push_back(r.lba);
      EXPECT_EQ(reads, c.expected_reads);
    }
    // Every read buffer is whole pages, none of them kept (the fake's
    // ledger reports leaks), and none larger than the biggest legal array.
    for (const auto& call : fw.allocate_pages_calls()) EXPECT_LE(call.pages, 256u);
  }
}

// The fake's CRC-32 is the firmware's (IEEE 802.3): the standard check
// value of "123456789".
TEST(Gpt, FakeCrc32IsTheStandardOne) {
  fake::Firmware fw;
  UINT32 crc = 0;
  ASSERT_EQ(fw.boot_services()->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xcbf43926u);
}

// Ten entries of 128 bytes are read as three blocks, and the checksum
// covers exactly the 1280 bytes of the entries: the bytes behind them in
// the last block are not part of it.
TEST(Gpt, ArrayReadRoundedChecksumExact) {
  fake::Firmware fw;
  disk_setup setup(fw);
  setup.layout.n_entries = 10;
  setup.write();
  memset(setup.disk.bytes.data() + 2 * 512 + 1280, 0xa5, 256);
  setup.install();

  EXPECT_EQ(corvane::partition_open(ESP, setup.image_device()), setup.partition_handles[0]);
  ASSERT_EQ(setup.disk.reads.size(), 2u);
  EXPECT_EQ(setup.disk.reads[0].size, 512u);
  EXPECT_EQ(setup.disk.reads[1].lba, 2u);
  EXPECT_EQ(setup.disk.reads[1].size, 1536u);
}

// The disk found through the image's path is connected before it is read,
// recursively, with no driver and no remaining path named.
TEST(Gpt, DiskIsConnectedFirst) {
  fake::Firmware fw;
  disk_setup setup(fw);
  setup.install();
  EXPECT_NE(corvane::partition_open(ESP, setup.image_device()), nullptr);
  ASSERT_EQ(fw.connect_calls().size(), 1u);
  EXPECT_EQ(fw.connect_calls()[0].controller, setup.disk_handle);
  EXPECT_FALSE(fw.connect_calls()[0].driver_given);
  EXPECT_FALSE(fw.connect_calls()[0].remaining_path_given);
  EXPECT_EQ(fw.connect_calls()[0].recursive, 1);
}

// A disk of 4 KiB blocks refuses the 512-byte reads, at every candidate.
TEST(Gpt, OtherBlockSizeHasNoEsp) {
  fake::Firmware fw;
  disk_setup setup(fw);
  setup.disk.media.BlockSize = 4096;
  setup.disk.media.LastBlock = DISK_BLOCKS / 8 - 1;
  setup.install();
  EXPECT_EQ(corvane::partition_open(ESP, setup.image_device()), nullptr);
  EXPECT_EQ(setup.disk.reads.size(), 2u);  // LBA 1, then the last block (AlternateLBA unknown)
}

// Paths that lead to no disk: no hard-drive node at all (a memory or
// network path), a hard-drive node whose disk prefix no block device
// serves exactly, a device without any path.
TEST(Gpt, PathsWithoutDisk) {
  fake::Firmware fw;
  disk_setup setup(fw);
  setup.install();

  const fake::GptPartition& data = setup.layout.partitions[1];
  const bytes hd = fake::hard_drive_node(2, data.first_lba, data.last_lba - data.first_lba + 1, data.unique);
  const bytes memory_node = {0x01, 0x03, 0x18, 0x00, 0x02, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0,
                             0, 0x20, 0, 0, 0, 0, 0, 0};
  struct path_case {
    const char* name;
    bytes path;
  } cases[] = {
      {"memory-mapped path", cat({memory_node, end_node()})},
      {"disk path longer than any disk's",
       cat({pci_node(), bytes{0x03, 0x01, 0x08, 0x00, 0, 0, 0, 0}, hd, end_node()})},
      {"disk path shorter than the disk's", cat({hd, end_node()})},
  };
  std::vector<std::unique_ptr<fake::Disk>> devices;
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    devices.push_back(std::make_unique<fake::Disk>(1));
    const EFI_HANDLE device = devices.back()->install(fw, c.path);
    EXPECT_EQ(corvane::partition_open(ESP, device), nullptr);
  }
  EXPECT_EQ(corvane::partition_open(ESP, fw.new_handle()), nullptr);
  EXPECT_TRUE(setup.disk.reads.empty());
}

// The last hard-drive node is the partition: end-of-instance nodes are
// stepped over, and only what comes before that node makes the disk path.
TEST(Gpt, LastHardDriveNodeCounts) {
  fake::Firmware fw;
  disk_setup setup(fw);
  setup.install();
  const fake::GptPartition& data = setup.layout.partitions[1];
  const bytes hd = fake::hard_drive_node(2, data.first_lba, data.last_lba - data.first_lba + 1, data.unique);
  const bytes instance_end = {0x7f, 0x01, 0x04, 0x00};
  // Firmware puts a file node behind the partition on some paths.
  const bytes file_node = {0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0};
  fake::Disk device(1);
  const EFI_HANDLE handle = device.install(fw, cat({pci_node(), hd, instance_end, file_node, end_node()}));
  // The hard-drive node is followed by more: the disk path is cut at it, so
  // it is the PCI node alone and the partition's path is rebuilt from there.
  EXPECT_EQ(corvane::partition_open(ESP, handle), setup.partition_handles[0]);
}

TEST(Gpt, NullDeviceIsACallerError) {
  fake::Firmware fw;
  EXPECT_THROW((void)corvane::partition_open(ESP, nullptr), fake::halted);
}

}  // namespace
