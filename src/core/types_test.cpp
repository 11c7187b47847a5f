#include "core/types.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <ctime>

#include "platform/clock.h"

namespace pondix {
namespace {

TEST(FormatSize, Table) {
  struct {
    int64_t Size;
    const char* Text;
  } const Cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.3 KB"},  // exactly 1.25: halves away from zero
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL * 1073741824, "5.0 GB"},
      {1LL << 40, "1024.0 GB"},
      {INT64_MAX, "8589934592.0 GB"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(FormatSize(Case.Size), Case.Text) << Case.Size;
}

TEST(FormatSize, IgnoresTheLocaleDecimalSeparator) {
  // Not every system has a comma locale; when none is found the check is moot.
  const char* Previous = std::setlocale(LC_ALL, nullptr);
  std::string Saved = Previous ? Previous : "C";
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "German") == nullptr)
    GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(FormatSize(1536), "1.5 KB");
  std::setlocale(LC_ALL, Saved.c_str());
}

TEST(TimeText, IsTwentyFourHourClock) {
  const struct {
    platform::TTimeOfDay Time;
    const char* Text;
  } Cases[] = {
      {{9, 5, 3}, "09:05:03"},  {{21, 0, 0}, "21:00:00"},  {{0, 0, 0}, "00:00:00"},
      {{12, 30, 7}, "12:30:07"}, {{23, 59, 59}, "23:59:59"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(TimeText(Case.Time), Case.Text) << Case.Text;
}

// The C library's local clock, read independently: TimeText shows the same
// (local, not UTC), unless the second turned meanwhile.
std::string LibraryLocalTime() {
  const std::time_t Now = std::time(nullptr);
  char Text[16];
  std::strftime(Text, sizeof(Text), "%H:%M:%S", std::localtime(&Now));
  return Text;
}

TEST(TimeText, IsTheLocalClock) {
  for (int Tries = 0; Tries < 5; ++Tries) {
    const std::string Before = LibraryLocalTime();
    const std::string Shown = TimeText();
    if (LibraryLocalTime() != Before) continue;
    EXPECT_EQ(Shown, Before);
    return;
  }
  ADD_FAILURE() << "the second never stood still";
}

TEST(NowUtc, CountsDaysSince1899) {
  EXPECT_EQ(UnixMsToDays(0), 25569.0);
  EXPECT_EQ(UnixMsToDays(12 * 3600 * 1000), 25569.5);
  // Against the C library's clock: days since 1970 plus the 25,569 days
  // from 1899-12-30 to 1970-01-01.
  const double Library = double(std::time(nullptr)) / 86400.0 + 25569.0;
  EXPECT_NEAR(NowUtc(), Library, 2.0 / 86400.0);
}

// Which of two last-write times is the newer, Remote against Local.
TEST(CompareModified, Table) {
  // Seconds past 2026-12-01 12:00:00 UTC as a day count.
  auto At = [](double Seconds) { return UnixEpochDays + (1796126400.0 + Seconds) / 86400.0; };
  const double Unknown = 0;  // no time known
  const double NoNumber = std::nan("");
  struct {
    const char* What;
    double Remote, Local;
    int Expected;
  } const Cases[] = {
      // Both with a part of a second: 1 ms tells them apart.
      {"same second, half a second newer", At(0.600), At(0.100), 1},
      {"same second, half a second older", At(0.100), At(0.600), -1},
      {"1 ms newer", At(0.101), At(0.100), 1},
      {"1 ms older", At(0.100), At(0.101), -1},
      {"0.4 ms apart", At(0.1004), At(0.100), 0},
      {"0.9 ms apart", At(0.1009), At(0.100), 0},
      {"the very same time", At(0.250), At(0.250), 0},
      {"2 ms apart across a whole second", At(1.001), At(0.999), 1},
      {"seconds apart", At(5.300), At(1.700), 1},
      // Either in whole seconds: a second apart is the same time.
      {"remote whole, local 0.9 s later", At(0), At(0.900), 0},
      {"local whole, remote 0.6 s later", At(0.600), At(0), 0},
      {"local whole, remote 1.4 s later", At(1.400), At(0), 0},
      {"local whole, remote 1.6 s later", At(1.600), At(0), 1},
      {"remote whole, local 1.6 s later", At(0), At(1.600), -1},
      {"both whole, 1 s apart", At(1), At(0), 0},
      {"both whole, 1 s apart the other way", At(0), At(1), 0},
      {"both whole, 2 s apart", At(2), At(0), 1},
      {"both whole, 2 s apart the other way", At(0), At(2), -1},
      {"0.3 ms past a second counts as whole", At(0.0003), At(0.600), 0},
      // No time known, or no number at all.
      {"local unknown", At(0.500), Unknown, 1},
      {"local unknown, remote whole", At(0), Unknown, 1},
      {"remote unknown", Unknown, At(0), -1},
      {"both unknown", Unknown, Unknown, 0},
      {"remote no number", NoNumber, At(0.500), -1},
      {"local no number", At(0.500), NoNumber, -1},
  };
  for (const auto& Case : Cases) {
    const int Order = CompareModified(Case.Remote, Case.Local);
    EXPECT_EQ((Order > 0) - (Order < 0), Case.Expected) << Case.What;
  }
}

}  // namespace
}  // namespace pondix
