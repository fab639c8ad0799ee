// Firmware variables: reading them whole, the Secure Boot state derived from
// one, and writing the stub's volatile string and number variables.
#include "boot/efivars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/log.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

// Without the non-volatile bit, so a variable with these attributes does not survive a reset. The
// write tests expect exactly this value on what the stub stores.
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
  // An assertion that ends the test on failure, because the lines below read through the returned
  // pointer.
  ASSERT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", &data, &size), EFI_SUCCESS);
  ASSERT_EQ(size, value.size());
  EXPECT_EQ(memcmp(data, value.data(), size), 0);
  // The value's buffer is the one block left after the read, and it belongs to the caller, who
  // frees it.
  EXPECT_EQ(fw.live_pool_allocations(), 1u);
  corvane::free(data);

  // The size may be left out.
  data = nullptr;
  ASSERT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", &data, nullptr), EFI_SUCCESS);
  corvane::free(data);

  // Another vendor's variable of the same name is another variable.
  const EFI_GUID other = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c40");
  // A non-null marker that is only compared, never read through. It shows that a failed read
  // leaves the caller's pointer alone instead of setting it to null. The vendor above differs from
  // kVendor in its last digit only.
  void* untouched = &size;
  data = untouched;
  EXPECT_EQ(corvane::efivar_get_raw(&other, u"Value", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, untouched);
}

// A firmware that answers the read with what a test scripted, call by call.
struct scripted_answer {
  EFI_STATUS status;
  // For a size probe this is the size the variable is said to need, for a read the number of bytes
  // said to be delivered.
  UINTN size;  // what *data_size is set to
  UINT8 fill;  // written into a given buffer, size bytes
};
// GetVariable is a plain function pointer and cannot carry a test's state, so the script is
// global. Whoever installs the scripted function must set the script and reset the call counter
// before each use.
std::vector<scripted_answer> script;
size_t script_calls = 0;

EFI_STATUS EFIAPI scripted_get_variable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN* data_size, void* data) {
  // at() throws when the code under test makes more calls than were scripted, instead of reading
  // past the end.
  const scripted_answer a = script.at(script_calls++);
  // Never beyond the buffer, whatever size the answer then claims.
  if (data && a.status == EFI_SUCCESS) memset(data, a.fill, std::min(a.size, *data_size));
  *data_size = a.size;
  return a.status;
}

// Every answer that gives no usable data is a failed read, whatever the
// caller asked for: never a success with a buffer the firmware did not fill.
TEST_F(Efivars, FirmwareAnswersThatYieldNoData) {
  // One answer means the size probe already decides the result; two mean a probe followed by the
  // read. A usable probe is EFI_BUFFER_TOO_SMALL with a size above 0. Other failures and warnings
  // are passed on as they are, while a success or a size of 0 becomes EFI_NOT_FOUND. So does a
  // read that claims 8 bytes for a buffer of 4.
  const struct {
    const char* name;
    std::vector<scripted_answer> answers;
    EFI_STATUS status;
  } cases[] = {
      {"missing", {{EFI_NOT_FOUND, 0, 0}}, EFI_NOT_FOUND},
      {"size probe answered with success and no data", {{EFI_SUCCESS, 0, 0}}, EFI_NOT_FOUND},
      {"size probe answered with success and a size", {{EFI_SUCCESS, 4, 0x5a}}, EFI_NOT_FOUND},
      {"size probe answered with a size of 0", {{EFI_BUFFER_TOO_SMALL, 0, 0}}, EFI_NOT_FOUND},
      {"size probe fails", {{EFI_DEVICE_ERROR, 0, 0}}, EFI_DEVICE_ERROR},
      {"size probe gives a warning", {{EFI_WARN_BUFFER_TOO_SMALL, 4, 0}}, EFI_WARN_BUFFER_TOO_SMALL},
      {"read fails", {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_DEVICE_ERROR, 4, 0}}, EFI_DEVICE_ERROR},
      {"variable grew between probe and read",
       {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_BUFFER_TOO_SMALL, 8, 0}},
       EFI_BUFFER_TOO_SMALL},
      {"variable vanished between probe and read", {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_NOT_FOUND, 0, 0}},
       EFI_NOT_FOUND},
      {"read gives no data", {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_SUCCESS, 0, 0}}, EFI_NOT_FOUND},
      {"read claims more than the buffer holds", {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_SUCCESS, 8, 0x5a}},
       EFI_NOT_FOUND},
  };
  fw.runtime_services()->GetVariable = scripted_get_variable;
  for (const auto& c : cases) {
    // All four combinations of outputs run through the same script, so leaving one out must change
    // neither the status nor the number of firmware calls.
    for (const bool want_data : {true, false}) {
      for (const bool want_size : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (want_data ? ", data" : "") + (want_size ? ", size" : ""));
        script = c.answers;
        script_calls = 0;
        // An arbitrary value that no script reports, so any write to the size on a failed read is
        // noticed.
        size_t size = 99;
        void* untouched = &size;
        void* data = untouched;
        EXPECT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", want_data ? &data : nullptr,
                                          want_size ? &size : nullptr),
                  c.status);
        EXPECT_EQ(data, untouched);
        EXPECT_EQ(size, 99u);
        // Catches both a read made after a probe that already failed and a retry after the
        // variable has grown.
        EXPECT_EQ(script_calls, c.answers.size());
        // In the rows with two answers the read comes after the probe, so a buffer allocated for
        // it must be released on failure.
        EXPECT_EQ(fw.live_pool_allocations(), 0u);
      }
    }
  }

  // A variable that shrank between the calls: only what was read counts.
  script = {{EFI_BUFFER_TOO_SMALL, 4, 0}, {EFI_SUCCESS, 2, 0xab}};
  script_calls = 0;
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", &data, &size), EFI_SUCCESS);
  // The size comes from the second call, not from the 4 bytes the probe announced. The byte at
  // index 1 is the last one that was filled.
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(static_cast<UINT8*>(data)[1], 0xab);
  corvane::free(data);
}

TEST_F(Efivars, ReadWithoutOutputsOnlyTellsWhetherTheVariableCanBeRead) {
  fw.set_variable(u"Value", kVendor, kAttributes, {1, 2, 3});
  // A variable the firmware holds without data (its size probe succeeds).
  fw.set_variable(u"Empty", kVendor, kAttributes, {});

  EXPECT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", nullptr, nullptr), EFI_SUCCESS);
  // Without a data pointer nobody could free the buffer, so none may be left over.
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  size_t size = 0;
  EXPECT_EQ(corvane::efivar_get_raw(&kVendor, u"Value", nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  EXPECT_EQ(corvane::efivar_get_raw(&kVendor, u"Missing", nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(corvane::efivar_get_raw(&kVendor, u"Empty", nullptr, nullptr), EFI_NOT_FOUND);
  // The marker again. The size still holds 3 from the read of "Value", so the checks below show
  // that the failed read changes neither output.
  void* data = &size;
  EXPECT_EQ(corvane::efivar_get_raw(&kVendor, u"Empty", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, &size);
  EXPECT_EQ(size, 3u);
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
    // Each row overwrites what the row before it left under the same name, so the rows do not
    // depend on their order.
    fake::Firmware::current().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, kAttributes, c.value);
    // Writing with size 0 deletes the variable. The row for a missing one thus stores it first and
    // then takes it away.
    if (!c.present) fw.runtime_services()->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, 0, 0, nullptr);
    EXPECT_EQ(corvane::secure_boot_is_on(), c.on);
    // The answer is a plain bool, so a buffer used to read the variable has to be freed inside the
    // call, whatever the state.
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }

  // Under another vendor the name means nothing.
  fw.runtime_services()->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, 0, 0, nullptr);
  // The global variable was deleted just before, so this one is the only "SecureBoot" left and a
  // wrong vendor lookup would answer on.
  fw.set_variable(u"SecureBoot", kVendor, kAttributes, {1});
  EXPECT_FALSE(corvane::secure_boot_is_on());

  // A firmware that cannot read variables: off.
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, kAttributes, {1});
  // The stored value is 1 at this point, so the answer off can only come from the failing read.
  fw.runtime_services()->GetVariable = scripted_get_variable;
  script = {{EFI_DEVICE_ERROR, 0, 0}};
  script_calls = 0;
  EXPECT_FALSE(corvane::secure_boot_is_on());
}

// The bytes of a string variable: UTF-16LE units, then the NUL unit.
std::vector<UINT8> utf16_bytes(const std::u16string& s) {
  std::vector<UINT8> b;
  for (char16_t c : s) {
    b.push_back(UINT8(c & 0xff));
    b.push_back(UINT8(c >> 8));
  }
  // These two bytes are present even for an empty string, which keeps it apart from a deletion: a
  // variable of size 0 would not exist.
  b.insert(b.end(), {0, 0});
  return b;
}

// Global for the same reason as the read script: the replacement is a plain function. Set it
// whenever failing_set_variable is installed, as it keeps the value an earlier test gave it.
EFI_STATUS set_variable_status = EFI_SUCCESS;
EFI_STATUS EFIAPI failing_set_variable(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const void*) {
  return set_variable_status;
}

TEST_F(Efivars, WritesStringsAsVolatileVariables) {
  const struct {
    const char* name;
    std::u16string value;
  } cases[] = {
      {"text", u"corvane"},
      {"empty text: the NUL alone", u""},
      {"units beyond ASCII, little-endian", u"\u00e9\u20ac\U0001f600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(corvane::efivar_set_str16(&kVendor, u"Text", c.value.c_str()), EFI_SUCCESS);
    const auto* v = fw.get_variable(u"Text", kVendor);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attributes, kAttributes);
    EXPECT_EQ(v->data, utf16_bytes(c.value));
  }
  // All rows wrote to the same name and vendor, so each write replaced the one before.
  EXPECT_EQ(fw.variable_count(), 1u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  // A null value deletes the variable; deleting a missing one reports the
  // firmware's status.
  EXPECT_EQ(corvane::efivar_set_str16(&kVendor, u"Text", nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.get_variable(u"Text", kVendor), nullptr);
  EXPECT_EQ(corvane::efivar_set_str16(&kVendor, u"Text", nullptr), EFI_NOT_FOUND);

  // From here on writes no longer reach the fake's store. The status has to come back to the
  // caller unchanged.
  fw.runtime_services()->SetVariable = failing_set_variable;
  set_variable_status = EFI_WRITE_PROTECTED;
  EXPECT_EQ(corvane::efivar_set_str16(&kVendor, u"Text", u"x"), EFI_WRITE_PROTECTED);
}

TEST_F(Efivars, WritesNumbersAsDecimalText) {
  const struct {
    UINT64 value;
    std::u16string text;
  } cases[] = {
      {0, u"0"},
      {12, u"12"},
      {0xffffffffull, u"4294967295"},
      {0x100000000ull, u"4294967296"},  // all 64 bits, not only the low 32
      {UINT64_MAX, u"18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The call's outcome is judged by what it leaves in the store, as no status is checked here.
    corvane::efivar_set_uint64_str16(&kVendor, u"Number", c.value);
    const auto* v = fw.get_variable(u"Number", kVendor);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attributes, kAttributes);
    EXPECT_EQ(v->data, utf16_bytes(c.text));
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }

  // A refused write is dropped, and the text is released all the same.
  fw.runtime_services()->SetVariable = failing_set_variable;
  set_variable_status = EFI_OUT_OF_RESOURCES;
  corvane::efivar_set_uint64_str16(&kVendor, u"Other", 7);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Efivars, HaltsWithoutVendorOrName) {
  const struct {
    const char* name;
    // Wrapping each call lets one table hold functions with different parameters and delays the
    // call until the throw is expected.
    std::function<void()> call;
    const char* expression;
    // Rows for the number function must name that function itself. A null caught only later, in
    // efivar_set_str16, would print the wrong name and fail.
    const char* function;
  } cases[] = {
      {"read, vendor", [] { (void)corvane::efivar_get_raw(nullptr, u"x", nullptr, nullptr); }, "vendor",
       "efivar_get_raw"},
      {"read, name", [] { (void)corvane::efivar_get_raw(&kVendor, nullptr, nullptr, nullptr); }, "name",
       "efivar_get_raw"},
      {"string, vendor", [] { (void)corvane::efivar_set_str16(nullptr, u"x", u"v"); }, "vendor",
       "efivar_set_str16"},
      {"string, name", [] { (void)corvane::efivar_set_str16(&kVendor, nullptr, u"v"); }, "name",
       "efivar_set_str16"},
      {"number, vendor", [] { corvane::efivar_set_uint64_str16(nullptr, u"x", 1); }, "vendor",
       "efivar_set_uint64_str16"},
      {"number, name", [] { corvane::efivar_set_uint64_str16(&kVendor, nullptr, 1); }, "name",
       "efivar_set_uint64_str16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the search below could match the message printed by an earlier row.
    fw.clear_console();
    // This flag is global and outlives the exception, so it is put back before each call, and once
    // more after the loop for the tests that follow.
    corvane::asserting = false;
    EXPECT_THROW(c.call(), fake::halted);
    const std::string text = fw.console_text_utf8();
    EXPECT_NE(text.find(std::string("Assertion '") + c.expression + "' failed at src/boot/efivars.cpp:"),
              std::string::npos)
        << text;
    // The search text above stops before the line number, so moving code in efivars.cpp does not
    // break this test.
    EXPECT_NE(text.find(std::string("@") + c.function + ", halting."), std::string::npos) << text;
  }
  corvane::asserting = false;
  // Nothing was read or written before the check.
  EXPECT_EQ(fw.variable_count(), 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

}  // namespace
