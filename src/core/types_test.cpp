#include "core/types.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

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
  std::string Text = TimeText();
  ASSERT_EQ(Text.size(), 8u);
  EXPECT_EQ(Text[2], ':');
  EXPECT_EQ(Text[5], ':');
  int Hours = std::stoi(Text.substr(0, 2));
  EXPECT_GE(Hours, 0);
  EXPECT_LE(Hours, 23);
}

TEST(NowUtc, CountsDaysSince1899) {
  EXPECT_EQ(UnixMsToDays(0), 25569.0);
  EXPECT_EQ(UnixMsToDays(12 * 3600 * 1000), 25569.5);
  double Expected = UnixMsToDays(platform::UnixTimeMs());
  EXPECT_NEAR(NowUtc(), Expected, 2.0 / 86400.0);
}

}  // namespace
}  // namespace pondix
