// The kernel command line: shell arguments and load options with their "@N"
// profile selection, normalisation, the choice between the given text and
// the built-in ".cmdline" under Secure Boot and in confidential VMs, and the
// texts appended from add-ons and from an SMBIOS OEM string, with what each
// step measures and frees.
//
// Measurements go through the real module to the fake firmware's TCG2
// protocol, which records every event (a TPM is present unless a test
// takes it away); the processor is a fake::StubCpu that is or is not a
// confidential VM, and the SMBIOS table is one the test builds and installs
// as a configuration table. The fixture resets all three.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/confidential-vm.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/measured-flag.h"
#include "boot/smbios.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "fake-firmware.h"
#include "fake-measurement.h"
#include "fake-stub-cpu.h"

namespace {

using namespace std::string_literals;
using corvane::MEASURED_UNKNOWN;

constexpr const char* KEY = "io.corvane.stub.kernel-cmdline-extra";

std::string show(const char16_t* s) {
  if (!s) return "(null)";
  std::string out = "\"";
  for (; *s; s++) {
    if (*s >= 0x20 && *s < 0x7f) {
      out += char(*s);
    } else {
      char buf[12];
      snprintf(buf, sizeof(buf), "\\u%04x", unsigned(*s));
      out += buf;
    }
  }
  return out + "\"";
}
std::string show(const std::optional<std::u16string>& s) { return s ? show(s->c_str()) : "(null)"; }

// The SMBIOS structure table the firmware hands out, and its 3.x entry point.
struct smbios_fake {
  std::vector<UINT8> table;
  size_t offset = 0;  // where the structure starts in the table
  size_t left = 0;    // the table's bytes from there, as its entry point gives them
  std::vector<UINT8> entry_point;
} smbios;

constexpr EFI_GUID SMBIOS3_TABLE_GUID = efi_guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");

// Installs the table through a 3.x entry point whose length covers
// offset + left bytes.
void install_smbios() {
  const UINT32 size = UINT32(smbios.offset + smbios.left);
  const UINT64 address = reinterpret_cast<uintptr_t>(smbios.table.data());
  smbios.entry_point = {'_', 'S', 'M', '3', '_', 0, 0x18, 3, 0, 0, 1, 0};
  for (int i = 0; i < 4; i++) smbios.entry_point.push_back(UINT8(size >> (8 * i)));
  for (int i = 0; i < 8; i++) smbios.entry_point.push_back(UINT8(address >> (8 * i)));
  ASSERT_EQ(corvane::BS->InstallConfigurationTable(&SMBIOS3_TABLE_GUID, smbios.entry_point.data()), EFI_SUCCESS);
}

void remove_smbios() {
  corvane::BS->InstallConfigurationTable(&SMBIOS3_TABLE_GUID, nullptr);
  smbios = {};
}

// A type 11 structure with the given formatted area after the Count field,
// then the strings as given (their NULs included in the text), placed at the
// start of the table; bytes left reach the end of strings.
void set_type11(const std::string& strings, UINT8 count = 1, const std::string& extra_formatted = {}) {
  std::vector<UINT8> t = {11, UINT8(5 + extra_formatted.size()), 0x34, 0x12, count};
  t.insert(t.end(), extra_formatted.begin(), extra_formatted.end());
  t.insert(t.end(), strings.begin(), strings.end());
  smbios.table = t;
  smbios.offset = 0;
  smbios.left = t.size();
  install_smbios();
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    measurement.install_tcg2();
    smbios = {};

    // Count the Secure Boot reads, so "not asked" can be checked.
    real_get_variable = fw.runtime_services()->GetVariable;
    fw.runtime_services()->GetVariable = counting_get_variable;
    secure_boot_reads = 0;
  }
  static EFI_STATUS EFIAPI counting_get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                                 UINTN* size, void* data) {
    if (name && std::u16string(name) == u"SecureBoot") secure_boot_reads++;
    return real_get_variable(name, guid, attributes, size, data);
  }

  void set_secure_boot(bool on) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {UINT8(on ? 1 : 0)});
  }

  // A pool string, as the main flow owns it.
  static CHAR16* pool16(const std::optional<std::u16string>& s) {
    if (!s) return nullptr;
    auto* p = corvane::xnew_array<CHAR16>(s->size() + 1);
    memcpy(p, s->c_str(), (s->size() + 1) * sizeof(CHAR16));
    return p;
  }

  // The string's text, after which it is freed.
  static std::optional<std::u16string> take(CHAR16*& s) {
    if (!s) return std::nullopt;
    std::u16string r(s);
    corvane::free(s);
    s = nullptr;
    return r;
  }

  // Load options as the firmware passes them: the text's units, and the
  // size in bytes (the text with its NUL unless given).
  void set_load_options(const std::u16string& units, std::optional<UINT32> size = std::nullopt) {
    load_options = units;
    load_options.push_back(0);
    fw.loaded_image().LoadOptions = load_options.data();
    fw.loaded_image().LoadOptionsSize = size ? *size : UINT32(load_options.size() * sizeof(CHAR16));
  }

  // Shell arguments on the stub's image handle; Argv[0] is the program.
  void set_shell_arguments(const std::vector<std::u16string>& args) {
    shell_strings = args;
    shell_argv.clear();
    for (auto& a : shell_strings) shell_argv.push_back(a.data());
    shell = {};
    shell.Argv = shell_argv.data();
    shell.Argc = shell_argv.size();
    if (!shell_installed) fw.install(fw.image_handle(), &shell);
    shell_installed = true;
  }

  struct arguments_result {
    std::optional<std::u16string> cmdline;
    UINT32 profile;
  };
  arguments_result run_process_arguments() {
    CHAR16* cmdline = reinterpret_cast<CHAR16*>(uintptr_t(1));  // overwritten in every case
    UINT32 profile = 12345;
    corvane::process_arguments(fw.image_handle(), &fw.loaded_image(), &cmdline, &profile);
    return {take(cmdline), profile};
  }

  std::string log() const { return fw.console_text_utf8(); }

  fake::Firmware fw;
  fake::Measurement measurement;

  // The texts measured so far: each one an EV_IPL event into PCR 12 whose
  // data is the text with its NUL and whose description is the same text.
  std::vector<std::u16string> measured_texts() const {
    std::vector<std::u16string> texts;
    for (const auto& e : measurement.extends()) {
      EXPECT_EQ(e.register_index(), 12u);
      EXPECT_EQ(e.event_type(), 0x0du);
      const std::u16string text = e.description16();
      EXPECT_EQ(e.data_size, (text.size() + 1) * sizeof(char16_t));
      texts.push_back(text);
    }
    return texts;
  }
  // With a TPM every measurement succeeds; without one nothing is measured.
  void set_tpm(bool present) {
    if (present)
      measurement.install_tcg2();
    else
      measurement.uninstall_tcg2();
  }
  fake::StubCpu cpu{fake::StubCpu::bare_metal()};
  static inline EFI_STATUS(EFIAPI* real_get_variable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*) =
      nullptr;
  static inline int secure_boot_reads = 0;

  std::u16string load_options;
  std::vector<std::u16string> shell_strings;
  std::vector<CHAR16*> shell_argv;
  EFI_SHELL_PARAMETERS_PROTOCOL shell{};
  bool shell_installed = false;
};

// ---- normalisation and profile parsing --------------------------------------

TEST_F(CommandLine, Normalise) {
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"  a\t\tb  ", u"a  b"},  // one space per inner blank unit; the ends go
      {u"quiet splash", u"quiet splash"},
      {u"", u""},
      {u"   \t\r\n", u""},
      {u"a\r\nb", u"a  b"},
      {u"\x7f\x01 a\x7f", u"a"},  // DEL and control units are blanks
      {u"a\x7f\x1f" u"b", u"a  b"},
      {u"x", u"x"},
      {u" \u00a0 \u3000 ", u"\u00a0 \u3000"},  // only units up to 0x20 and DEL
      {u"!~", u"!~"},                          // 0x21 and 0x7e are not blanks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in.c_str()));
    std::u16string buf = c.in + u"\0tail"s;  // nothing after the NUL is touched
    corvane::cmdline_normalize(buf.data());
    EXPECT_EQ(std::u16string(buf.c_str()), c.out);
    EXPECT_EQ(buf.substr(c.in.size()), u"\0tail"s);
  }
  corvane::cmdline_normalize(nullptr);
}

TEST_F(CommandLine, ProfileFromArgument) {
  const struct {
    const char16_t* arg;
    std::optional<UINT32> profile;  // none: not a profile argument
  } cases[] = {
      {u"@0", 0},
      {u"@2", 2},
      {u"@007", 7},
      {u"@4294967295", 0xffffffff},
      {u"@0000000000000000000000004294967295", 0xffffffff},  // leading zeros do not overflow
      {u"@4294967296", std::nullopt},
      {u"@18446744073709551615", std::nullopt},  // fits 64 bits, too big for a profile
      {u"@18446744073709551616", std::nullopt},  // overflows 64 bits
      {u"@184467440737095516160", std::nullopt},  // wraps to a small value if unchecked
      {u"@2x", std::nullopt},
      {u"@2 ", std::nullopt},  // the whole argument, nothing after the digits
      {u"@2\t", std::nullopt},
      {u"@", std::nullopt},
      {u"@x2", std::nullopt},
      {u"@-1", std::nullopt},
      {u"@+1", std::nullopt},
      {u"@ 2", std::nullopt},
      {u"2", std::nullopt},
      {u" @2", std::nullopt},
      {u"@\uff12", std::nullopt},  // a full-width digit is no digit
      {u"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.arg));
    UINT32 profile = 77;
    EXPECT_EQ(corvane::parse_profile_from_argument(c.arg, &profile), c.profile.has_value());
    EXPECT_EQ(profile, c.profile.value_or(77));  // untouched on failure
  }
}

TEST_F(CommandLine, ProfileFromLoadOptionText) {
  const struct {
    std::u16string text;
    std::optional<UINT32> profile;
    std::u16string rest;  // the text after "@N " on success
  } cases[] = {
      {u"@3 quiet", 3, u"quiet"},
      {u"@3", 3, u""},
      {u"@3 ", 3, u""},
      {u"@3  quiet", 3, u" quiet"},  // one blank is the separator
      {u"@0 quiet", 0, u"quiet"},
      {u"@4294967295 x", 0xffffffff, u"x"},
      {u"@3\tquiet", std::nullopt, {}},  // only 0x20 separates
      {u"@3x", std::nullopt, {}},
      {u"@3x quiet", std::nullopt, {}},
      {u"@4294967296 quiet", std::nullopt, {}},
      {u"@18446744073709551616 quiet", std::nullopt, {}},
      {u"@99999999999999999999999", std::nullopt, {}},
      {u" @3 quiet", std::nullopt, {}},
      {u"@ 3", std::nullopt, {}},
      {u"@", std::nullopt, {}},
      {u"x@3", std::nullopt, {}},
      {u"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text.c_str()));
    CHAR16* cmdline = pool16(c.text);
    CHAR16* const before = cmdline;
    UINT32 profile = 77;
    EXPECT_EQ(corvane::parse_profile_from_cmdline(&cmdline, &profile), c.profile.has_value());
    EXPECT_EQ(profile, c.profile.value_or(77));
    if (!c.profile) EXPECT_EQ(cmdline, before);  // the same string, unchanged
    EXPECT_EQ(std::u16string(cmdline), c.profile ? c.rest : c.text);
    EXPECT_EQ(fw.live_pool_allocations(), 1u);  // a replaced string is freed
    take(cmdline);
  }

  CHAR16* none = nullptr;
  UINT32 profile = 77;
  EXPECT_FALSE(corvane::parse_profile_from_cmdline(&none, &profile));
  EXPECT_EQ(profile, 77u);
}

// ---- arguments ------------------------------------------------------------------

TEST_F(CommandLine, LoadOptions) {
  const struct {
    const char* name;
    std::u16string units;
    std::optional<UINT32> size;  // bytes; the units and their NUL unless given
    UINT32 profile;
    std::optional<std::u16string> cmdline;
  } cases[] = {
      {"plain text, normalised", u"  quiet\t splash \r\n", {}, 0, u"quiet  splash"},
      {"profile, then a word", u"@3 quiet", {}, 3, u"quiet"},
      {"profile alone: an empty text", u"@3", {}, 3, u""},
      {"profile and blanks: an empty text", u"@3   ", {}, 3, u""},
      {"letter after the digit", u"@3x quiet", {}, 0, u"@3x quiet"},
      {"profile too big", u"@4294967296 quiet", {}, 0, u"@4294967296 quiet"},
      {"largest profile", u"@4294967295 quiet", {}, 0xffffffff, u"quiet"},
      {"tab after the digit", u"@3\tquiet", {}, 0, u"@3 quiet"},
      {"blank before the @", u" @3 quiet", {}, 0, u"@3 quiet"},
      {"profile 0 is taken out too", u"@0 quiet", {}, 0, u"quiet"},
      {"option record", u"\x01\x02rest", {}, 0, std::nullopt},
      {"first unit 0x1f", u"\x1f" u"abc", {}, 0, std::nullopt},
      {"first unit 0x20 is text", u" abc", {}, 0, u"abc"},
      {"empty text", u"", {}, 0, std::nullopt},
      {"no load options", u"quiet", 0, 0, std::nullopt},
      {"one byte", u"quiet", 1, 0, std::nullopt},
      {"size without the NUL", u"quiet splash", 10, 0, u"quiet"},
      {"odd size", u"quiet splash", 11, 0, u"quiet"},
      {"ends at the first NUL", u"quiet\0@3 hidden"s, {}, 0, u"quiet"},
      {"profile inside the size", u"@5", 4, 5, u""},
      {"digits cut by the size", u"@56 x", 4, 5, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_load_options(c.units, c.size);
    const arguments_result r = run_process_arguments();
    EXPECT_EQ(r.profile, c.profile);
    EXPECT_EQ(show(r.cmdline), show(c.cmdline));
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
  EXPECT_TRUE(measured_texts().empty());
}

TEST_F(CommandLine, ShellArguments) {
  const struct {
    const char* name;
    std::vector<std::u16string> argv;
    UINT32 profile;
    std::optional<std::u16string> cmdline;
  } cases[] = {
      {"no arguments", {u"stub.efi"}, 0, std::nullopt},
      {"no program either", {}, 0, std::nullopt},
      {"one argument", {u"stub.efi", u"quiet"}, 0, u"quiet"},
      {"joined by one blank", {u"stub.efi", u"quiet", u"splash", u"rw"}, 0, u"quiet splash rw"},
      {"profile, then two words", {u"stub.efi", u"@2", u"quiet", u"splash"}, 2, u"quiet splash"},
      {"profile with a letter", {u"stub.efi", u"@2x", u"quiet"}, 0, u"@2x quiet"},
      {"profile alone", {u"stub.efi", u"@2"}, 2, std::nullopt},
      {"profile too big", {u"stub.efi", u"@4294967296"}, 0, u"@4294967296"},
      {"only the first argument selects", {u"stub.efi", u"quiet", u"@2"}, 0, u"quiet @2"},
      {"a second profile argument is text", {u"stub.efi", u"@1", u"@2"}, 1, u"@2"},
      {"a blank inside the argument", {u"stub.efi", u"@2 quiet"}, 0, u"@2 quiet"},
      {"not normalised", {u"stub.efi", u"  a\t", u"b "}, 0, u"  a\t b "},
      {"empty arguments are kept", {u"stub.efi", u"", u"x"}, 0, u" x"},
  };
  // The load options hold the shell's whole command line; they are ignored.
  set_load_options(u"@5 ignored");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_shell_arguments(c.argv);
    const arguments_result r = run_process_arguments();
    EXPECT_EQ(r.profile, c.profile);
    EXPECT_EQ(show(r.cmdline), show(c.cmdline));
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

TEST_F(CommandLine, ShellWithoutArgumentArray) {
  set_shell_arguments({u"stub.efi", u"quiet"});
  shell.Argv = nullptr;
  const arguments_result r = run_process_arguments();
  EXPECT_EQ(r.cmdline, std::nullopt);
  EXPECT_EQ(r.profile, 0u);
}

TEST_F(CommandLine, ArgumentAssertions) {
  const auto expect_halt = [&](const char* text, auto&& call) {
    SCOPED_TRACE(text);
    fw.clear_console();
    corvane::asserting = false;  // each halt stands for a boot of its own
    EXPECT_THROW(call(), fake::halted);
    EXPECT_NE(log().find(std::string("Assertion '") + text + "' failed at src/boot/stub.cpp:"), std::string::npos)
        << log();
    EXPECT_NE(log().find("@process_arguments, halting."), std::string::npos) << log();
  };
  CHAR16* cmdline = nullptr;
  UINT32 profile = 0;

  expect_halt("stub_image",
              [&] { corvane::process_arguments(nullptr, &fw.loaded_image(), &cmdline, &profile); });
  expect_halt("loaded_image", [&] { corvane::process_arguments(fw.image_handle(), nullptr, &cmdline, &profile); });

  // Load options with a size but no buffer.
  fw.loaded_image().LoadOptions = nullptr;
  fw.loaded_image().LoadOptionsSize = 8;
  expect_halt("*cmdline", [&] { run_process_arguments(); });

  set_shell_arguments({u"stub.efi", u"x"});
  shell_argv[1] = nullptr;
  expect_halt("arg", [&] { run_process_arguments(); });
}

// ---- settlement ------------------------------------------------------------------

TEST_F(CommandLine, Settlement) {
  // The image's ".cmdline": blanks to normalise, cut by its size before the NUL.
  std::vector<UINT8> image(0x200, 0);
  const char builtin[] = "  root=/dev/sda1\tro \n";
  memcpy(&image[0x100], builtin, sizeof(builtin));
  fw.loaded_image().ImageBase = image.data();
  fw.loaded_image().ImageSize = image.size();
  const std::u16string builtin_text = u"root=/dev/sda1 ro";

  enum class ask { no, yes };
  const struct {
    const char* name;
    std::optional<std::u16string> text;
    bool secure_boot;
    bool builtin_present;
    bool confidential_vm;
    ask secure_boot_asked;
    std::optional<std::u16string> result;
    bool text_measured;
  } cases[] = {
      {"text, Secure Boot off, .cmdline present", u"quiet", false, true, false, ask::yes, u"quiet", true},
      {"text, Secure Boot off, .cmdline absent", u"quiet", false, false, false, ask::yes, u"quiet", true},
      {"text, Secure Boot off, confidential VM", u"quiet", false, false, true, ask::yes, u"quiet", true},
      {"text, Secure Boot on, .cmdline present", u"quiet", true, true, false, ask::yes, builtin_text, false},
      {"text, Secure Boot on, .cmdline present, confidential VM", u"quiet", true, true, true, ask::yes,
       builtin_text, false},
      {"text, Secure Boot on, no .cmdline, confidential VM", u"quiet", true, false, true, ask::yes, std::nullopt,
       false},
      {"text, Secure Boot on, no .cmdline, no confidential VM", u"quiet", true, false, false, ask::yes, u"quiet",
       true},
      {"no text, .cmdline present", std::nullopt, true, true, false, ask::no, builtin_text, false},
      {"empty text, .cmdline present", u"", false, true, false, ask::no, builtin_text, false},
      {"no text, no .cmdline", std::nullopt, true, false, true, ask::no, std::nullopt, false},
      {"empty text, no .cmdline", u"", false, false, false, ask::no, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_secure_boot(c.secure_boot);
    cpu.load(c.confidential_vm ? fake::StubCpu::amd_sev_guest() : fake::StubCpu::bare_metal());
    secure_boot_reads = 0;
    measurement.clear_extends();

    corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
    if (c.builtin_present) sections[corvane::SECTION_CMDLINE] = {sizeof(builtin) - 3, 0x100, 0, 0};

    CHAR16* cmdline = pool16(c.text);
    int flag = MEASURED_UNKNOWN;
    corvane::settle_command_line(&fw.loaded_image(), sections, &cmdline, &flag);

    EXPECT_EQ(show(take(cmdline)), show(c.result));
    EXPECT_EQ(secure_boot_reads > 0, c.secure_boot_asked == ask::yes);
    if (c.text_measured) {
      EXPECT_EQ(measured_texts(), std::vector<std::u16string>{*c.text});
      EXPECT_EQ(flag, 1);
    } else {
      EXPECT_TRUE(measured_texts().empty());
      EXPECT_EQ(flag, MEASURED_UNKNOWN);
    }
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

TEST_F(CommandLine, BuiltinCmdlineIsReadUpToItsSizeOrNul) {
  std::vector<UINT8> image(0x100, 0);
  const char builtin[] = "console=ttyS0 quiet\0hidden";
  memcpy(&image[0x40], builtin, sizeof(builtin));
  fw.loaded_image().ImageBase = image.data();

  const struct {
    UINT64 size;
    std::optional<std::u16string> result;
  } cases[] = {
      {13, u"console=ttyS0"},
      {sizeof(builtin), u"console=ttyS0 quiet"},
      {1, u"c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
    sections[corvane::SECTION_CMDLINE] = {c.size, 0x40, 0, 0};
    CHAR16* cmdline = nullptr;
    int flag = MEASURED_UNKNOWN;
    corvane::settle_command_line(&fw.loaded_image(), sections, &cmdline, &flag);
    EXPECT_EQ(show(take(cmdline)), show(c.result));
  }
  EXPECT_TRUE(measured_texts().empty());
}

TEST_F(CommandLine, MeasurementResultCombinesIntoTheFlag) {
  const struct {
    int before;
    bool tpm;  // without one nothing is measured
    EFI_STATUS status;
    int after;
  } cases[] = {
      {MEASURED_UNKNOWN, true, EFI_SUCCESS, 1},
      {MEASURED_UNKNOWN, false, EFI_SUCCESS, 0},
      {1, true, EFI_SUCCESS, 1},
      {1, false, EFI_SUCCESS, 0},
      {0, true, EFI_SUCCESS, 0},
      {MEASURED_UNKNOWN, true, EFI_DEVICE_ERROR, 0},  // a failing TPM: not measured, the text stays
  };
  corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.tpm << " " << c.status);
    set_tpm(c.tpm);
    measurement.script_extend(fake::facility::tpm, {c.status});
    CHAR16* cmdline = pool16(u"quiet");
    int flag = c.before;
    corvane::settle_command_line(&fw.loaded_image(), sections, &cmdline, &flag);
    EXPECT_EQ(flag, c.after);
    EXPECT_EQ(show(take(cmdline)), show(u"quiet"));
  }
}

// ---- add-on text ------------------------------------------------------------------

TEST_F(CommandLine, AddonText) {
  const struct {
    const char* name;
    std::optional<std::u16string> addon;
    std::optional<std::u16string> before;
    std::optional<std::u16string> after;
    std::vector<std::u16string> measured;
  } cases[] = {
      {"appended after one blank", u"splash", u"quiet", u"quiet splash", {u"splash"}},
      {"normalised before measuring", u" a\t b  ", u"quiet", u"quiet a  b", {u"a  b"}},
      {"no command line before", u"splash", std::nullopt, u"splash", {u"splash"}},
      {"empty command line before", u"splash", u"", u"splash", {u"splash"}},
      {"no add-on text", std::nullopt, u"quiet", u"quiet", {}},
      {"empty add-on text", u"", u"quiet", u"quiet", {}},
      {"blank add-on text", u" \t\r\n ", u"quiet", u"quiet", {}},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, {}},
      {"blank add-on text, no command line", u"  ", std::nullopt, std::nullopt, {}},
  };
  // Measured whatever Secure Boot says.
  set_secure_boot(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measurement.clear_extends();
    const std::u16string addon_copy = c.addon.value_or(u"");
    CHAR16* addon = pool16(c.addon);
    CHAR16* cmdline = pool16(c.before);
    int flag = MEASURED_UNKNOWN;
    corvane::cmdline_append_and_measure_addons(addon, &cmdline, &flag);

    EXPECT_EQ(show(take(cmdline)), show(c.after));
    EXPECT_EQ(measured_texts(), c.measured);
    EXPECT_EQ(flag, c.measured.empty() ? MEASURED_UNKNOWN : 1);
    if (addon) EXPECT_EQ(std::u16string(addon), addon_copy);  // the add-ons' text stays theirs
    take(addon);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);  // old strings and copies freed
  }
}

// ---- SMBIOS ------------------------------------------------------------------------

std::string oem(const std::string& s) { return s + '\0'; }
std::string keyed(const std::string& value) { return oem(std::string(KEY) + "=" + value); }

TEST_F(CommandLine, SmbiosOemStringWalk) {
  using std::nullopt;
  const struct {
    const char* name;
    std::string strings;  // after the formatted area; bytes left end with them
    std::optional<std::string> value;
    std::string extra_formatted = {};
    size_t left_cut = 0;  // bytes taken off the end of the range
  } cases[] = {
      {"the only string", keyed("quiet") + '\0', "quiet"},
      {"after other strings", oem("vendor=x") + oem("a") + keyed("quiet") + '\0', "quiet"},
      {"the first match wins", keyed("one") + keyed("two") + '\0', "one"},
      {"an empty value", keyed("") + '\0', ""},
      {"a value with '='", keyed("a=b") + '\0', "a=b"},
      {"no '=' after the key", oem(std::string(KEY) + "x=quiet") + '\0', nullopt},
      {"the key alone", oem(KEY) + '\0', nullopt},
      {"the key cut short", oem(std::string(KEY).substr(0, 35) + "=quiet") + '\0', nullopt},
      {"a longer key", oem(std::string(KEY) + "-more=quiet") + '\0', nullopt},
      {"a prefix before the key", oem("x" + std::string(KEY) + "=quiet") + '\0', nullopt},
      {"an empty string ends the set", oem("a") + '\0' + keyed("late") + '\0', nullopt},
      {"no strings", std::string(2, '\0'), nullopt},
      {"no bytes after the structure", "", nullopt},
      // The value's NUL lies past the range; the byte after the range would end it.
      {"a string without its NUL in range", oem("a") + keyed("quiet"), nullopt, {}, 1},
      {"a range ending inside the key", keyed("quiet"), nullopt, {}, 20},
      // Strings begin after the formatted length, not right after Count.
      {"a longer formatted area", keyed("good") + '\0', "good", std::string(4, '\0')},
      {"a longer formatted area holding a lookalike", keyed("good") + '\0', "good",
       std::string(KEY) + "=evil" + '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_type11(c.strings, 1, c.extra_formatted);
    smbios.left -= c.left_cut;
    install_smbios();
    const char* value = corvane::smbios_find_oem_string(KEY);
    EXPECT_EQ(value ? std::optional<std::string>(value) : nullopt, c.value);
    if (value) {
      // A pointer into the table itself, inside the range.
      EXPECT_GE(reinterpret_cast<const UINT8*>(value), smbios.table.data());
      EXPECT_LT(reinterpret_cast<const UINT8*>(value), smbios.table.data() + smbios.left);
    }
  }
}

TEST_F(CommandLine, SmbiosOemStringsComeFromType11OfFiveBytes) {
  // Type 11 with the Count field, which a four-byte structure lacks.
  set_type11(keyed("quiet") + '\0');
  smbios.table[1] = 4;
  EXPECT_EQ(corvane::smbios_find_oem_string(KEY), nullptr);
  set_type11(keyed("quiet") + '\0');
  smbios.table[0] = 12;
  EXPECT_EQ(corvane::smbios_find_oem_string(KEY), nullptr);
}

TEST_F(CommandLine, SmbiosStructureInsideTheTable) {
  // A structure after others: bytes left count from its own start.
  std::vector<UINT8> t = {1, 8, 0, 0, 1, 2, 3, 4, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0};
  const std::string s = keyed("quiet") + '\0';
  const UINT8 hdr[] = {11, 5, 0, 0, 1};
  t.insert(t.end(), hdr, hdr + sizeof(hdr));
  t.insert(t.end(), s.begin(), s.end());
  smbios.table = t;
  smbios.offset = 16;
  smbios.left = t.size() - 16;
  install_smbios();
  const char* value = corvane::smbios_find_oem_string(KEY);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "quiet");
}

TEST_F(CommandLine, SmbiosNotLookedForInConfidentialVm) {
  set_type11(keyed("quiet") + '\0');
  cpu.load(fake::StubCpu::amd_sev_guest());
  EXPECT_EQ(corvane::smbios_find_oem_string(KEY), nullptr);

  CHAR16* cmdline = pool16(u"a");
  int flag = MEASURED_UNKNOWN;
  corvane::cmdline_append_smbios_extra(&cmdline, &flag);
  EXPECT_EQ(show(take(cmdline)), show(u"a"));
  EXPECT_TRUE(measured_texts().empty());
  EXPECT_EQ(flag, MEASURED_UNKNOWN);
}

TEST_F(CommandLine, SmbiosTableShorterThanTheStructureIsNotRead) {
  set_type11(keyed("quiet") + '\0');
  smbios.left = 4;
  install_smbios();
  EXPECT_EQ(corvane::smbios_find_oem_string(KEY), nullptr);
}

TEST_F(CommandLine, SmbiosExtraAppended) {
  const struct {
    const char* name;
    std::optional<std::string> strings;  // none: no SMBIOS table
    std::optional<std::u16string> before;
    std::optional<std::u16string> after;
    std::vector<std::u16string> measured;
  } cases[] = {
      {"appended after one blank", keyed("console=ttyS0") + '\0', u"quiet", u"quiet console=ttyS0",
       {u"console=ttyS0"}},
      {"normalised", keyed("\t a  b \r\n") + '\0', u"quiet", u"quiet a  b", {u"a  b"}},
      {"converted from UTF-8", keyed("name=\xc3\xa9t\xc3\xa9") + '\0', std::nullopt, u"name=\u00e9t\u00e9",
       {u"name=\u00e9t\u00e9"}},
      {"no command line before", keyed("x") + '\0', std::nullopt, u"x", {u"x"}},
      {"empty command line before", keyed("x") + '\0', u"", u"x", {u"x"}},
      {"the key and '=' alone", keyed("") + '\0', u"quiet", u"quiet", {}},
      {"a blank value", keyed("  \t") + '\0', u"quiet", u"quiet", {}},
      {"the key without '='", oem(std::string(KEY) + " x") + '\0', u"quiet", u"quiet", {}},
      {"no table", std::nullopt, u"quiet", u"quiet", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_smbios();
    if (c.strings) set_type11(*c.strings);
    measurement.clear_extends();
    CHAR16* cmdline = pool16(c.before);
    int flag = MEASURED_UNKNOWN;
    corvane::cmdline_append_smbios_extra(&cmdline, &flag);
    EXPECT_EQ(show(take(cmdline)), show(c.after));
    EXPECT_EQ(measured_texts(), c.measured);
    EXPECT_EQ(flag, c.measured.empty() ? MEASURED_UNKNOWN : 1);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// ---- the three stages in order ------------------------------------------------

TEST_F(CommandLine, SettledTextThenAddonThenSmbios) {
  set_secure_boot(false);
  set_load_options(u"@4  root=/dev/vda ");
  set_type11(oem("other=1") + keyed("console=hvc0") + '\0');

  CHAR16* cmdline = nullptr;
  UINT32 profile = 0;
  corvane::process_arguments(fw.image_handle(), &fw.loaded_image(), &cmdline, &profile);
  EXPECT_EQ(profile, 4u);

  corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
  int flag = MEASURED_UNKNOWN;
  corvane::settle_command_line(&fw.loaded_image(), sections, &cmdline, &flag);
  corvane::cmdline_append_and_measure_addons(u"splash", &cmdline, &flag);
  corvane::cmdline_append_smbios_extra(&cmdline, &flag);

  EXPECT_EQ(show(take(cmdline)), show(u"root=/dev/vda splash console=hvc0"));
  EXPECT_EQ(measured_texts(), (std::vector<std::u16string>{u"root=/dev/vda", u"splash", u"console=hvc0"}));
  EXPECT_EQ(flag, 1);

  // One failed measurement on the way leaves the flag at 0.
  measurement.clear_extends();
  set_load_options(u"root=/dev/vda");
  corvane::process_arguments(fw.image_handle(), &fw.loaded_image(), &cmdline, &profile);
  flag = MEASURED_UNKNOWN;
  corvane::settle_command_line(&fw.loaded_image(), sections, &cmdline, &flag);
  set_tpm(false);
  corvane::cmdline_append_and_measure_addons(u"splash", &cmdline, &flag);
  set_tpm(true);
  corvane::cmdline_append_smbios_extra(&cmdline, &flag);
  EXPECT_EQ(show(take(cmdline)), show(u"root=/dev/vda splash console=hvc0"));
  EXPECT_EQ(flag, 0);
}

TEST_F(CommandLine, ProfileAloneThenAddonText) {
  // "@3" alone leaves an empty text: no command line, so the add-on text
  // stands alone.
  set_secure_boot(false);
  set_load_options(u"@3");
  CHAR16* cmdline = nullptr;
  UINT32 profile = 0;
  corvane::process_arguments(fw.image_handle(), &fw.loaded_image(), &cmdline, &profile);
  EXPECT_EQ(profile, 3u);

  corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
  int flag = MEASURED_UNKNOWN;
  corvane::settle_command_line(&fw.loaded_image(), sections, &cmdline, &flag);
  EXPECT_EQ(cmdline, nullptr);
  EXPECT_EQ(flag, MEASURED_UNKNOWN);
  corvane::cmdline_append_and_measure_addons(u"splash", &cmdline, &flag);
  EXPECT_EQ(show(take(cmdline)), show(u"splash"));
}

}  // namespace
