// A boot-service driver that stands in for the earlier boot stages of a
// random seed before a kernel image runs: it installs a random-seed
// configuration table of 32 bytes (as a boot loader does) and sets a
// volatile "RandomSeed" variable of 16 bytes (as a stage before it would),
// both under the random-seed GUID and with fixed byte patterns, so that the
// kernel proper can tell them in the table the kernel image builds.
//
// Load it from the shell with "load"; it prints "seed-planter: installed"
// (or the failure) and stays resident.
#include "boot/util.h"
#include "efi/efi.h"
#include "resident-driver.h"

namespace corvane {

namespace {

constexpr EFI_GUID SEED_GUID = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
// Table seed bytes 0xc0..0xdf, variable bytes 0xe0..0xef.
constexpr UINT32 TABLE_SEED_SIZE = 32;
constexpr UINT8 TABLE_SEED_FIRST = 0xc0;
constexpr UINTN VARIABLE_SEED_SIZE = 16;
constexpr UINT8 VARIABLE_SEED_FIRST = 0xe0;

EFI_STATUS plant() {
  void* memory = nullptr;
  EFI_STATUS err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(UINT32) + TABLE_SEED_SIZE, &memory);
  if (err != EFI_SUCCESS) return err;
  auto* table = static_cast<UINT8*>(memory);
  memcpy(table, &TABLE_SEED_SIZE, sizeof(UINT32));
  for (UINT32 i = 0; i < TABLE_SEED_SIZE; i++) table[4 + i] = UINT8(TABLE_SEED_FIRST + i);
  EFI_GUID guid = SEED_GUID;
  err = BS->InstallConfigurationTable(&guid, table);
  if (err != EFI_SUCCESS) {
    BS->FreePool(table);
    return err;
  }
  UINT8 variable[VARIABLE_SEED_SIZE];
  for (UINTN i = 0; i < VARIABLE_SEED_SIZE; i++) variable[i] = UINT8(VARIABLE_SEED_FIRST + i);
  return RT->SetVariable(u"RandomSeed", &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         sizeof(variable), variable);
}

}  // namespace

extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI planter_entry(EFI_HANDLE, EFI_SYSTEM_TABLE* system_table) {
  return run_resident_driver(system_table, u"seed-planter", plant);
}

}  // namespace corvane
