// SMBIOS tables from the firmware: the entry points (3.x and 2.x), the
// structure walk, the string sets and the OEM string lookup. The first
// bytes choose the entry point and its fields; the rest is the table. The
// entry point's table size never exceeds the bytes given (beyond them lies
// what the firmware vouches for, not outside input).
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/smbios.h"
#include "boot/util.h"
#include "fuzz-harness.h"

namespace {

constexpr EFI_GUID smbios3_guid = efi_guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
constexpr EFI_GUID smbios2_guid = efi_guid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");

void put(uint8_t* p, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) p[i] = uint8_t(value >> (8 * i));
}

// A copy below 4 GiB, as a 2.x entry point's 32-bit address needs, that
// ends where an inaccessible page begins: a read past it faults.
struct low_copy {
  explicit low_copy(const std::vector<uint8_t>& bytes) {
    // The bytes end right before an inaccessible page.
    const size_t page = 4096;
    const size_t span = (bytes.size() + page - 1) / page * page + page;
    size = span + page;
    base = static_cast<uint8_t*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (base == MAP_FAILED) fuzz::fail("no memory below 4 GiB");
    mprotect(base + span, page, PROT_NONE);
    data = base + span - bytes.size();
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  ~low_copy() { munmap(base, size); }
  uint8_t* base;
  uint8_t* data;
  size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  const uint8_t kind = in.take<uint8_t>();
  const uint8_t entry_length = in.take<uint8_t>();
  const uint32_t declared = in.take<uint32_t>();
  const std::vector<uint8_t> table_bytes = in.rest();
  low_copy table(table_bytes);
  const uint32_t table_size = table_bytes.empty() ? 0 : declared % (table_bytes.size() + 1);

  // The entry point, its length byte as given (cut or padded).
  std::vector<uint8_t> entry(0x20, 0);
  const bool v3 = kind & 1;
  if (v3) {
    std::memcpy(entry.data(), "_SM3_", 5);
    entry[6] = entry_length;
    entry[7] = 3;
    put(&entry[0x0c], table_size, 4);
    put(&entry[0x10], uintptr_t(table.data), 8);
  } else {
    std::memcpy(entry.data(), "_SM_", 4);
    entry[5] = entry_length;
    entry[6] = 2;
    std::memcpy(&entry[0x10], "_DMI_", 5);
    put(&entry[0x16], table_size & 0xffff, 2);
    put(&entry[0x18], uintptr_t(table.data), 4);
  }
  entry.resize(v3 ? 0x18 : 0x1f);
  low_copy entry_copy(entry);

  fuzz::run_with_fresh_firmware([&](fake::Firmware&) {
    const EFI_GUID& guid = v3 ? smbios3_guid : smbios2_guid;
    if (corvane::BS->InstallConfigurationTable(const_cast<EFI_GUID*>(&guid), entry_copy.data) != EFI_SUCCESS)
      fuzz::fail("the fake refused a configuration table");
    for (UINT8 type : {0, 1, 2, 11, 127}) {
      size_t left = 0;
      const auto* header = corvane::smbios_find_structure(type, 4, &left);
      if (!header) continue;
      for (UINT8 number = 0; number < 8; number++) (void)corvane::smbios_get_string(header, number, left);
    }
    (void)corvane::smbios_find_oem_string("io.corvane.stub.kernel-cmdline-extra");
  });
  return 0;
}
