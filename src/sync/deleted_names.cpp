#include "sync/deleted_names.h"

#include <cmath>

#include "core/types.h"
#include "fs/scanner.h"

namespace pondix {

void TDeletedNames::Remember(const std::string& Name) { Put(Name, Clock.StampMs()); }

void TDeletedNames::Put(const std::string& Name, int64_t StampMs) {
  const int64_t Steady = Clock.SteadyMs();
  std::lock_guard<std::mutex> Hold(Lock);
  Names[NameKey(Name)] = TDeletion{StampMs, Steady};
}

void TDeletedNames::RememberAt(const std::string& Name, double WhenDays) {
  Put(Name, std::llround((WhenDays - UnixEpochDays) * 86400000.0));
}

void TDeletedNames::Forget(const std::string& Name) {
  std::lock_guard<std::mutex> Hold(Lock);
  Names.erase(NameKey(Name));
}

bool TDeletedNames::Find(const std::string& Name, double& WhenDays) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Name));
  if (Found == Names.end()) return false;
  WhenDays = UnixMsToDays(Clock.EarliestMs(Found->second.StampMs, Found->second.SteadyMs));
  return true;
}

}  // namespace pondix
