#include "sync/claims.h"

#include <chrono>

#include "fs/scanner.h"
#include "net/transfer_client.h"

namespace pondix {

bool TFetchClaims::TryClaim(const std::string& Name) {
  std::lock_guard<std::mutex> Hold(Lock);
  return Names.insert(NameKey(Name)).second;
}

void TFetchClaims::Release(const std::string& Name) {
  {
    std::lock_guard<std::mutex> Hold(Lock);
    Names.erase(NameKey(Name));
  }
  Freed.notify_all();
}

void TFetchClaims::WaitFree(const std::string& Name, const TTransferCancel& Cancel) {
  const std::string Folded = NameKey(Name);
  std::unique_lock<std::mutex> Hold(Lock);
  // Cancel does not wake this wait: look at it now and then.
  while (Names.count(Folded) != 0 && !Cancel.Cancelled()) {
    Freed.wait_for(Hold, std::chrono::milliseconds(100));
  }
}

}  // namespace pondix
