#include "sync/rounded_times.h"

namespace pondix {

void TRoundedTimes::Note(const std::string& Name, double Asked, double Kept) {
  std::lock_guard<std::mutex> Hold(Lock);
  if (Asked == Kept) {
    Times.erase(Name);
  } else {
    Times[Name] = {Asked, Kept};
  }
}

double TRoundedTimes::LocalFor(const std::string& Name, double Remote, double Local) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Times.find(Name);
  if (Found == Times.end()) return Local;
  return Found->second == std::make_pair(Remote, Local) ? Remote : Local;
}

}  // namespace pondix
