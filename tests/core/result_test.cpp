/*
 * Checks that Result carries a move-only value and an error.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kavrin {
namespace {

Result<std::unique_ptr<int>, std::string> make(bool good) {
  if (!good) return err(std::string("bad"));
  return std::make_unique<int>(5);
}

TEST(Result, CarriesMoveOnlyValuesAndErrors) {
  auto good = make(true);
  ASSERT_TRUE(good.ok());
  // value() is called on an rvalue so the unique_ptr moves out, as it cannot be copied.
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 5);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad");
}

}  // namespace
}  // namespace kavrin
