// The EFI stub's random-seed table and Secure Boot state against the fake
// firmware: which sources go into the table in which order, what happens
// to the previous table and the "RandomSeed" variable, and the mode the
// firmware's variables give.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/protocols/shim-lock.h"
#include "fake-firmware.h"
#include "vorix/boot/boot-params.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/random-seed.h"
#include "vorix/efi-stub/secure-boot.h"

namespace {

using fake::Firmware;

const char* const nothing_fresh = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const char* const retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

std::vector<UINT8> bytes_of(size_t n, UINT8 first) {
  std::vector<UINT8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = UINT8(first + i);
  return v;
}

// An RNG whose GetRNG answers by algorithm: the RAW one and the default.
struct scripted_rng {
  EFI_RNG_PROTOCOL protocol{};
  EFI_STATUS raw = EFI_SUCCESS, fallback = EFI_SUCCESS;
  std::vector<const EFI_GUID*> algorithms;

  static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length,
                                   UINT8* value) {
    auto& r = *reinterpret_cast<scripted_rng*>(self);
    r.algorithms.push_back(algorithm);
    const EFI_STATUS status = algorithm ? r.raw : r.fallback;
    if (status == EFI_SUCCESS) memset(value, algorithm ? 0xaa : 0xbb, length);
    return status;
  }
  scripted_rng() { protocol.GetRNG = get_rng; }
};

class VorixEfiSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    new_boot();
    vorix::firmware_is_64bit = 1;
    vorix::stub_log_level = 7;
  }
  void new_boot() {
    firmware.reset();
    firmware = std::make_unique<Firmware>();
    vorix::firmware_system_table = firmware->system_table();
  }
  void TearDown() override { vorix::firmware_system_table = nullptr; }

  // A previous table as a boot loader leaves it: EfiACPIReclaimMemory pool.
  vorix::random_seed_table* install_previous(uint32_t size, UINT8 first) {
    void* p = nullptr;
    EXPECT_EQ(fw().boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + size, &p), EFI_SUCCESS);
    auto* t = static_cast<vorix::random_seed_table*>(p);
    t->size = size;
    const std::vector<UINT8> seed = bytes_of(size, first);
    memcpy(t->seed, seed.data(), size);
    EXPECT_EQ(fw().boot_services()->InstallConfigurationTable(&vorix::random_seed_guid, t), EFI_SUCCESS);
    return t;
  }

  // The installed table's seed bytes (nullopt without one); the table is
  // released, as the kernel proper would own it.
  std::optional<std::vector<UINT8>> take_table(const void* unless = nullptr) {
    auto* t = static_cast<vorix::random_seed_table*>(fw().configuration_table(vorix::random_seed_guid));
    if (!t || t == unless) return std::nullopt;
    auto pool = fw().pool_allocation(t);
    EXPECT_TRUE(pool && pool->type == EfiACPIReclaimMemory && pool->size >= 4 + t->size);
    std::vector<UINT8> seed(t->seed, t->seed + t->size);
    fw().boot_services()->InstallConfigurationTable(&vorix::random_seed_guid, nullptr);
    fw().release_pool(t);
    return seed;
  }

  std::string console() const { return fw().console_text_utf8(); }

  Firmware& fw() { return *firmware; }
  const Firmware& fw() const { return *firmware; }
  std::unique_ptr<Firmware> firmware;
};

std::vector<UINT8> operator+(std::vector<UINT8> a, const std::vector<UINT8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(VorixEfiSeed, RngBytesComeFirstThenThePreviousSeedWhichIsWipedAndFreed) {
  fw().install_rng({0x11, 0x22});
  vorix::random_seed_table* previous = install_previous(32, 0x40);
  EXPECT_EQ(vorix::install_random_seed(), EFI_SUCCESS);
  std::vector<UINT8> rng;
  for (int i = 0; i < 16; i++) rng.insert(rng.end(), {0x11, 0x22});
  EXPECT_EQ(fw().pool_allocation(previous), std::nullopt) << "the previous table is freed";
  EXPECT_EQ(take_table(), rng + bytes_of(32, 0x40));
  EXPECT_EQ(console(), "");
}

TEST_F(VorixEfiSeed, VariableBytesFollowTheRngAndTheVariableIsDeleted) {
  fw().install_rng({0x5a});
  fw().set_variable(u"RandomSeed", vorix::random_seed_guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  bytes_of(16, 0x80));
  EXPECT_EQ(vorix::install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(fw().get_variable(u"RandomSeed", vorix::random_seed_guid), nullptr);
  EXPECT_EQ(take_table(), std::vector<UINT8>(32, 0x5a) + bytes_of(16, 0x80));
}

TEST_F(VorixEfiSeed, SourcesAndWhatTheyGive) {
  const struct {
    const char* what;
    std::optional<EFI_STATUS> rng;  // nullopt: no RNG protocol
    std::optional<uint32_t> previous;
    size_t variable;
    std::optional<size_t> table;  // seed bytes installed; nullopt: none
    std::string console;
  } cases[] = {
      {"RNG alone", EFI_SUCCESS, std::nullopt, 0, 32, ""},
      {"variable alone", std::nullopt, std::nullopt, 8, 8, ""},
      {"a previous table of 512 bytes is merged", EFI_SUCCESS, 512, 0, 544, ""},
      {"a previous table of 513 bytes is not", EFI_SUCCESS, 513, 0, 32, ""},
      {"nothing: nothing happens", std::nullopt, 32, 0, std::nullopt, ""},
      {"the RNG fails", EFI_DEVICE_ERROR, std::nullopt, 0, std::nullopt, nothing_fresh},
      {"the RNG fails, a previous table stays", EFI_DEVICE_ERROR, 32, 0, std::nullopt,
       std::string(nothing_fresh) + retaining},
      {"the RNG fails, the variable serves", EFI_DEVICE_ERROR, 16, 4, 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_boot();
    Firmware& f = fw();
    if (c.rng) f.install_rng({0x77}, *c.rng);
    vorix::random_seed_table* previous = nullptr;
    if (c.previous) {
      void* p = nullptr;
      f.boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + *c.previous, &p);
      previous = static_cast<vorix::random_seed_table*>(p);
      previous->size = *c.previous;
      memset(previous->seed, 0x33, *c.previous);
      f.boot_services()->InstallConfigurationTable(&vorix::random_seed_guid, previous);
    }
    if (c.variable) f.set_variable(u"RandomSeed", vorix::random_seed_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                   bytes_of(c.variable, 1));
    const size_t pools_before = f.live_pool_allocations();
    const EFI_STATUS status = vorix::install_random_seed();
    EXPECT_EQ(f.console_text_utf8(), c.console);
    auto* installed = static_cast<vorix::random_seed_table*>(f.configuration_table(vorix::random_seed_guid));
    if (c.table) {
      EXPECT_EQ(status, EFI_SUCCESS);
      ASSERT_NE(installed, nullptr);
      ASSERT_NE(installed, previous);
      EXPECT_EQ(installed->size, *c.table);
      // A previous table that was too large stays, untouched.
      if (c.previous && *c.previous > vorix::random_seed_merge_max) {
        EXPECT_TRUE(f.pool_allocation(previous));
        EXPECT_EQ(previous->seed[0], 0x33);
        f.release_pool(previous);
      }
      f.release_pool(installed);
    } else {
      EXPECT_NE(status, EFI_SUCCESS);
      EXPECT_EQ(installed, previous) << "the previous table (if any) stays installed";
      EXPECT_EQ(f.live_pool_allocations(), pools_before) << "nothing left over";
      if (previous) {
        EXPECT_EQ(previous->seed[0], 0x33);
        f.release_pool(previous);
      }
    }
  }
}

TEST_F(VorixEfiSeed, RawAlgorithmFirstThenTheDefault) {
  scripted_rng rng;
  rng.raw = EFI_UNSUPPORTED;
  fw().install(nullptr, &rng.protocol);
  EXPECT_EQ(vorix::install_random_seed(), EFI_SUCCESS);
  ASSERT_EQ(rng.algorithms.size(), 2u);
  EXPECT_EQ(*rng.algorithms[0], EFI_RNG_ALGORITHM_RAW);
  EXPECT_EQ(rng.algorithms[1], nullptr);
  EXPECT_EQ(take_table(), std::vector<UINT8>(32, 0xbb));

  // Another failure of the RAW algorithm is not retried.
  rng.algorithms.clear();
  rng.raw = EFI_DEVICE_ERROR;
  fw().set_variable(u"RandomSeed", vorix::random_seed_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, bytes_of(4, 9));
  EXPECT_EQ(vorix::install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(rng.algorithms.size(), 1u);
  EXPECT_EQ(take_table(), bytes_of(4, 9)) << "the variable's bytes at the start";
}

// The variable's bytes are used only when it could be deleted; otherwise
// the room they took is wiped, by the size reserved for them.
EFI_STATUS EFIAPI refuse_deletion(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const void*) {
  return EFI_WRITE_PROTECTED;
}
size_t get_variable_calls;
EFI_STATUS EFIAPI growing_variable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN* size, void* data) {
  // The probe sees 8 bytes; by the read the variable has grown to 4 KiB.
  if (get_variable_calls++ == 0) {
    *size = 8;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = 4096;
  if (data) memset(data, 0xee, 8);  // a partial copy before the refusal
  return EFI_BUFFER_TOO_SMALL;
}

TEST_F(VorixEfiSeed, AVariableThatStaysIsWipedAndNotUsed) {
  fw().install_rng({0x42});
  fw().set_variable(u"RandomSeed", vorix::random_seed_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, bytes_of(16, 0x90));
  fw().runtime_services()->SetVariable = refuse_deletion;
  EXPECT_EQ(vorix::install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(take_table(), std::vector<UINT8>(32, 0x42));
  EXPECT_NE(fw().get_variable(u"RandomSeed", vorix::random_seed_guid), nullptr);

}

TEST_F(VorixEfiSeed, AVariableThatGrowsIsWipedByTheRoomReservedForIt) {
  // The fake's pool notices a wipe by the reported 4 KiB: the allocation
  // has room for 32 + 8 bytes only.
  fw().install_rng({0x42});
  get_variable_calls = 0;
  fw().runtime_services()->GetVariable = growing_variable;
  EXPECT_EQ(vorix::install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(take_table(), std::vector<UINT8>(32, 0x42));
  EXPECT_TRUE(fw().ledger_errors().empty());
}

TEST_F(VorixEfiSeed, RngReadBytes) {
  uint8_t buffer[8] = {};
  EXPECT_EQ(vorix::rng_read_bytes(sizeof(buffer), buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer[0], 0);
  fw().install_rng({1, 2, 3});
  EXPECT_EQ(vorix::rng_read_bytes(sizeof(buffer), buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(buffer, buffer + 8), (std::vector<UINT8>{1, 2, 3, 1, 2, 3, 1, 2}));
}

// ---- Secure Boot state -------------------------------------------------------------

EFI_STATUS EFIAPI unreadable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*) { return EFI_DEVICE_ERROR; }

TEST_F(VorixEfiSeed, SecureBootModeFromTheVariables) {
  const EFI_GUID shim = efi_guid_v<SHIM_LOCK_PROTOCOL>;
  const struct {
    const char* what;
    std::optional<UINT8> secure_boot, setup_mode, mok;
    UINT32 mok_attributes;
    uint8_t mode;
  } cases[] = {
      {"no SecureBoot variable", std::nullopt, std::nullopt, std::nullopt, 0, vorix::secure_boot_disabled},
      {"SecureBoot 0", 0, 0, std::nullopt, 0, vorix::secure_boot_disabled},
      {"setup mode", 1, 1, std::nullopt, 0, vorix::secure_boot_disabled},
      {"enabled", 1, 0, std::nullopt, 0, vorix::secure_boot_enabled},
      {"enabled, no SetupMode", 1, std::nullopt, std::nullopt, 0, vorix::secure_boot_enabled},
      {"the first-stage loader's volatile switch", 1, 0, 1, EFI_VARIABLE_BOOTSERVICE_ACCESS,
       vorix::secure_boot_disabled},
      {"a non-volatile switch counts for nothing", 1, 0, 1,
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, vorix::secure_boot_enabled},
      {"a switch of another value", 1, 0, 2, EFI_VARIABLE_BOOTSERVICE_ACCESS, vorix::secure_boot_enabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_boot();
    Firmware& f = fw();
    const UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    if (c.secure_boot) f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, attributes, {*c.secure_boot});
    if (c.setup_mode) f.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, attributes, {*c.setup_mode});
    if (c.mok) f.set_variable(u"MokSBStateRT", shim, c.mok_attributes, {*c.mok});
    EXPECT_EQ(vorix::determine_secure_boot_mode(), c.mode);
    EXPECT_EQ(f.console_text_utf8(),
              c.mode == vorix::secure_boot_enabled ? "EFI stub: UEFI Secure Boot is enabled.\r\n" : "");
  }

  // A SecureBoot variable that cannot be read: unknown.
  new_boot();
  fw().runtime_services()->GetVariable = unreadable;
  EXPECT_EQ(vorix::determine_secure_boot_mode(), vorix::secure_boot_unknown);
  EXPECT_EQ(console(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
}

}  // namespace
