// FILETIME (100 ns units since 1601-01-01, UTC) against Unix seconds and the
// nanoseconds past them. Private to src/platform/win32.
#pragma once

#include <windows.h>

#include <cstdint>

namespace pondix::platform::win32 {

// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t UnixEpochAsFileTime = 116444736000000000;
constexpr int64_t FileTimeUnitsPerSecond = 10000000;
constexpr int32_t NanosecondsPerFileTimeUnit = 100;

inline int64_t FileTimeUnits(const FILETIME& Time) {
  return int64_t((uint64_t(Time.dwHighDateTime) << 32) | Time.dwLowDateTime);
}

// Whole Unix seconds, rounded down also before 1970 as POSIX does, so that
// Nanoseconds (when asked for) is never negative.
inline int64_t FileTimeToUnix(const FILETIME& Time, int32_t* Nanoseconds = nullptr) {
  const int64_t Units = FileTimeUnits(Time) - UnixEpochAsFileTime;
  int64_t Seconds = Units / FileTimeUnitsPerSecond;
  int64_t Rest = Units % FileTimeUnitsPerSecond;
  if (Rest < 0) {
    Rest += FileTimeUnitsPerSecond;
    --Seconds;
  }
  if (Nanoseconds) *Nanoseconds = int32_t(Rest) * NanosecondsPerFileTimeUnit;
  return Seconds;
}

// Nanoseconds go to the nearest 100 ns unit. False outside FILETIME's range
// (1601 to the year 30828) or for nanoseconds beyond 0..999,999,999.
inline bool UnixToFileTime(int64_t UnixSeconds, int32_t Nanoseconds, FILETIME& Time) {
  if (UnixSeconds < -UnixEpochAsFileTime / FileTimeUnitsPerSecond || UnixSeconds > 910692730085 ||
      Nanoseconds < 0 || Nanoseconds > 999999999) {
    return false;
  }
  // Unsigned: the last second of the range with its rounded fraction would
  // pass INT64_MAX.
  const uint64_t Units =
      uint64_t(UnixSeconds * FileTimeUnitsPerSecond + UnixEpochAsFileTime) +
      uint64_t((Nanoseconds + NanosecondsPerFileTimeUnit / 2) / NanosecondsPerFileTimeUnit);
  Time = FILETIME{DWORD(Units), DWORD(Units >> 32)};
  return true;
}

}  // namespace pondix::platform::win32
