#include "core/types.h"

#include <cmath>
#include <cstdio>

#include "platform/clock.h"

namespace pondix {

namespace {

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

std::string TimeText() {
  platform::TTimeOfDay Now = platform::LocalTimeOfDay();
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%02d:%02d:%02d", Now.Hour, Now.Minute, Now.Second);
  return Text;
}

double NowUtc() { return UnixMsToDays(platform::UnixTimeMs()); }

int64_t RoundSeconds(double Seconds) {
  if (std::isnan(Seconds)) return INT64_MAX;
  if (Seconds <= -9.2e18) return INT64_MIN;
  if (Seconds >= 9.2e18) return INT64_MAX;
  return int64_t(std::nearbyint(Seconds));
}

bool IsTrashName(std::string_view RelName) {
  const size_t Length = TrashFolderName.size();
  if (RelName.size() < Length || (RelName.size() > Length && RelName[Length] != '/')) return false;
  for (size_t i = 0; i < Length; ++i) {
    const char C = RelName[i];
    if ((C >= 'A' && C <= 'Z' ? char(C + 32) : C) != TrashFolderName[i]) return false;
  }
  return true;
}

}  // namespace pondix
