// Reading firmware variables, and the Secure Boot state derived from one.
#include "boot/efivars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/util.h"
#include "fake-firmware.h"

namespace {

constexpr UINT32 kAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const EFI_GUID kVendor = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");

class Efivars : public ::testing::Test {
 protected:
  fake::Firmware fw;
};

TEST_F(Efivars, ReadsTheWholeVariableIntoAPoolBuffer) {
  const std::vector<UINT8> value = {0x10, 0x20, 0x30, 0x40, 0x50};
  fw.set_variable(u"Value", kVendor, kAttributes, value);

  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", &data, &size), EFI_SUCCESS);
  ASSERT_EQ(size, value.size());
  EXPECT_EQ(memcmp(data, value.data(), size), 0);
  EXPECT_EQ(fw.live_pool_allocations(), 1u);
  corvane::free(data);

  // The size may be left out.
  data = nullptr;
  ASSERT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", &data, nullptr), EFI_SUCCESS);
  corvane::free(data);

  // Another vendor's variable of the same name is another variable.
  const EFI_GUID other = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c40");
  void* untouched = &size;
  data = untouched;
  EXPECT_EQ(corvane::efivar_get_raw(&other, u"Value", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, untouched);
}

// A firmware that answers the read with what a test scripted, call by call.
struct scripted_answer {
  EFI_STATUS status;
  UINTN size;  // what *data_size is set to
  UINT8 fill;  // written into a given buffer, size bytes
};
std::vector<scripted_answer> script;
size_t script_calls = 0;

EFI_STATUS EFIAPI scripted_get_variable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN* data_size, void* data) {
  const scripted_answer a = script.at(script_calls++);
  if (data && a.status == EFI_SUCCESS) memset(data, a.fill, a.size);
  *data_size = a.size;
  return a.status;
}

TEST_F(Efivars, FirmwareAnswersThatYieldNoData) {
  const struct {
    const char* name;
    std::vector<scripted_answer> answers;
    EFI_STATUS status;
  } cases[] = {
      {"missing", {{EFI_NOT_FOUND, 0, 0}}, EFI_NOT_FOUND},
      {"size probe answered with success and no data", {{EFI_SUCCESS, 0, 0}}, EFI_NOT_FOUND},
      {"size probe answered with a size of 0", {{EFI_BUFFER_TOO_SMALL, 0, 0}}, EFI_NOT_FOUND},
      {"size probe fails", {{EFI_DEVICE_ERROR, 0, 0}}, EFI_DEVICE_ERROR},
      {"read fails", {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_DEVICE_ERROR, 4, 0}}, EFI_DEVICE_ERROR},
      {"variable grew between probe and read",
       {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_BUFFER_TOO_SMALL, 8, 0}},
       EFI_BUFFER_TOO_SMALL},
      {"read gives no data", {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_SUCCESS, 0, 0}}, EFI_NOT_FOUND},
  };
  fw.runtime_services()->GetVariable = scripted_get_variable;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.answers;
    script_calls = 0;
    size_t size = 99;
    void* untouched = &size;
    void* data = untouched;
    EXPECT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", &data, &size), c.status);
    EXPECT_EQ(data, untouched);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(script_calls, c.answers.size());
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }

  // A variable that shrank between the calls: only what was read counts.
  script = {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_SUCCESS, 2, 0xab}};
  script_calls = 0;
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(static_cast<UINT8*>(data)[1], 0xab);
  corvane::free(data);
}

TEST_F(Efivars, SecureBootState) {
  const struct {
    const char* name;
    bool present;
    std::vector<UINT8> value;
    bool on;
  } cases[] = {
      {"missing", false, {}, false},
      {"0", true, {0}, false},
      {"1", true, {1}, true},
      {"any non-zero first byte", true, {0x80}, true},
      {"only the first byte counts", true, {0, 1}, false},
      {"only the first byte counts, on", true, {1, 0}, true},
      {"no data", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware::current().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, kAttributes, c.value);
    if (!c.present) fw.runtime_services()->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, 0, 0, nullptr);
    EXPECT_EQ(corvane::secure_boot_is_on(), c.on);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }

  // Under another vendor the name means nothing.
  fw.runtime_services()->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, 0, 0, nullptr);
  fw.set_variable(u"SecureBoot", kVendor, kAttributes, {1});
  EXPECT_FALSE(corvane::secure_boot_is_on());

  // A firmware that cannot read variables: off.
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, kAttributes, {1});
  fw.runtime_services()->GetVariable = scripted_get_variable;
  script = {{EFI_DEVICE_ERROR, 0, 0}};
  script_calls = 0;
  EXPECT_FALSE(corvane::secure_boot_is_on());
}

}  // namespace
