/*
 * Walks the region table once, comparing each entry with its predecessor, then checks the order of
 * the main stack's bounds.
 */
#include "core/guest_map.h"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

TEST(GuestMap, FixedRegionsArePageAlignedInOrderAndApart) {
  const GuestRegion* previous = nullptr;
  for (const GuestRegion& r : kGuestRegions) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_LT(r.begin, r.end);
    EXPECT_LE(r.end, kGuestSpaceSize);
    EXPECT_EQ(r.begin % kGuestPageSize, 0u);
    EXPECT_EQ(r.end % kGuestPageSize, 0u);
    if (previous != nullptr) {
      // Ends are exclusive, so equality means the regions touch, which is allowed.
      EXPECT_LE(previous->end, r.begin) << "overlaps " << previous->name;
    }
    previous = &r;
  }
  EXPECT_LE(kMainStackLimit, kMainStackBottom);
  EXPECT_LT(kMainStackBottom, kMainStackPointer);
  EXPECT_LT(kMainStackPointer, kMainStackTop);
}

}  // namespace
}  // namespace kavrin
