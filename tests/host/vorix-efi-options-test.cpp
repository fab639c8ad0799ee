// The EFI stub's own command-line options: one table of command lines and
// the option state each leaves, the "efifb:" graphics requests among them;
// then the copy's allocation and the prefix test.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/stub-options.h"

namespace {

// Every variable the parser may set, with its value before parsing.
struct State {
  // These defaults are also the state every table row starts from, because set_state(State{})
  // writes them into the parser's variables first. A row therefore names just the fields its
  // options change.
  bool nokaslr = false;
  int32_t log_level = 7;
  bool noinitrd = false;
  bool no5lvl = false;
  int32_t mem_encrypt = 0;
  bool nochunk = false;
  bool nosoftreserve = false;
  bool pci_dma = false;
  vorix::efifb_request_record efifb{};

  // A field added to State has to be added here, to the printer, and to both set_state and
  // current_state. One left out here would let a wrong value pass unnoticed.
  bool operator==(const State& o) const {
    return nokaslr == o.nokaslr && log_level == o.log_level && noinitrd == o.noinitrd && no5lvl == o.no5lvl &&
           mem_encrypt == o.mem_encrypt && nochunk == o.nochunk && nosoftreserve == o.nosoftreserve &&
           pci_dma == o.pci_dma && efifb.request_kind == o.efifb.request_kind &&
           efifb.mode_or_width == o.efifb.mode_or_width && efifb.height == o.efifb.height &&
           efifb.pixel_format == o.efifb.pixel_format && efifb.depth == o.efifb.depth;
  }
};

// GoogleTest finds this operator by argument lookup and prints both states with it when a
// comparison fails. The depth goes through int so that a byte-sized value prints as a number and
// not as a character.
std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << "{nokaslr " << s.nokaslr << ", log level " << s.log_level << ", noinitrd " << s.noinitrd
            << ", no5lvl " << s.no5lvl << ", mem_encrypt " << s.mem_encrypt << ", nochunk " << s.nochunk
            << ", nosoftreserve " << s.nosoftreserve << ", disable_early_pci_dma " << s.pci_dma << ", efifb {"
            << s.efifb.request_kind << ", " << s.efifb.mode_or_width << ", " << s.efifb.height << ", "
            << s.efifb.pixel_format << ", " << int(s.efifb.depth) << "}}";
}

// The parser keeps its results in global variables, so a test has to write all of them before a
// parse. Anything skipped here would carry over from the previous command line.
void set_state(const State& s) {
  vorix::nokaslr_option = s.nokaslr;
  vorix::stub_log_level = s.log_level;
  vorix::noinitrd_option = s.noinitrd;
  vorix::no5lvl_option = s.no5lvl;
  vorix::mem_encrypt_setting = s.mem_encrypt;
  vorix::efi_nochunk_option = s.nochunk;
  // This option is a number in the parser and a flag in State. It is written as 1 or 0 and read
  // back as "not zero", so the comparison does not depend on which non-zero value the parser
  // stores.
  vorix::no_soft_reserve_option = s.nosoftreserve ? 1 : 0;
  vorix::disable_early_pci_dma = s.pci_dma;
  vorix::efifb_request = s.efifb;
}

State current_state() {
  State s;
  s.nokaslr = vorix::nokaslr_option;
  s.log_level = vorix::stub_log_level;
  s.noinitrd = vorix::noinitrd_option;
  s.no5lvl = vorix::no5lvl_option;
  s.mem_encrypt = vorix::mem_encrypt_setting;
  s.nochunk = vorix::efi_nochunk_option;
  s.nosoftreserve = vorix::no_soft_reserve_option != 0;
  s.pci_dma = vorix::disable_early_pci_dma;
  s.efifb = vorix::efifb_request;
  return s;
}

// The limit counts 2047 bytes; tail ends exactly there.
std::string filled_to_limit(const std::string& tail) { return std::string(2047 - tail.size(), 'p') + tail; }

class EfiOptionsTest : public ::testing::Test {
 protected:
  // The system table must point at the fake before the first parse, since the parser allocates its
  // copy through the boot services.
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    set_state(State{});
  }
  // The globals outlive the fixture. The pointer is cleared here, while fw still exists, so that
  // it never refers to a destroyed fake.
  void TearDown() override {
    set_state(State{});
    vorix::firmware_system_table = nullptr;
  }

  fake::Firmware fw;
};

TEST_F(EfiOptionsTest, CommandLinesSetTheOptionState) {
  using R = vorix::efifb_request_record;
  // The pixel format expected when a resolution names no colour layout: "1024x768" leaves this
  // value, while "-rgb" leaves 0 and "-bgr" leaves 1.
  constexpr int32_t any = vorix::efifb_format_any;
  struct Case {
    std::string command_line;
    // The complete state after the parse, not a list of changes. Fields a row does not name keep
    // their defaults, so the row also proves that nothing else was touched.
    State state;
  };
  // Numbers follow the C prefixes and wrap to their field: "010" is octal and gives 8, 0x100000005
  // keeps its low 32 bits and gives 5, and depth 264 gives 264 - 256 = 8. At the limit, " nokaslr"
  // has 8 characters, so filled_to_limit puts 2039 fillers before it and the word ends at byte
  // 2047. One more "x" makes the word run over the limit, and it is dropped.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"root=/dev/sda1 console=ttyS0 ro", {}},
      // Flags, with any value or none; whole words only.
      {"nokaslr", {.nokaslr = true}},
      {"nokaslr=0", {.nokaslr = true}},
      {"  \tnokaslr  ", {.nokaslr = true}},
      {"\"nokaslr\"", {.nokaslr = true}},
      {"nokaslrx xnokaslr NOKASLR nokasl", {}},
      {"noinitrd no5lvl", {.noinitrd = true, .no5lvl = true}},
      {"quiet", {.log_level = 4}},
      {"quiet=no", {.log_level = 4}},
      // "--" alone ends the options; with a value it is an ordinary word.
      {"-- nokaslr", {}},
      {"quiet -- nokaslr", {.log_level = 4}},
      {"--=x nokaslr", {.nokaslr = true}},
      {"a=\"-- quiet\" nokaslr", {.nokaslr = true}},
      // mem_encrypt: "on" is looked for first, an unknown value changes nothing.
      {"mem_encrypt=on", {.mem_encrypt = 1}},
      {"mem_encrypt=off", {.mem_encrypt = -1}},
      {"mem_encrypt=off,on", {.mem_encrypt = 1}},
      {"mem_encrypt=on mem_encrypt=off", {.mem_encrypt = -1}},
      {"mem_encrypt=off mem_encrypt=maybe", {.mem_encrypt = -1}},
      {"mem_encrypt=onn", {}},
      {"mem_encrypt", {}},
      // efi: nochunk and nosoftreserve are set anew by every "efi" option.
      {"efi=nochunk", {.nochunk = true}},
      {"efi=nosoftreserve", {.nosoftreserve = true}},
      {"efi=nochunk,nosoftreserve", {.nochunk = true, .nosoftreserve = true}},
      {"efi=nochunk efi=debug", {.log_level = 10}},
      {"efi=nosoftreserve efi=", {}},
      {"efi=\"nochunk,debug\"", {.log_level = 10, .nochunk = true}},
      {"efi", {}},
      // ... the PCI flag only in the direction named, "no_" after the other.
      {"efi=disable_early_pci_dma", {.pci_dma = true}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
      {"efi=disable_early_pci_dma efi=nochunk", {.nochunk = true, .pci_dma = true}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
      // The log level: the later option wins.
      {"efi=debug", {.log_level = 10}},
      {"quiet efi=debug", {.log_level = 10}},
      {"efi=debug quiet", {.log_level = 4}},
      {"efi=debugx", {}},
      // video=efifb:
      {"video=efifb:mode=0x10", {.efifb = R{1, 16, 0, 0, 0}}},
      {"video=efifb:mode=7", {.efifb = R{1, 7, 0, 0, 0}}},
      {"video=efifb:mode=010", {.efifb = R{1, 8, 0, 0, 0}}},
      {"video=efifb:mode=0x100000005", {.efifb = R{1, 5, 0, 0, 0}}},
      {"video=efifb:mode=7x", {}},
      {"video=efifb:1024x768", {.efifb = R{2, 1024, 768, any, 0}}},
      {"video=efifb:1920x1080-bgr", {.efifb = R{2, 1920, 1080, 1, 0}}},
      {"video=efifb:640x480-rgb", {.efifb = R{2, 640, 480, 0, 0}}},
      {"video=efifb:800x600-16", {.efifb = R{2, 800, 600, any, 16}}},
      {"video=efifb:800x600-264", {.efifb = R{2, 800, 600, any, 8}}},
      {"video=efifb:800x600-32,list", {.efifb = R{4, 0, 0, 0, 0}}},
      {"video=efifb:1024x768-rgbx", {}},
      {"video=efifb:1024x768-", {}},
      {"video=efifb:1024x768-16x", {}},
      {"video=efifb:1024x768junk", {}},
      {"video=efifb:1024x", {}},
      {"video=efifb:1024", {}},
      {"video=efifb:x768", {}},
      {"video=efifb:list,auto", {.efifb = R{3, 0, 0, 0, 0}}},
      {"video=efifb:auto", {.efifb = R{3, 0, 0, 0, 0}}},
      {"video=efifb:autox,listx", {}},
      {"video=efifb:mode=7,bogus", {.efifb = R{1, 7, 0, 0, 0}}},
      {"video=efifb:mode=,list", {.efifb = R{4, 0, 0, 0, 0}}},
      {"video=efifb:mode=,", {.efifb = R{1, 0, 0, 0, 0}}},
      {"video=efifb:bogus,1024x768-rgbx,mode=3", {.efifb = R{1, 3, 0, 0, 0}}},
      // A valid element replaces the whole request.
      {"video=efifb:1024x768-bgr,mode=5", {.efifb = R{1, 5, 0, 0, 0}}},
      {"video=efifb:mode=1 video=efifb:list", {.efifb = R{4, 0, 0, 0, 0}}},
      {"video=efifb:mode=1 video=vesafb:list", {.efifb = R{1, 1, 0, 0, 0}}},
      {"video=efifb:", {}},
      {"video=vesafb:mode=1", {}},
      {"video=efifbmode=1", {}},
      {"video", {}},
      // Only the first 2047 bytes count, and not a word that the limit cuts.
      {filled_to_limit(" nokaslr"), {.nokaslr = true}},
      {filled_to_limit(" nokaslr") + " quiet", {.nokaslr = true}},
      {filled_to_limit(" nokaslr") + "x", {}},
      {filled_to_limit(" quiet") + "ly", {}},
      {filled_to_limit(" quiet "), {.log_level = 4}},
      {filled_to_limit(" quiet ") + "efi=debug", {.log_level = 4}},
      {filled_to_limit(" efi=\"nochunk,debug") + " x\"", {}},
      {filled_to_limit(" efi=\"nochunk,debug\"") + " x", {.log_level = 10, .nochunk = true}},
  };
  for (const auto& c : cases) {
    // The rows at the limit begin with about two thousand filler characters, and what tells them
    // apart is at the end. The trace therefore shows the last 40 characters of anything longer
    // than 80.
    SCOPED_TRACE(c.command_line.size() > 80 ? "..." + c.command_line.substr(c.command_line.size() - 40)
                                            : c.command_line);
    // Without this reset an option set by one row would still be set in the next, since parsing
    // leaves variables alone when no option names them.
    set_state(State{});
    const std::string before = c.command_line;
    ASSERT_EQ(vorix::parse_stub_options(c.command_line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_state(), c.state);
    EXPECT_EQ(c.command_line, before) << "the command line itself is never changed";
    // Checked inside the loop, so that a leaked copy is reported with the command line that caused
    // it.
    EXPECT_EQ(fw.live_pool_allocations(), 0u) << "the copy is freed";
  }
}

TEST_F(EfiOptionsTest, WithoutACommandLineNothingIsSetOrAllocated) {
  // A null command line counts as success, not as an error, and leaves the defaults in place.
  EXPECT_EQ(vorix::parse_stub_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(current_state(), State{});
}

// AllocatePool that records the requests before the fake serves them.
struct pool_request {
  EFI_MEMORY_TYPE type;
  UINTN size;
};
// The recorder is called through a plain function pointer without a context argument, so its list
// has to be global. A test must clear it before use.
std::vector<pool_request> pool_requests;
// The fake's own function, to which the recorder forwards. It has to be set before the recorder is
// installed, or the first allocation would call through null.
EFI_STATUS(EFIAPI* fake_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**);
EFI_STATUS EFIAPI recording_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  pool_requests.push_back({type, size});
  return fake_allocate_pool(type, size, buffer);
}

TEST_F(EfiOptionsTest, TheCopyIsLoaderDataOfAtMostTheLimit) {
  pool_requests.clear();
  // Saved before the next line overwrites the table entry. In the other order the recorder would
  // forward to itself without end.
  fake_allocate_pool = fw.boot_services()->AllocatePool;
  fw.boot_services()->AllocatePool = recording_allocate_pool;
  ASSERT_EQ(vorix::parse_stub_options("quiet"), EFI_SUCCESS);
  ASSERT_EQ(vorix::parse_stub_options(std::string(5000, 'a').c_str()), EFI_SUCCESS);
  ASSERT_EQ(pool_requests.size(), 2u);
  EXPECT_EQ(pool_requests[0].type, EfiLoaderData);
  // Five characters of "quiet" and the NUL make 6 bytes. The 5000 characters are cut to 2047,
  // which with the NUL makes 2048.
  EXPECT_EQ(pool_requests[0].size, 6u);
  EXPECT_EQ(pool_requests[1].size, 2048u);
}

TEST_F(EfiOptionsTest, AFailedAllocationIsReturnedAndNothingIsSet) {
  fw.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  // Both options would change the state, nokaslr its flag and quiet the log level from 7 to 4.
  // Neither does, because without the copy there is nothing to parse, and the caller gets the
  // allocator's status with no message printed.
  EXPECT_EQ(vorix::parse_stub_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(current_state(), State{});
  EXPECT_EQ(fw.console_text_utf8(), "");
}

TEST(EfiBeginsWith, ComparesThePrefixOnly) {
  struct Case {
    const char* text;
    const char* prefix;
    bool result;
  };
  // The comparison is case-sensitive and must stop at the end of a text shorter than the prefix,
  // as with "efifb" against "efifb:". An empty prefix matches any text, the empty one included.
  const Case cases[] = {
      {"efifb:mode=1", "efifb:", true}, {"efifb:", "efifb:", true}, {"efifb", "efifb:", false},
      {"vesafb:", "efifb:", false},     {"anything", "", true},     {"", "", true},
      {"", "a", false},                 {"EFIFB:", "efifb:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorix::begins_with(c.text, c.prefix), c.result) << c.text << " / " << c.prefix;
}

}  // namespace
