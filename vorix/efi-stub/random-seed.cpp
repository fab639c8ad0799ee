// The RNG protocol and the random-seed configuration table.
#include "vorix/efi-stub/random-seed.h"

#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/memory-map.h"

namespace vorix {

namespace {

constexpr EFI_GUID rng_guid = efi_guid_v<EFI_RNG_PROTOCOL>;
constexpr char16_t random_seed_variable[] = u"RandomSeed";

// a + b, or all ones when that wraps (an allocation of that size fails).
uint64_t add_or_saturate(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t(0) : a + b; }

void warn_nothing_fresh(bool previous_exists) {
  stub_log(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  if (previous_exists) stub_log(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS rng_read_bytes(uint64_t size, void* buffer) {
  void* rng = nullptr;
  const EFI_STATUS status = efi_locate_protocol(&rng_guid, nullptr, &rng);
  if (efi_is_error(status)) return status;
  return efi_rng_get(rng, nullptr, size, buffer);
}

EFI_STATUS install_random_seed() {
  void* rng = nullptr;
  const EFI_STATUS located = efi_locate_protocol(&rng_guid, nullptr, &rng);
  const bool have_rng = located == EFI_SUCCESS && rng;

  // Only the size the probe reports counts (0 without a variable).
  UINTN variable_size = 0;
  (void)efi_get_variable(random_seed_variable, &random_seed_guid, nullptr, &variable_size, nullptr);
  if (!have_rng && variable_size == 0) return located;

  uint64_t wanted = add_or_saturate(have_rng ? random_seed_rng_bytes : 0, variable_size);
  auto* previous = reinterpret_cast<random_seed_table*>(uintptr_t(lookup_config_table(random_seed_guid)));
  const bool merge = previous && previous->size <= random_seed_merge_max;
  const uint32_t previous_size = merge ? previous->size : 0;
  wanted = add_or_saturate(wanted, previous_size);
  const uint64_t allocation = add_or_saturate(sizeof(random_seed_table), wanted);

  void* memory = nullptr;
  EFI_STATUS status = efi_allocate_pool(EfiACPIReclaimMemory, allocation, &memory);
  if (efi_is_error(status)) {
    stub_log(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    if (previous) stub_log(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
  }
  auto* table = static_cast<random_seed_table*>(memory);

  uint64_t counted = 0;
  if (have_rng) {
    status = efi_rng_get(rng, &EFI_RNG_ALGORITHM_RAW, random_seed_rng_bytes, table->seed);
    if (status == EFI_UNSUPPORTED) status = efi_rng_get(rng, nullptr, random_seed_rng_bytes, table->seed);
    if (status == EFI_SUCCESS) counted = random_seed_rng_bytes;
  }

  if (variable_size) {
    uint8_t* room = table->seed + counted;
    UINTN got = variable_size;
    status = efi_get_variable(random_seed_variable, &random_seed_guid, nullptr, &got, room);
    if (status == EFI_SUCCESS)
      status = efi_set_variable(random_seed_variable, &random_seed_guid, 0, 0, nullptr);
    // A seed that stays in the variable would be used again: it is not
    // used at all. The wipe covers the room reserved for it, never the size
    // a too-small read reported.
    if (status == EFI_SUCCESS && got <= variable_size)
      counted += got;
    else
      memset(room, 0, variable_size);
  }

  if (counted) {
    if (previous_size) memcpy(table->seed + counted, previous->seed, previous_size);
    table->size = uint32_t(counted + previous_size);
    status = efi_install_configuration_table(&random_seed_guid, table);
    if (status == EFI_SUCCESS) {
      if (merge) {
        memset(previous->seed, 0, previous_size);
        efi_free_pool(previous);
      }
      return EFI_SUCCESS;
    }
  } else {
    status = EFI_NOT_READY;
  }
  memset(table, 0, allocation);
  efi_free_pool(table);
  warn_nothing_fresh(previous != nullptr);
  return status;
}

}  // namespace vorix
