#include "sync/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pondix {
namespace {

TEST(SyncProgress, BarAndPercent) {
  TSyncProgressHelper Progress("docs/big.iso", true);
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
    const std::string Before = TSyncProgressHelper(Case.Before.Name, true)
                                   .ProgressText(Case.Before.Done, Case.Before.Total);
    const std::string After =
        TSyncProgressHelper(Case.After.Name, true).ProgressText(Case.After.Done, Case.After.Total);
    ASSERT_GT(ShownLine({Before}).size(), ShownLine({After}).size()) << Case.What;
    EXPECT_EQ(ShownLine({"\r" + Before, "\r" + After}), ShownLine({After})) << Case.What;
  }
}

constexpr int64_t MiB = 1024 * 1024;

TEST(SyncProgress, TimeLeft) {
  const struct {
    int64_t Seconds;
    const char* Text;
  } Cases[] = {{0, "0:00"},       {59, "0:59"},      {65, "1:05"}, {3599, "59:59"},
               {3600, "1:00:00"}, {7384, "2:03:04"}, {-3, "0:00"}, {360000, "100:00:00"}};
  for (const auto& Case : Cases) EXPECT_EQ(TimeLeftText(Case.Seconds), Case.Text) << Case.Seconds;
}

// The plain line, and the tail that both kinds of line carry once the rate
// is known.
TEST(SyncProgress, RateAndTimeLeft) {
  const TSyncProgressHelper Progress("big.iso", false);
  auto Trimmed = [](const std::string& Text) {
    return Text.substr(0, Text.find_last_not_of(' ') + 1);
  };
  const struct {
    const char* What;
    int64_t Done, Total;
    std::optional<int64_t> Rate;
    const char* Plain;
    const char* Tail;
  } Cases[] = {
      {"no rate yet", 256 * MiB, 1024 * MiB, std::nullopt, "  \u2193 big.iso 25% of 1.0 GB", ""},
      {"rate and time left, rounded up", 256 * MiB, 1024 * MiB, 10 * MiB,
       "  \u2193 big.iso 25% of 1.0 GB, 10.0 MB/s, 1:17 left", ", 10.0 MB/s, 1:17 left"},
      {"nothing moves: no time left to tell", 256 * MiB, 1024 * MiB, 0,
       "  \u2193 big.iso 25% of 1.0 GB", ""},
      {"hours", 0, 10240 * MiB, MiB, "  \u2193 big.iso 0% of 10.0 GB, 1.0 MB/s, 2:50:40 left",
       ", 1.0 MB/s, 2:50:40 left"},
      {"all in", 1024 * MiB, 1024 * MiB, 10 * MiB,
       "  \u2193 big.iso 100% of 1.0 GB, 10.0 MB/s, 0:00 left", ", 10.0 MB/s, 0:00 left"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Progress.StatusText(Case.Done, Case.Total, Case.Rate), Case.Plain) << Case.What;
    EXPECT_EQ(Trimmed(Progress.ProgressText(Case.Done, Case.Total, Case.Rate)),
              Trimmed(Progress.ProgressText(Case.Done, Case.Total)) + Case.Tail)
        << Case.What;
  }
}

// What a helper wrote, with the fake clock's tick at each write.
struct TWritten {
  TSyncProgressHelper::TOutput Kind;
  int64_t Tick;
  std::string Text;
};

struct TRecorder {
  int64_t Now = 0;
  std::vector<TWritten> Writes;

  TSyncProgressHelper Helper(bool Redrawn) {
    return TSyncProgressHelper(
        "big.iso", Redrawn, [this] { return Now; },
        [this](TSyncProgressHelper::TOutput Kind, const std::string& Text) {
          Writes.push_back({Kind, Now, Text});
        });
  }
  std::vector<int64_t> TicksOf(TSyncProgressHelper::TOutput Kind) const {
    std::vector<int64_t> Ticks;
    for (const TWritten& Write : Writes)
      if (Write.Kind == Kind) Ticks.push_back(Write.Tick);
    return Ticks;
  }
};

// Pieces arrive at the given ticks, evenly through a file; each case says
// when a line is drawn. On a terminal at most every 100 ms, elsewhere a
// plain line every 10 s and nothing redrawn.
TEST(SyncProgress, HowOftenALineIsWritten) {
  auto Every = [](int64_t Step, int64_t Until) {
    std::vector<int64_t> Ticks;
    for (int64_t Tick = 0; Tick <= Until; Tick += Step) Ticks.push_back(Tick);
    return Ticks;
  };
  const struct {
    const char* What;
    bool Redrawn;
    std::vector<int64_t> Pieces;
    std::vector<int64_t> Lines;  // redrawn or plain, by Redrawn
  } Cases[] = {
      {"terminal, a piece every 10 ms", true, Every(10, 1000), Every(100, 1000)},
      {"terminal, a piece every 30 ms", true, Every(30, 600), {0, 120, 240, 360, 480, 600}},
      {"terminal, slow pieces are each drawn", true, Every(300, 1500), Every(300, 1500)},
      {"file, a piece every 10 ms for 25 s", false, Every(10, 25000), {10000, 20000}},
      {"file, a download under 10 s says nothing", false, Every(10, 9990), {}},
      {"file, one piece after a long stall is one line",
       false,
       {0, 100, 35000, 39990, 40000},
       {35000, 40000}},
  };
  for (const auto& Case : Cases) {
    TRecorder Recorder;
    TSyncProgressHelper Progress = Recorder.Helper(Case.Redrawn);
    const int64_t Total = int64_t(Case.Pieces.size()) * MiB;
    int64_t Done = 0;
    for (int64_t Tick : Case.Pieces) {
      Recorder.Now = Tick;
      Done += MiB;
      Progress.OnProgress(Done, Total);
    }
    EXPECT_EQ(Recorder.TicksOf(Case.Redrawn ? TSyncProgressHelper::poRedraw
                                            : TSyncProgressHelper::poPlainLine),
              Case.Lines)
        << Case.What;
    EXPECT_TRUE(Recorder
                    .TicksOf(Case.Redrawn ? TSyncProgressHelper::poPlainLine
                                          : TSyncProgressHelper::poRedraw)
                    .empty())
        << Case.What;
  }
}

// The end of a download on a terminal: its last progress stays on screen,
// drawn even inside the 100 ms, then a line end; where nothing was drawn, or
// off a terminal, the end writes nothing.
TEST(SyncProgress, TheEndOfADownload) {
  {
    TRecorder Recorder;
    TSyncProgressHelper Progress = Recorder.Helper(true);
    Progress.OnProgress(MiB, 2 * MiB);
    Recorder.Now = 50;
    Progress.OnProgress(2 * MiB, 2 * MiB);
    Progress.Finish();
    Progress.Finish();
    ASSERT_EQ(Recorder.Writes.size(), 3u);
    EXPECT_EQ(Recorder.Writes[1].Kind, TSyncProgressHelper::poRedraw);
    EXPECT_NE(Recorder.Writes[1].Text.find("] 100%"), std::string::npos) << Recorder.Writes[1].Text;
    EXPECT_EQ(Recorder.Writes[2].Kind, TSyncProgressHelper::poEndLine);
  }
  {
    // Drawn at the last piece already: only the line end follows.
    TRecorder Recorder;
    TSyncProgressHelper Progress = Recorder.Helper(true);
    Progress.OnProgress(2 * MiB, 2 * MiB);
    Progress.Finish();
    ASSERT_EQ(Recorder.Writes.size(), 2u);
    EXPECT_EQ(Recorder.Writes[1].Kind, TSyncProgressHelper::poEndLine);
  }
  for (bool Redrawn : {true, false}) {
    // A download that never got a byte; and one off a terminal.
    TRecorder Recorder;
    TSyncProgressHelper Progress = Recorder.Helper(Redrawn);
    if (!Redrawn) Progress.OnProgress(MiB, 2 * MiB);
    Progress.Finish();
    EXPECT_TRUE(Recorder.Writes.empty()) << Redrawn;
  }
}

// The rate follows the latest seconds of the download, and starts over
// with a retry.
TEST(SyncProgress, TheRateFollowsTheLink) {
  TRecorder Recorder;
  TSyncProgressHelper Progress = Recorder.Helper(false);
  const int64_t Total = 1024 * MiB;
  int64_t Done = 0;
  auto Run = [&](int64_t BytesPer100Ms, int64_t Until) {
    while (Recorder.Now < Until) {
      Recorder.Now += 100;
      Done += BytesPer100Ms;
      Progress.OnProgress(Done, Total);
    }
  };
  Run(MiB, 10000);      // 10 MiB/s
  Run(MiB / 2, 20000);  // then 5 MiB/s
  ASSERT_EQ(Recorder.Writes.size(), 2u);
  EXPECT_NE(Recorder.Writes[0].Text.find(", 10.0 MB/s, 1:33 left"), std::string::npos)
      << Recorder.Writes[0].Text;
  EXPECT_NE(Recorder.Writes[1].Text.find(", 5.0 MB/s, 2:55 left"), std::string::npos)
      << Recorder.Writes[1].Text;
  // A retry from the beginning: nothing is said of a rate the new attempt
  // has not shown yet.
  Recorder.Now = 29900;
  Done = 0;
  Progress.OnProgress(Done, Total);
  Recorder.Now = 30000;
  Progress.OnProgress(MiB, Total);
  ASSERT_EQ(Recorder.Writes.size(), 3u);
  EXPECT_EQ(Recorder.Writes[2].Text, "  \u2193 big.iso 0% of 1.0 GB");
}

}  // namespace
}  // namespace pondix
