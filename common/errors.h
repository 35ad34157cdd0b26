#pragma once
// The two failure kinds of the system. Both carry the user-facing message unchanged;
// request handlers and the command line map them to answers in one place.
#include <stdexcept>
#include <string>

namespace tarnwick {

// Bad input: a wrong value, an invalid id or path, a refused template.
class ValueError : public std::runtime_error {
 public:
  explicit ValueError(const std::string& message) : std::runtime_error(message) {}
};

// A stored file or other resource that should exist does not.
class NotFoundError : public std::runtime_error {
 public:
  explicit NotFoundError(const std::string& message) : std::runtime_error(message) {}
};

// Stored data of the host that cannot be read as what it should be (a damaged file). The
// message says what is wrong and what to do; the technical reason is kept for diagnostics.
class DamagedDataError : public std::runtime_error {
 public:
  DamagedDataError(const std::string& message, std::string detail)
      : std::runtime_error(message), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

}  // namespace tarnwick
