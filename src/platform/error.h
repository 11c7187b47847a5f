// The one error type that leaves the platform layer. Messages name the path
// or peer involved, so the entry point can print them as they stand.
#pragma once

#include <stdexcept>
#include <string>

namespace pondix::platform {

class TError : public std::runtime_error {
 public:
  explicit TError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace pondix::platform
