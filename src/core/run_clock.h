// The wall clock as this run may trust it. A clock set forward (by hand, by
// a bad time source) must not make kept files look old enough to purge, nor
// make a peer's newer copy look older than a deletion here; a clock set
// back must not make a later removal look earlier than one before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace pondix {

class TRunClock {
 public:
  using TSource = std::function<int64_t()>;
  // platform::UnixTimeMs and platform::BootTimeMs.
  TRunClock();
  // For tests: a wall clock (Unix milliseconds) and a steady one
  // (milliseconds, counting time asleep) of their own.
  TRunClock(TSource WallMs, TSource SteadyMs);

  // The time for a stamp (Unix milliseconds, UTC): the wall clock, but
  // never earlier than a stamp given before in this run. Any thread.
  int64_t StampMs();
  // The earliest the present may be: the wall clock, or the wall clock at
  // the start and the time run since, whichever is earlier. A clock set
  // forward during the run moves it no further than time has passed.
  int64_t EarliestNowMs() const;
  // The steady clock now, to go with a stamp.
  int64_t SteadyMs() const { return Steady(); }
  // The earliest that a moment may have been that was stamped StampedMs at
  // AtSteadyMs: the stamp, or the wall clock now less the time run since,
  // whichever is earlier. Apart only when the wall clock was set in between.
  int64_t EarliestMs(int64_t StampedMs, int64_t AtSteadyMs) const;

 private:
  const TSource Wall;
  const TSource Steady;
  const int64_t StartWallMs;
  const int64_t StartSteadyMs;
  std::atomic<int64_t> LastStampMs;
};

}  // namespace pondix
