// The names deleted here, remembered so that a run does not pull them back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/run_clock.h"

namespace pondix {

// Names deleted here (by the user or on a peer's notice) and when: a run
// does not pull such a name back from a peer that missed the notice unless
// the peer's copy is newer than the deletion, and tells the peer again
// otherwise. Any thread.
class TDeletedNames {
 public:
  explicit TDeletedNames(TRunClock& Clock) : Clock(Clock) {}

  // Deleted now.
  void Remember(const std::string& Name);
  // For tests: deleted now, with the wall clock at WhenDays (a UTC day count).
  void RememberAt(const std::string& Name, double WhenDays);
  void Forget(const std::string& Name);
  // True and WhenDays (a UTC day count) set when Name was deleted here: the
  // earliest the deletion may have been. When the wall clock was set
  // between then and now, a newer copy of a peer must not look older than
  // the deletion because of it: the copy is then fetched, never deleted.
  bool Find(const std::string& Name, double& WhenDays);

 private:
  struct TDeletion {
    int64_t StampMs;   // the wall clock then
    int64_t SteadyMs;  // the steady clock then
  };
  TRunClock& Clock;
  void Put(const std::string& Name, int64_t StampMs);
  std::mutex Lock;
  std::unordered_map<std::string, TDeletion> Names;  // by NameKey; guarded by Lock
};

}  // namespace pondix
