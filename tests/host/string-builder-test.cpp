// The growing UTF-16 text: pieces of every size across the capacity
// doublings, empty pieces, and the pool string it hands out.
#include <gtest/gtest.h>

#include <string>

#include "boot/string-builder.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

TEST(StrBuilder, AppendsPiecesAcrossGrowthInOrder) {
  fake::Firmware fw;
  corvane::str16_builder b;
  std::u16string want;
  // Lengths that straddle the first capacities (64, 128, 256, ... units).
  for (size_t n : {1, 62, 1, 1, 63, 200, 0, 1000, 3}) {
    std::u16string piece(n, char16_t(u'a' + n % 26));
    b.append(piece.c_str());
    b.append_ascii("-");
    want += piece + u"-";
    ASSERT_EQ(b.length(), want.size());
  }
  b.append(u"xyz", 2);  // a counted piece needs no terminator
  want += u"xy";
  CHAR16* text = b.release();
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), want);
  EXPECT_TRUE(fw.pool_allocation(text).has_value());
  corvane::free(text);
  EXPECT_EQ(fw.live_pool_allocations(), 0u) << "the growth steps leave nothing behind";
}

TEST(StrBuilder, NothingAppendedIsNullAndAnEmptyPieceIsAnEmptyText) {
  fake::Firmware fw;
  corvane::str16_builder b;
  EXPECT_FALSE(b.started());
  EXPECT_EQ(b.release(), nullptr);

  b.append(u"");
  EXPECT_TRUE(b.started());
  CHAR16* text = b.release();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], u'\0');
  corvane::free(text);
  EXPECT_FALSE(b.started()) << "released: empty again";
}

TEST(StrBuilder, ABuilderDroppedUnreleasedFreesItsText) {
  fake::Firmware fw;
  {
    corvane::str16_builder b;
    b.append_ascii("some text");
  }
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

}  // namespace
