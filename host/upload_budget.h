#pragma once
// The bytes of upload bodies held in memory at once. Every upload reserves its declared length
// before it reads any of its body and gives it back when the request ends, however it ends;
// an upload that does not fit is refused at once, so several large uploads together cannot
// exhaust the host's memory. One account holds at most half of the budget at a time, so
// that the uploads of one account (however slowly they trickle) never keep a colleague out.
#include <cstdint>
#include <map>
#include <string>
#include <mutex>
#include <optional>

namespace tarnwick {

class UploadBudget {
 public:
  // Bytes reserved by one request; released by the destructor. Movable, not copyable.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : budget_(other.budget_), bytes_(other.bytes_), account_(std::move(other.account_)) {
      other.budget_ = nullptr;
    }
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();

   private:
    friend class UploadBudget;
    Reservation(UploadBudget& budget, std::uint64_t bytes, std::string account)
        : budget_(&budget), bytes_(bytes), account_(std::move(account)) {}
    UploadBudget* budget_;
    std::uint64_t bytes_;
    std::string account_;
  };

  explicit UploadBudget(std::uint64_t limit) : limit_(limit) {}

  enum class Refusal { none, budget_full, account_share_used };

  // A reservation of `bytes` for `account`, or nullopt (with the reason in `refusal`) when the
  // bytes already reserved and these together would exceed the limit, or the account's
  // reservations and these together would exceed half of it.
  std::optional<Reservation> reserve(std::uint64_t bytes, const std::string& account = "",
                                     Refusal* refusal = nullptr);
  std::uint64_t reserved() const;
  std::uint64_t account_limit() const { return limit_ / 2; }

 private:
  mutable std::mutex mutex_;
  const std::uint64_t limit_;
  std::uint64_t reserved_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> by_account_;
};

// The budget of this process, sized by the start-up settings (max_upload_total_bytes).
UploadBudget& upload_budget();

}  // namespace tarnwick
