/*
 * Keeps one process-wide count of reserved upload bytes, plus each account's share, under a single
 * mutex. reserve checks both limits, records the bytes and returns a Reservation whose destructor
 * gives them back.
 */
#include "host/upload_budget.h"

#include <algorithm>

#include "host/config.h"

namespace tarnwick {

UploadBudget::Reservation::~Reservation() {
  if (!budget_) return;
  std::lock_guard<std::mutex> lock(budget_->mutex_);
  budget_->reserved_ -= bytes_;
  auto it = budget_->by_account_.find(account_);
  if (it != budget_->by_account_.end() && (it->second -= bytes_) == 0) budget_->by_account_.erase(it);
}

std::optional<UploadBudget::Reservation> UploadBudget::reserve(std::uint64_t bytes, const std::string& account,
                                                               Refusal* refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto refuse = [&](Refusal why) {
    if (refusal) *refusal = why;
    return std::nullopt;
  };
  // Written as a subtraction so a huge `bytes` cannot overflow a sum; reserve only ever adds what
  // fits, so `reserved_` never exceeds `limit_` and the difference cannot wrap.
  if (bytes > limit_ - reserved_) return refuse(Refusal::budget_full);
  auto held = by_account_.find(account);
  const std::uint64_t mine = held == by_account_.end() ? 0 : held->second;
  // The min keeps the difference from wrapping. With a limit of 10 the account limit is 5, so an
  // account already holding 4 may add at most 1 more.
  if (bytes > account_limit() - std::min(mine, account_limit())) return refuse(Refusal::account_share_used);
  reserved_ += bytes;
  by_account_[account] += bytes;
  if (refusal) *refusal = Refusal::none;
  return Reservation(*this, bytes, account);
}

std::uint64_t UploadBudget::reserved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_;
}

UploadBudget& upload_budget() {
  static UploadBudget budget(
      static_cast<std::uint64_t>(std::max<std::int64_t>(startup_settings().max_upload_total_bytes, 0)));
  return budget;
}

}  // namespace tarnwick
