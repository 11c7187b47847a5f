#include "core/run_clock.h"

#include <algorithm>
#include <climits>

#include "platform/clock.h"

namespace pondix {

TRunClock::TRunClock() : TRunClock(platform::UnixTimeMs, platform::BootTimeMs) {}

TRunClock::TRunClock(TSource WallMs, TSource SteadyMs)
    : Wall(std::move(WallMs)),
      Steady(std::move(SteadyMs)),
      StartWallMs(Wall()),
      StartSteadyMs(Steady()),
      LastStampMs(INT64_MIN) {}

int64_t TRunClock::StampMs() {
  const int64_t Now = Wall();
  int64_t Last = LastStampMs.load();
  while (Last < Now && !LastStampMs.compare_exchange_weak(Last, Now)) {
  }
  return std::max(Last, Now);
}

int64_t TRunClock::EarliestNowMs() const {
  return std::min(Wall(), StartWallMs + (Steady() - StartSteadyMs));
}

int64_t TRunClock::EarliestMs(int64_t StampedMs, int64_t AtSteadyMs) const {
  return std::min(StampedMs, Wall() - (Steady() - AtSteadyMs));
}

}  // namespace pondix
