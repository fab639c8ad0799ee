// The stub runtime: memory primitives, allocation, logging, the reading
// pause, assertions, halting and the stack guard.
#include <gtest/gtest.h>

#include <string>

#include "boot/log.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

using corvane::log_count;

// Each UTF-16 unit becomes one char, with anything outside ASCII turned into '?', so positions in
// the result equal positions in the console text.
std::string utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

class Runtime : public ::testing::Test {
 protected:
  // The count is a global that outlives each test, so it is cleared on both sides: the tests below
  // can expect exact counts, and messages logged here do not add to those of a later test.
  void SetUp() override { log_count = 0; }
  void TearDown() override { log_count = 0; }
  fake::Firmware fw;
};

TEST_F(Runtime, MemcmpSortsNullFirstAndComparesBytesUnsigned) {
  // The second bytes are 0x80 and 0x7f. Compared as signed chars, 0x80 would be -128 and sort
  // first; the expected 1 for (a, b) holds only for an unsigned comparison. With length 1 just the
  // equal 0x01 is seen.
  const char a[] = "\x01\x80";
  const char b[] = "\x01\x7f";
  EXPECT_EQ(corvane::memcmp(nullptr, a, 2), -1);
  EXPECT_EQ(corvane::memcmp(a, nullptr, 2), 1);
  EXPECT_EQ(corvane::memcmp(nullptr, nullptr, 2), 0);
  EXPECT_EQ(corvane::memcmp(a, b, 2), 1);
  EXPECT_EQ(corvane::memcmp(b, a, 2), -1);
  EXPECT_EQ(corvane::memcmp(a, b, 0), 0);
  EXPECT_EQ(corvane::memcmp(a, b, 1), 0);
}

TEST_F(Runtime, MemoryPrimitivesWithAndWithoutBootServices) {
  for (bool with_boot_services : {true, false}) {
    SCOPED_TRACE(with_boot_services);
    // BS is global, so the pass without it runs last and each pass ends with install_globals(),
    // which leaves the fixture's firmware in place for whatever follows.
    if (!with_boot_services) corvane::BS = nullptr;
    char dst[8] = "abcdefg";
    // Three bytes are copied without the terminator of "XYZ", so "defg" stays; the memset then
    // overwrites only indexes 3 and 4, giving "XYZ--fg". Both functions return the destination
    // they were given.
    EXPECT_EQ(corvane::memcpy(dst, "XYZ", 3), dst);
    EXPECT_STREQ(dst, "XYZdefg");
    EXPECT_EQ(corvane::memset(dst + 3, '-', 2), dst + 3);
    EXPECT_STREQ(dst, "XYZ--fg");
    // Null pointers and empty lengths touch nothing.
    EXPECT_EQ(corvane::memcpy(nullptr, "a", 1), nullptr);
    EXPECT_EQ(corvane::memcpy(dst, nullptr, 1), dst);
    EXPECT_EQ(corvane::memset(nullptr, 0, 4), nullptr);
    EXPECT_STREQ(dst, "XYZ--fg");
    fw.install_globals();
  }
  const char s[] = "hello";
  EXPECT_EQ(corvane::memchr(s, 'l', 5), s + 2);
  // The 'o' sits at index 4, and a length of 4 covers indexes 0 to 3, so it must not be found.
  EXPECT_EQ(corvane::memchr(s, 'o', 4), nullptr);
  EXPECT_EQ(corvane::memchr(nullptr, 'o', 4), nullptr);
  EXPECT_EQ(corvane::memchr(s, 'h', 0), nullptr);
}

TEST_F(Runtime, FailedPoolAllocationHaltsWithTheAssertionText) {
  fw.fail_allocate_pool();
  // A halt would never return, so in the fake firmware it surfaces as the exception fake::halted,
  // which lets the test go on and read the console.
  EXPECT_THROW((void)corvane::xmalloc(16), fake::halted);
  const std::string text = fw.console_text_utf8();
  // The expected text stops at the colon before the line number, so moving code within util.cpp
  // does not break the test. Changing the asserted expression does, because its source text is
  // part of the message.
  EXPECT_NE(text.find("corvane-boot: Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' "
                      "failed at src/boot/util.cpp:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("@xmalloc, halting."), std::string::npos) << text;
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("src/boot/log.cpp:", 0), 0u) << "the prefix names the assertion's own source: " << text;
}

TEST_F(Runtime, FailedPageAllocationHaltsWithTheAssertionText) {
  fw.fail_allocate_pages();
  EXPECT_THROW((void)corvane::xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0), fake::halted);
  EXPECT_NE(fw.console_text_utf8().find(
                "Assertion 'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS' failed"),
            std::string::npos);
}

TEST_F(Runtime, PoolAllocationsAreReturned) {
  void* p = corvane::xmalloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 1u);
  corvane::free(p);
  // Freeing null must be accepted and must not disturb the count of live allocations.
  corvane::free(nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Runtime, AlignedPagesFreeExactlyTheSlack) {
  struct Case {
    UINT64 pages;
    UINT64 alignment;
    UINT64 allocated;  // pages asked of the firmware
  };
  // With 4096-byte pages, an alignment of up to one page needs no slack. A larger one asks for
  // alignment / 4096 extra pages: 1 page aligned to 8192 asks for 1 + 2 = 3, and 5 pages aligned
  // to 64 KiB ask for 5 + 16 = 21.
  const Case cases[] = {
      {1, 0, 1}, {1, 1, 1}, {3, 4096, 3}, {1, 8192, 3}, {2, 2 << 20, 2 + 512}, {5, 64 << 10, 5 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pages << " pages aligned to " << c.alignment);
    // The firmware's call lists grow over the whole test, so each case measures from where the
    // previous one ended.
    const size_t calls_before = fw.allocate_pages_calls().size();
    const size_t frees_before = fw.free_pages_calls().size();
    const corvane::page_allocation a = corvane::xmalloc_aligned_pages(c.pages, c.alignment);
    ASSERT_EQ(fw.allocate_pages_calls().size(), calls_before + 1);
    const auto& call = fw.allocate_pages_calls().back();
    EXPECT_EQ(call.type, AllocateMaxAddress);
    EXPECT_EQ(call.memory_type, EfiLoaderData);
    EXPECT_EQ(call.address, UINT64_MAX);
    EXPECT_EQ(call.pages, c.allocated);

    UINT64 freed = 0;
    // Slack can lie before and after the aligned range and so come back in more than one call. The
    // sum of pages is checked, not the number of calls.
    for (size_t i = frees_before; i < fw.free_pages_calls().size(); i++) freed += fw.free_pages_calls()[i].pages;
    EXPECT_EQ(freed, c.allocated - c.pages);
    EXPECT_EQ(a.n_pages, c.pages);
    // An alignment of 0 would divide by zero here, and 1 holds for every address.
    if (c.alignment > 1) EXPECT_EQ(a.addr % c.alignment, 0u);
    EXPECT_TRUE(fw.pages_allocated(a.addr, a.n_pages));
    EXPECT_EQ(fw.live_pages(), c.pages);
    // The pages are given back so that live_pages() in the next case counts that case's allocation
    // alone.
    ASSERT_EQ(corvane::BS->FreePages(a.addr, a.n_pages), EFI_SUCCESS);
  }
}

TEST_F(Runtime, AlignmentThatIsNoPowerOfTwoHalts) {
  // 12288 is three pages: a multiple of the page size, yet no power of two, so page granularity
  // alone is not enough to pass.
  EXPECT_THROW((void)corvane::xmalloc_aligned_pages(1, 12288), fake::halted);
  EXPECT_NE(fw.console_text_utf8().find("Assertion 'ISPOWEROF2(alignment)' failed"), std::string::npos);
}

TEST_F(Runtime, LogMessageFormatColourAndCount) {
  fw.console_mode().Attribute = INT32(efi_text_attr(EFI_WHITE, 1));
  // The %m is replaced by the text of the status passed first, and the same status is returned, so
  // a caller can log and return in one expression.
  const EFI_STATUS r = log_error_status(EFI_NOT_FOUND, "Something went %s: %m", "wrong");
  EXPECT_EQ(r, EFI_NOT_FOUND);
  EXPECT_EQ(log_count, 1u);

  const auto& segs = fw.console_segments();
  ASSERT_EQ(segs.size(), 2u) << "the message, then the line end";
  const std::string msg = utf8(segs[0].text);
  EXPECT_EQ(msg.rfind("tests/host/runtime-test.cpp:", 0), 0u) << msg;
  // TestBody is the name gtest gives the function generated for a test's body.
  EXPECT_NE(msg.find("@TestBody: Something went wrong: Not found"), std::string::npos) << msg;
  EXPECT_EQ(segs[0].attribute, EFI_LIGHTRED);
  EXPECT_EQ(segs[1].text, u"\r\n");
  EXPECT_EQ(fw.console_mode().Attribute, INT32(efi_text_attr(EFI_WHITE, 1))) << "attribute restored";

  log_warning_status(EFI_SUCCESS, "w");
  log_notice_status(EFI_SUCCESS, "n");
  // Each message adds two segments, its text and its line end, so the warning's text is segment 2
  // and the notice's is segment 4.
  EXPECT_EQ(fw.console_segments()[2].attribute, EFI_YELLOW);
  EXPECT_EQ(fw.console_segments()[4].attribute, EFI_LIGHTGRAY);
  EXPECT_EQ(log_count, 3u);
}

TEST_F(Runtime, MessageStartsOnItsOwnLine) {
  // This leaves the cursor past column 0, so the next message has to write a line end of its own
  // first; that is segment 1, after "partial" as segment 0.
  corvane::ST->ConOut->OutputString(corvane::ST->ConOut, u"partial");
  log_error("after partial output");
  ASSERT_GE(fw.console_segments().size(), 2u);
  EXPECT_EQ(fw.console_segments()[1].text, u"\r\n");

  fw.clear_console();
  log_error("at column 0");
  EXPECT_NE(fw.console_segments()[0].text, u"\r\n") << "no blank line at column 0";
}

TEST_F(Runtime, ReadingPauseDependsOnTheMessageCount) {
  // The stalls are in microseconds and fit 2.5 seconds per message up to a limit of 10 seconds: 4
  // messages just reach it, and 7 would need 17.5 seconds but stay at 10.
  const struct {
    UINT32 messages;
    UINTN stall;  // 0: no stall at all
  } cases[] = {{0, 0}, {1, 2'500'000}, {4, 10'000'000}, {7, 10'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    const size_t before = fw.stalls().size();
    log_count = c.messages;
    corvane::log_reading_pause();
    EXPECT_EQ(log_count, 0u);
    if (c.stall == 0) {
      EXPECT_EQ(fw.stalls().size(), before);
    } else {
      ASSERT_EQ(fw.stalls().size(), before + 1);
      EXPECT_EQ(fw.stalls().back(), c.stall);
    }
  }
}

TEST_F(Runtime, PanicHaltWritesInLightRedAndLeavesTheCount) {
  corvane::ST->ConOut->OutputString(corvane::ST->ConOut, u"x");
  log_count = 2;
  EXPECT_THROW(corvane::panic_halt(u"corvane-boot: Stack check failed, halting."), fake::halted);
  const auto& segs = fw.console_segments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[1].text, u"\r\n");
  EXPECT_EQ(segs[2].text, u"corvane-boot: Stack check failed, halting.");
  EXPECT_EQ(segs[2].attribute, EFI_LIGHTRED);
  // Unlike the reading pause, this path does not reset the count.
  EXPECT_EQ(log_count, 2u);
  EXPECT_EQ(fw.stalls().back(), 60'000'000u);
}

// An assertion that fails while another one is being reported must halt
// instead of recursing.
TEST_F(Runtime, NestedAssertionHalts) {
  // Static, so the lambda can use it without a capture, and set again at run time because a static
  // keeps its value if the test is repeated in one process.
  static bool nested_once;
  nested_once = false;
  fw.on_stall = [](UINTN us) {
    // The threshold picks out the 60-second stall of a halt from the reading pause, which stays at
    // or below 10 seconds. The flag lets only the first such stall raise the inner assertion,
    // since the nested failure halts as well.
    if (us >= 60'000'000 && !nested_once) {
      nested_once = true;
      corvane::efi_assert("inner", "inner.cpp", 2, "inner_fn");
    }
  };
  // The first assertion's halt loop triggers a second assertion.
  EXPECT_THROW(corvane::efi_assert("outer", "outer.cpp", 1, "outer_fn"), fake::halted);
  const std::string text = fw.console_text_utf8();
  EXPECT_NE(text.find("Assertion 'outer' failed at outer.cpp:1@outer_fn, halting."), std::string::npos);
  EXPECT_NE(text.find("corvane-boot: Nested assertion failure, halting."), std::string::npos) << text;
  EXPECT_EQ(text.find("'inner'"), std::string::npos);
}

TEST_F(Runtime, StackGuardSeeding) {
  const uintptr_t build_value = corvane::stack_guard;
  fw.loaded_image().ImageBase = reinterpret_cast<void*>(0x7f3a0000);

  // No RNG: the guard is mixed with the load address.
  corvane::stack_guard_init();
  // XOR with the load address keeps the build value as input, so the result still depends on both.
  EXPECT_EQ(corvane::stack_guard, build_value ^ 0x7f3a0000);

  corvane::stack_guard = build_value;
  fw.install_rng({1, 2, 3, 4, 5, 6, 7, 8});
  corvane::stack_guard_init();
  // The eight random bytes are read in little-endian order, the first one lowest, and replace the
  // guard entirely instead of being mixed into it.
  EXPECT_EQ(corvane::stack_guard, uintptr_t(0x0807060504030201));
  corvane::stack_guard = build_value;
}

// Here an RNG exists but returns an error. It is asked exactly once, and the guard then falls back
// to the load address, as it does without any RNG.
TEST(RuntimeStackGuard, FailingRngStillChangesTheGuard) {
  fake::Firmware fw;
  const uintptr_t build_value = corvane::stack_guard;
  fw.loaded_image().ImageBase = reinterpret_cast<void*>(0x12340000);
  fw.install_rng({}, EFI_DEVICE_ERROR);
  corvane::stack_guard_init();
  EXPECT_EQ(fw.rng_calls(), 1u);
  EXPECT_EQ(corvane::stack_guard, build_value ^ 0x12340000);
  corvane::stack_guard = build_value;
}

}  // namespace
