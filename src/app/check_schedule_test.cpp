#include "app/check_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace pondix {
namespace {

// One step: an outcome or a datagram at a tick ('S' succeeded, 'F' failed,
// 'H' heard), then when the next check is due and whether it is due at the
// step's own tick.
struct TStep {
  char Kind;
  int64_t Tick;
  int64_t ExpectedNext;
  bool DueNow;
};

struct TCase {
  const char* Name;
  std::vector<TStep> Steps;
};

TEST(CheckSchedule, RegularChecksRetriesAndHeardPeers) {
  const std::vector<TCase> Cases = {
      {"after a run that went well, 30 s later", {{'S', 1000, 31000, false}}},
      {"retries wait 1, 2, 4, 8, 16 s, then 30 s at most",
       {{'F', 0, 1000, false},
        {'F', 1000, 3000, false},
        {'F', 3000, 7000, false},
        {'F', 7000, 15000, false},
        {'F', 15000, 31000, false},
        {'F', 31000, 61000, false},
        {'F', 61000, 91000, false}}},
      {"a run that goes well starts the retries over",
       {{'F', 0, 1000, false},
        {'F', 1000, 3000, false},
        {'S', 3000, 33000, false},
        {'F', 33000, 34000, false}}},
      {"a peer heard after a failure is checked at once",
       {{'F', 0, 1000, false}, {'F', 1000, 3000, false}, {'F', 3000, 7000, false},
        {'H', 4500, 4500, true}}},
      {"heard after the retry was due: stays due",
       {{'F', 0, 1000, false}, {'H', 2000, 1000, true}}},
      {"a peer heard while all is well waits for its regular check",
       {{'S', 0, 30000, false}, {'H', 5000, 30000, false}}},
      {"heard again after a success: no extra check",
       {{'F', 0, 1000, false}, {'S', 1500, 31500, false}, {'H', 2000, 31500, false}}},
  };
  for (const TCase& Case : Cases) {
    TCheckSchedule Schedule;
    for (const TStep& Step : Case.Steps) {
      switch (Step.Kind) {
        case 'S': Schedule.Succeeded(Step.Tick); break;
        case 'F': Schedule.Failed(Step.Tick); break;
        case 'H': Schedule.Heard(Step.Tick); break;
      }
      EXPECT_EQ(Schedule.NextCheck(), Step.ExpectedNext)
          << Case.Name << ": step " << Step.Kind << " at " << Step.Tick;
      EXPECT_EQ(Schedule.Due(Step.Tick), Step.DueNow)
          << Case.Name << ": step " << Step.Kind << " at " << Step.Tick;
      EXPECT_TRUE(Schedule.Due(Schedule.NextCheck())) << Case.Name;
    }
  }
}

TEST(CheckSchedule, NothingIsDueBeforeTheFirstOutcome) {
  TCheckSchedule Schedule;
  EXPECT_FALSE(Schedule.Due(0));
  EXPECT_FALSE(Schedule.Due(1'000'000'000));
  // A datagram alone schedules nothing: only a run decides that the peer is synced with.
  Schedule.Heard(5000);
  EXPECT_FALSE(Schedule.Due(1'000'000'000));
  EXPECT_FALSE(Schedule.Failing());
}

}  // namespace
}  // namespace pondix
