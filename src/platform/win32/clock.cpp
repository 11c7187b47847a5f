#include "platform/clock.h"

#include <windows.h>

#include "platform/win32/file_time.h"

namespace pondix::platform {

using win32::UnixEpochAsFileTime;

int64_t TickMs() { return int64_t(GetTickCount64()); }

// GetTickCount64 counts time asleep too.
int64_t BootTimeMs() { return int64_t(GetTickCount64()); }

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

int64_t UnixSecondsOfLocal(const TLocalDateTime& Local) {
  SYSTEMTIME LocalTime{}, UtcTime{};
  LocalTime.wYear = WORD(Local.Year);
  LocalTime.wMonth = WORD(Local.Month);
  LocalTime.wDay = WORD(Local.Day);
  LocalTime.wHour = WORD(Local.Hour);
  LocalTime.wMinute = WORD(Local.Minute);
  LocalTime.wSecond = WORD(Local.Second);
  FILETIME Utc;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &LocalTime, &UtcTime) ||
      !SystemTimeToFileTime(&UtcTime, &Utc)) {
    return 0;
  }
  const int64_t Ticks = int64_t((uint64_t(Utc.dwHighDateTime) << 32) | Utc.dwLowDateTime);
  return (Ticks - UnixEpochAsFileTime) / 10000000;
}

void SleepMs(uint32_t Ms) { Sleep(Ms); }

}  // namespace pondix::platform
