// The bound on upload bytes held at once: what fits, what is refused, and that every
// reservation is given back exactly once.
#include <gtest/gtest.h>

#include <utility>

#include "host/upload_budget.h"

namespace tarnwick {
namespace {

TEST(UploadBudget, ReservesUpToTheLimitAndReleasesOnce) {
  UploadBudget budget(200);  // each account may hold 100
  auto a = budget.reserve(60, "a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.reserve(41, "a"));  // 101 > 100
  {
    auto b = budget.reserve(40, "a");  // exactly the account's limit
    ASSERT_TRUE(b);
    EXPECT_FALSE(budget.reserve(1, "a"));
    std::optional<UploadBudget::Reservation> moved(std::move(*b));
    b.reset();  // the moved-from reservation gives nothing back
    EXPECT_EQ(budget.reserved(), 100u);
  }
  EXPECT_EQ(budget.reserved(), 60u);
  a.reset();
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_FALSE(budget.reserve(101, "a"));  // more than the account's limit never fits
  EXPECT_TRUE(budget.reserve(100, "a"));
}

}  // namespace
}  // namespace tarnwick
