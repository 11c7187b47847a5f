// The run's clock against a wall clock that someone sets while it runs.
#include "core/run_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pondix {
namespace {

constexpr int64_t Minute = 60 * 1000;
constexpr int64_t Hour = 60 * Minute;
constexpr int64_t Day = 24 * Hour;
constexpr int64_t Year = 365 * Day;
// 2026-12-16 09:15:02 UTC, the true time at the start of each case.
constexpr int64_t Start = 1797412502000;

// What a wall clock set forward or back does, or rather does not do, to
// the decisions that rest on it: a file kept 29 days before the start has
// not run out its 30 days two minutes later; a peer's copy written a minute
// after a deletion stamped at the start is newer than the deletion; and
// stamps never go back.
TEST(RunClock, WallClockSetWhileRunning) {
  struct TCase {
    const char* Name;
    int64_t AheadAtStart;  // the wall clock's error when the run began
    int64_t Set;           // the step someone gave the wall clock after a minute
  };
  const TCase Cases[] = {
      {"wall clock right", 0, 0},
      {"set a year forward", 0, Year},
      {"set an hour back", 0, -Hour},
      {"a year ahead at the start, set right", Year, -Year},
      {"an hour behind at the start, set right", -Hour, Hour},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    int64_t Elapsed = 0;  // true time since the start
    int64_t Error = Case.AheadAtStart;
    TRunClock Clock([&] { return Start + Elapsed + Error; }, [&] { return 5000 + Elapsed; });
    const int64_t Deleted = Clock.StampMs();
    const int64_t DeletedSteady = Clock.SteadyMs();
    Elapsed = Minute;
    Error += Case.Set;
    const int64_t AfterSet = Clock.StampMs();
    Elapsed = 2 * Minute;

    // Nothing looks older than it is: not the kept file, not the deletion.
    const int64_t Kept = Start + Case.AheadAtStart - 29 * Day;
    EXPECT_LT(Clock.EarliestNowMs() - Kept, 30 * Day);
    const int64_t PeerCopy = Start + Minute;
    EXPECT_LT(Clock.EarliestMs(Deleted, DeletedSteady), PeerCopy);
    // Stamps never go back: a later removal never looks earlier.
    EXPECT_GE(AfterSet, Deleted);
    EXPECT_GE(Clock.StampMs(), AfterSet);
  }
}

}  // namespace
}  // namespace pondix
