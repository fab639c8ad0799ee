// A ".hwids" section: records of this machine's hardware IDs with the root
// "compatible" of each devicetree. The input is the section; its first byte
// names a record whose ID the target replaces by this machine's (the
// machine has no SMBIOS table, so its IDs hash empty fields) for a kind
// the byte chooses, so that inputs reach the match and its string checks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/hwids.h"
#include "fuzz-harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  const uint8_t choice = in.take<uint8_t>();
  std::vector<uint8_t> section = in.rest();
  fuzz::run_with_fresh_firmware([&](fake::Firmware&) {
    corvane::hwid_field_cache_forget();
    const size_t records = section.size() / sizeof(corvane::hwid_record);
    if (records && (choice & 0x80)) {
      const CHAR16* const none[corvane::_HWID_FIELD_MAX] = {};
      const auto& kind = corvane::hwid_kinds[(choice >> 4 & 7) % corvane::HWID_KIND_COUNT];
      const EFI_GUID id = corvane::hwid_compute(none, kind.field_mask);
      std::memcpy(&section[(choice & 0xf) % records * sizeof(corvane::hwid_record) + 4], &id, sizeof(id));
    }
    const corvane::hwid_record* record = nullptr;
    if (corvane::chid_match(section.data(), section.size(), &record) == EFI_SUCCESS) {
      if (!record || reinterpret_cast<const uint8_t*>(record) < section.data() ||
          reinterpret_cast<const uint8_t*>(record + 1) > section.data() + section.size())
        fuzz::fail("the matched record lies outside the section");
    }
    corvane::hwid_field_cache_forget();
  });
  return 0;
}
