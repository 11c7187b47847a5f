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
  }
  EXPECT_EQ(Progress.ProgressText(5, 0), "");
}

// What a console shows on its line after the given writes: a carriage
// return goes back to the first column, each character takes one column
// and covers what was there.
std::string ShownLine(const std::vector<std::string>& Writes) {
  std::vector<std::string> Columns;
  size_t Column = 0;
  for (const std::string& Write : Writes) {
    for (size_t i = 0; i < Write.size();) {
      if (Write[i] == '\r') {
        Column = 0;
        ++i;
        continue;
      }
      size_t Length = 1;  // a whole UTF-8 character
      while (i + Length < Write.size() && (Write[i + Length] & 0xC0) == 0x80) ++Length;
      if (Column == Columns.size()) Columns.emplace_back();
      Columns[Column++] = Write.substr(i, Length);
      i += Length;
    }
  }
  std::string Line;
  for (const std::string& Cell : Columns) Line += Cell;
  return Line.substr(0, Line.find_last_not_of(' ') + 1);
}

// Each progress line covers the one before it, also when it is the shorter:
// a retried download back at 0 %, or a file of a short name after one of a
// long name.
TEST(SyncProgress, ALineCoversTheLongerOneBefore) {
  struct TLine {
    const char* Name;
    int64_t Done, Total;
  };
  struct TCase {
    const char* What;
    TLine Before, After;
  } const Cases[] = {
      {"a retried download", {"docs/big.iso", 1000, 1000}, {"docs/big.iso", 0, 1000}},
      {"a shorter name", {"docs/reports/2026/quarterly-summary.iso", 990, 1000},
       {"a.iso", 5, 1000}},
  };
  for (const TCase& Case : Cases) {
    const std::string Before =
        TSyncProgressHelper(Case.Before.Name).ProgressText(Case.Before.Done, Case.Before.Total);
    const std::string After =
        TSyncProgressHelper(Case.After.Name).ProgressText(Case.After.Done, Case.After.Total);
    ASSERT_GT(ShownLine({Before}).size(), ShownLine({After}).size()) << Case.What;
    EXPECT_EQ(ShownLine({"\r" + Before, "\r" + After}), ShownLine({After})) << Case.What;
  }
}

}  // namespace
}  // namespace pondix
