// The bound on upload bytes held at once: what fits, what is refused, and that every
// reservation is given back exactly once.
#include <gtest/gtest.h>

#include <utility>

#include "host/upload_budget.h"

namespace tarnwick {
namespace {

TEST(UploadBudget, ReservesUpToTheLimitAndReleasesOnce) {
  UploadBudget budget(100);
  auto a = budget.reserve(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.reserve(41));  // 101 > 100
  {
    auto b = budget.reserve(40);  // exactly the limit
    ASSERT_TRUE(b);
    EXPECT_FALSE(budget.reserve(1));
    std::optional<UploadBudget::Reservation> moved(std::move(*b));
    b.reset();  // the moved-from reservation gives nothing back
    EXPECT_EQ(budget.reserved(), 100u);
  }
  EXPECT_EQ(budget.reserved(), 60u);
  a.reset();
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_FALSE(budget.reserve(101));  // more than the limit never fits
  EXPECT_TRUE(budget.reserve(100));
}

}  // namespace
}  // namespace tarnwick
