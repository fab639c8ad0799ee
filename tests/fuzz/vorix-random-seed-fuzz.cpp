// The random-seed table that the kernel image folds into its own: the
// previous table a boot loader installed (its size field and seed), the
// "RandomSeed" variable and the RNG's bytes. The input gives the variable's
// length, then its bytes, then the previous table as it lies in its pool
// block (the size field first; the block holds as many seed bytes as the
// field says, up to 4 KiB, zeros past the input).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz-harness.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/random-seed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  const uint8_t flags = in.take<uint8_t>();
  const std::vector<uint8_t> variable = in.bytes(in.take<uint16_t>() % 1024);
  const uint32_t declared = in.take<uint32_t>();
  const std::vector<uint8_t> seed = in.rest();

  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    if (flags & 1) fw.install_rng({0x11, 0x22, 0x33});
    if (flags & 2)
      fw.set_variable(u"RandomSeed", vorix::random_seed_guid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, variable);
    void* previous = nullptr;
    if (flags & 4) {
      const size_t held = declared < 4096 ? declared : 4096;
      if (fw.boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + held, &previous) != EFI_SUCCESS)
        fuzz::fail("no pool for the previous table");
      std::memset(previous, 0, 4 + held);
      std::memcpy(previous, &declared, 4);
      if (!seed.empty()) std::memcpy(static_cast<uint8_t*>(previous) + 4, seed.data(), seed.size() < held ? seed.size() : held);
      EFI_GUID guid = vorix::random_seed_guid;
      fw.boot_services()->InstallConfigurationTable(&guid, previous);
    }

    (void)vorix::install_random_seed();
    // The table in place belongs to the kernel proper (or is the previous
    // one, left as it was); released here as its receiver would.
    EFI_GUID guid = vorix::random_seed_guid;
    if (void* table = fw.configuration_table(guid)) {
      fw.boot_services()->InstallConfigurationTable(&guid, nullptr);
      fw.boot_services()->FreePool(table);
      if (table == previous) previous = nullptr;
    }
    // A previous table too large to merge is replaced, not freed: it is
    // the loader's.
    if (previous && fw.pool_allocation(previous)) fw.boot_services()->FreePool(previous);
    vorix::firmware_system_table = nullptr;
  });
  return 0;
}
