#include "app/rate_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pondix {
namespace {

// One step: an event (Admit) or a look for due work (Due) at a tick, and
// what the window must answer.
struct TStep {
  char Kind;  // 'A' admit, 'D' due
  int64_t Tick;
  bool Expected;
};

struct TCase {
  const char* Name;
  std::vector<TStep> Steps;
};

TEST(RateWindow, LeadingEdgeAndCatchUp) {
  const std::vector<TCase> Cases = {
      {"first event acts even at tick 0", {{'A', 0, true}, {'D', 5000, false}}},
      {"burst: first acts, the rest kept, one round when the window ends",
       {{'A', 1000, true}, {'A', 1500, false}, {'A', 2999, false}, {'D', 2999, false},
        {'D', 3000, true}, {'D', 9000, false}}},
      {"an event exactly at the window's end acts at once",
       {{'A', 1000, true}, {'A', 3000, true}, {'D', 6000, false}}},
      {"the catch-up round restarts the window",
       {{'A', 1000, true}, {'A', 2000, false}, {'D', 3100, true}, {'A', 4000, false},
        {'D', 5000, false}, {'D', 5100, true}}},
      {"nothing kept, nothing due", {{'A', 1000, true}, {'D', 1500, false}, {'D', 10000, false}}},
  };
  for (const TCase& Case : Cases) {
    TRateWindow Window(2000);
    for (size_t i = 0; i < Case.Steps.size(); ++i) {
      const TStep& Step = Case.Steps[i];
      const bool Got = Step.Kind == 'A' ? Window.Admit(Step.Tick) : Window.Due(Step.Tick);
      EXPECT_EQ(Got, Step.Expected) << Case.Name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace pondix
