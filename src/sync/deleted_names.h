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
// the peer's copy is newer than the deletion. A deletion of the user's is
// told again to such a peer; one made on a peer's notice is that peer's to
// tell, and when that very peer lists the name again, it was made anew
// there (a folder renamed back, a file restored) and is fetched. Any thread.
class TDeletedNames {
 public:
  explicit TDeletedNames(TRunClock& Clock) : Clock(Clock) {}

  // Deleted now; From: the address of the peer whose notice deleted it,
  // empty for the user's own deletion.
  void Remember(const std::string& Name, const std::string& From = {});
  // For tests: deleted now, with the wall clock at WhenDays (a UTC day count).
  void RememberAt(const std::string& Name, double WhenDays);
  void Forget(const std::string& Name);
  // True and WhenDays (a UTC day count) set when Name was deleted here: the
  // earliest the deletion may have been. When the wall clock was set
  // between then and now, a newer copy of a peer must not look older than
  // the deletion because of it: the copy is then fetched, never deleted.
  // From, when given, receives the peer whose notice deleted it.
  bool Find(const std::string& Name, double& WhenDays, std::string* From = nullptr);

 private:
  struct TDeletion {
    int64_t StampMs;   // the wall clock then
    int64_t SteadyMs;  // the steady clock then
    std::string From;
  };
  TRunClock& Clock;
  void Put(const std::string& Name, int64_t StampMs, const std::string& From);
  std::mutex Lock;
  std::unordered_map<std::string, TDeletion> Names;  // by NameKey; guarded by Lock
};

}  // namespace pondix
