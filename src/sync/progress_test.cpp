#include "sync/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pondix {
namespace {

TEST(SyncProgress, BarAndPercent) {
  TSyncProgressHelper Progress("docs/big.iso");
  struct TCase {
    int64_t Done, Total;
    const char* Bar;
    const char* Percent;
  };
  for (const TCase& Case : std::vector<TCase>{{0, 1000, "....................", " 0%"},
                                              {250, 1000, "#####...............", " 25%"},
                                              {1000, 1000, "####################", " 100%"}}) {
    const std::string Text = Progress.ProgressText(Case.Done, Case.Total);
    EXPECT_NE(Text.find(std::string("docs/big.iso [") + Case.Bar + "]" + Case.Percent),
              std::string::npos)
        << Text;
    EXPECT_GE(Text.size(), 78u);
  }
  EXPECT_EQ(Progress.ProgressText(5, 0), "");
}

}  // namespace
}  // namespace pondix
