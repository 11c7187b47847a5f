#include "sync/deleted_names.h"

#include <cmath>

#include "core/types.h"
#include "fs/scanner.h"

namespace pondix {

void TDeletedNames::Remember(const std::string& Name, const std::string& From) {
  Put(Name, Clock.StampMs(), From);
}

void TDeletedNames::Put(const std::string& Name, int64_t StampMs, const std::string& From) {
  const int64_t Steady = Clock.SteadyMs();
  std::lock_guard<std::mutex> Hold(Lock);
  Names[NameKey(Name)] = TDeletion{StampMs, Steady, From};
}

void TDeletedNames::RememberAt(const std::string& Name, double WhenDays) {
  Put(Name, std::llround((WhenDays - UnixEpochDays) * 86400000.0), {});
}

void TDeletedNames::Forget(const std::string& Name) {
  std::lock_guard<std::mutex> Hold(Lock);
  Names.erase(NameKey(Name));
}

bool TDeletedNames::Find(const std::string& Name, double& WhenDays, std::string* From) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Name));
  if (Found == Names.end()) return false;
  if (From) *From = Found->second.From;
  WhenDays = UnixMsToDays(Clock.EarliestMs(Found->second.StampMs, Found->second.SteadyMs));
  return true;
}

}  // namespace pondix
