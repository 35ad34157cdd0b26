#include "host/upload_budget.h"

#include <algorithm>

#include "host/config.h"

namespace tarnwick {

UploadBudget::Reservation::~Reservation() {
  if (!budget_) return;
  std::lock_guard<std::mutex> lock(budget_->mutex_);
  budget_->reserved_ -= bytes_;
}

std::optional<UploadBudget::Reservation> UploadBudget::reserve(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes > limit_ - reserved_) return std::nullopt;
  reserved_ += bytes;
  return Reservation(*this, bytes);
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
