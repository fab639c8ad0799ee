// The TDCALL register rule shared by the instruction and the fake: which
// registers go in, and which come back into the caller's image.
#include <gtest/gtest.h>

#include <cstring>

#include "vorix/decompressor/cc-platform.h"

namespace {

using vorix::tdcall_registers;
using vorix::tdx_call_args;

constexpr tdx_call_args numbered(uint64_t base) {
  return {base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7,
          base + 8, base + 9, base + 10, base + 11, base + 12, base + 13};
}

bool same(const tdx_call_args& a, const tdx_call_args& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

TEST(VorixTdcallRegisters, LoadedAndStoredByTheSelection) {
  const tdx_call_args args = numbered(0x100), out = numbered(0x200);
  // RCX, RDX, R8-R11 of the first, the other seven of the second.
  const tdx_call_args six_of_out = {0x201, 0x202, 0x203, 0x204, 0x205, 0x206, 0x107,
                                    0x108, 0x109, 0x10a, 0x10b, 0x10c, 0x10d};
  const tdx_call_args six_of_args = {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    tdcall_registers which;
    tdx_call_args loaded, stored;
  } cases[] = {
      {tdcall_registers::basic, six_of_args, args},
      {tdcall_registers::with_outputs, six_of_args, six_of_out},
      {tdcall_registers::full, args, out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.which));
    EXPECT_TRUE(same(vorix::tdcall_loaded(args, c.which), c.loaded));
    tdx_call_args stored = args;
    vorix::tdcall_store(&stored, out, c.which);
    EXPECT_TRUE(same(stored, c.stored));
  }
}

}  // namespace
