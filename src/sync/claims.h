// The names that runs against different peers are fetching at this moment.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

namespace pondix {

class TTransferCancel;

// Names that some run is fetching now. Runs against two peers that hold the
// same new file would otherwise both fetch it, and the second copy would
// push the first into the trash: a peer joining a group of three would take
// everything twice. A run that finds a name taken leaves it for last, and
// by then the other run has mostly put it in place. Any thread.
class TFetchClaims {
 public:
  // True when Name was free and is now this caller's.
  bool TryClaim(const std::string& Name);
  void Release(const std::string& Name);
  // Returns once no run holds Name, or Cancel has ended the runs.
  void WaitFree(const std::string& Name, const TTransferCancel& Cancel);

 private:
  std::mutex Lock;
  std::condition_variable Freed;
  std::unordered_set<std::string> Names;  // NameKeys; guarded by Lock
};

}  // namespace pondix
