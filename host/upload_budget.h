#pragma once
// The bytes of upload bodies held in memory at once. Every upload reserves its declared length
// before it reads any of its body and gives it back when the request ends, however it ends;
// an upload that does not fit is refused at once, so several large uploads together cannot
// exhaust the host's memory.
#include <cstdint>
#include <mutex>
#include <optional>

namespace tarnwick {

class UploadBudget {
 public:
  // Bytes reserved by one request; released by the destructor. Movable, not copyable.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();

   private:
    friend class UploadBudget;
    Reservation(UploadBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
    UploadBudget* budget_;
    std::uint64_t bytes_;
  };

  explicit UploadBudget(std::uint64_t limit) : limit_(limit) {}

  // A reservation of `bytes`, or nullopt when the bytes already reserved and these together
  // would exceed the limit.
  std::optional<Reservation> reserve(std::uint64_t bytes);
  std::uint64_t reserved() const;

 private:
  mutable std::mutex mutex_;
  const std::uint64_t limit_;
  std::uint64_t reserved_ = 0;
};

// The budget of this process, sized by the start-up settings (max_upload_total_bytes).
UploadBudget& upload_budget();

}  // namespace tarnwick
