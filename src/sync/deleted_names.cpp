#include "sync/deleted_names.h"

#include "fs/scanner.h"

namespace pondix {

void TDeletedNames::Remember(const std::string& Name, double WhenDays) {
  std::lock_guard<std::mutex> Hold(Lock);
  Names[NameKey(Name)] = WhenDays;
}

void TDeletedNames::Forget(const std::string& Name) {
  std::lock_guard<std::mutex> Hold(Lock);
  Names.erase(NameKey(Name));
}

bool TDeletedNames::Find(const std::string& Name, double& WhenDays) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Name));
  if (Found == Names.end()) return false;
  WhenDays = Found->second;
  return true;
}

}  // namespace pondix
