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

// The volume takes no more writes (disk full, quota exhausted, read-only).
class TVolumeError : public TError {
 public:
  explicit TVolumeError(const std::string& message, bool NoSpace = false)
      : TError(message), Full(NoSpace) {}
  // The disk is full (not a quota, not read-only).
  bool NoSpace() const { return Full; }

 private:
  bool Full;
};

// Two names lie on different file systems (a drive mounted inside the
// folder): what moves between them cannot move in one step.
class TOtherDeviceError : public TError {
 public:
  explicit TOtherDeviceError(const std::string& message) : TError(message) {}
};

}  // namespace pondix::platform
