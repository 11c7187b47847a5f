#include "core/types.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"

namespace pondix {

namespace {

constexpr double SecondsPerDay = 86400.0;
// Nearer than this to a whole second, a time has no part of a second: a day
// count is exact to about a microsecond, the rest is another system's
// rounding.
constexpr double WholeSecondSlackSeconds = 0.0005;
// Times with a part of a second are the same under this far apart, less
// what two day counts cannot tell apart.
constexpr double SameTimeSeconds = 0.001 - 0.000001;

bool HasPartOfASecond(double Days) {
  const double Seconds = (Days - UnixEpochDays) * SecondsPerDay;
  return std::fabs(Seconds - std::nearbyint(Seconds)) > WholeSecondSlackSeconds;
}

// One decimal place, halves away from zero, "." whatever the locale.
std::string OneDecimal(double Value, const char* Unit) {
  int64_t Tenths = int64_t(Value * 10.0 + 0.5);
  return std::to_string(Tenths / 10) + "." + char('0' + Tenths % 10) + " " + Unit;
}

}  // namespace

std::string FormatSize(int64_t Size) {
  if (Size < 1024) return std::to_string(Size) + " B";
  if (Size < 1048576) return OneDecimal(double(Size) / 1024.0, "KB");
  if (Size < 1073741824) return OneDecimal(double(Size) / 1048576.0, "MB");
  return OneDecimal(double(Size) / 1073741824.0, "GB");
}

std::string TimeText() { return TimeText(platform::LocalTimeOfDay()); }

std::string TimeText(const platform::TTimeOfDay& Time) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%02d:%02d:%02d", Time.Hour, Time.Minute, Time.Second);
  return Text;
}

double NowUtc() { return UnixMsToDays(platform::UnixTimeMs()); }

int64_t RoundSeconds(double Seconds) {
  if (std::isnan(Seconds)) return INT64_MAX;
  if (Seconds <= -9.2e18) return INT64_MIN;
  if (Seconds >= 9.2e18) return INT64_MAX;
  return int64_t(std::nearbyint(Seconds));
}

std::string UtcStampOf(int64_t UnixSeconds) {
  using namespace std::chrono;
  const sys_seconds Time{seconds(UnixSeconds)};
  const auto Day = floor<days>(Time);
  const year_month_day Date(Day);
  const hh_mm_ss Clock(Time - Day);
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%04d%02u%02u-%02d%02d%02d", int(Date.year()),
                unsigned(Date.month()), unsigned(Date.day()), int(Clock.hours().count()),
                int(Clock.minutes().count()), int(Clock.seconds().count()));
  return Text;
}

int CompareModified(double Remote, double Local) {
  if (HasPartOfASecond(Remote) && HasPartOfASecond(Local)) {
    const double Apart = (Remote - Local) * SecondsPerDay;
    if (std::fabs(Apart) < SameTimeSeconds) return 0;
    return Apart > 0 ? 1 : -1;
  }
  if (RoundSeconds(std::fabs(Remote - Local) * SecondsPerDay) <= 1) return 0;
  // Not-a-number is never the newer.
  return Remote > Local ? 1 : -1;
}

namespace {

// RelName is Root or lies below it, ASCII letters in either case.
bool IsAtOrBelow(std::string_view RelName, std::string_view Root) {
  const size_t Length = Root.size();
  if (RelName.size() < Length || (RelName.size() > Length && RelName[Length] != '/')) return false;
  for (size_t i = 0; i < Length; ++i) {
    const char C = RelName[i];
    if ((C >= 'A' && C <= 'Z' ? char(C + 32) : C) != Root[i]) return false;
  }
  return true;
}

}  // namespace

bool IsTrashName(std::string_view RelName) { return IsAtOrBelow(RelName, TrashFolderName); }

bool IsOwnFolderName(std::string_view RelName) {
  if (IsAtOrBelow(RelName, TrashFolderName)) return true;
  // The state of a folder synced on its own inside this one is its own too.
  for (size_t Start = 0; Start <= RelName.size();) {
    if (IsAtOrBelow(RelName.substr(Start), StateFolderName)) return true;
    const size_t Slash = RelName.find('/', Start);
    if (Slash == std::string_view::npos) break;
    Start = Slash + 1;
  }
  return false;
}

}  // namespace pondix
