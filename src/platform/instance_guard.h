// One running copy per user and folder: a guard named after the folder's
// identity (so that two spellings of one folder, or a link to it, meet the
// same guard), kept where only this user's processes look, and released by
// the system when the holding process ends, however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pondix::platform {

class TInstanceGuard {
 public:
  enum TResult { igAcquired, igAlreadyHeld, igUnavailable };

  // Tries to take the guard of Folder. For igAlreadyHeld, Holder is the
  // process id of the copy that holds it (0 when it cannot be told).
  // igUnavailable means the guard could not be made at all (a folder that
  // does not exist, no room for the guard); the caller goes on as if it held it.
  static std::unique_ptr<TInstanceGuard> Acquire(const std::string& Folder, TResult& Result,
                                                 int64_t& Holder);
  ~TInstanceGuard();

 private:
  TInstanceGuard() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

}  // namespace pondix::platform
