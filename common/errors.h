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

}  // namespace tarnwick
