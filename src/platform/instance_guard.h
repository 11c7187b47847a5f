// A process-wide named guard that a second process can detect and that the
// system releases when the holding process ends, however it ends.
#pragma once

#include <memory>
#include <string>

namespace pondix::platform {

class TInstanceGuard {
 public:
  enum TResult { igAcquired, igAlreadyHeld, igUnavailable };

  // Tries to take the guard named Name. igUnavailable means the guard could
  // not be created at all; the caller goes on as if it held it.
  static std::unique_ptr<TInstanceGuard> Acquire(const std::string& Name, TResult& Result);
  ~TInstanceGuard();

 private:
  TInstanceGuard() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

}  // namespace pondix::platform
