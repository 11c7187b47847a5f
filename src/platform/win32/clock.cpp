#include "platform/clock.h"

#include <windows.h>

#include "platform/win32/file_time.h"

namespace pondix::platform {

using win32::UnixEpochAsFileTime;

int64_t TickMs() { return int64_t(GetTickCount64()); }

int64_t UnixTimeMs() {
  FILETIME Now;
  GetSystemTimeAsFileTime(&Now);
  const int64_t Ticks = int64_t((uint64_t(Now.dwHighDateTime) << 32) | Now.dwLowDateTime);
  return (Ticks - UnixEpochAsFileTime) / 10000;
}

TTimeOfDay LocalTimeOfDay() {
  SYSTEMTIME Local;
  GetLocalTime(&Local);
  return {Local.wHour, Local.wMinute, Local.wSecond};
}

TLocalDateTime LocalDateTimeOf(int64_t UnixSeconds) {
  const uint64_t Ticks = uint64_t(UnixSeconds * 10000000 + UnixEpochAsFileTime);
  const FILETIME Utc{DWORD(Ticks), DWORD(Ticks >> 32)};
  SYSTEMTIME UtcTime, Local;
  // The rules of the year in question, daylight saving time included.
  if (!FileTimeToSystemTime(&Utc, &UtcTime) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &UtcTime, &Local)) {
    return {};
  }
  return {Local.wYear, Local.wMonth, Local.wDay, Local.wHour, Local.wMinute, Local.wSecond};
}

void SleepMs(uint32_t Ms) { Sleep(Ms); }

}  // namespace pondix::platform
