// The names deleted here, remembered so that a run does not pull them back.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace pondix {

// Names deleted here (by the user or on a peer's notice) and when, as UTC
// day counts: a run does not pull such a name back from a peer that missed
// the notice unless the peer's copy is newer than the deletion. Any thread.
class TDeletedNames {
 public:
  void Remember(const std::string& Name, double WhenDays);
  void Forget(const std::string& Name);
  // True and When set when Name was deleted here.
  bool Find(const std::string& Name, double& WhenDays);

 private:
  std::mutex Lock;
  std::unordered_map<std::string, double> Names;  // NameKey -> time; guarded by Lock
};

}  // namespace pondix
