// Clocks and sleeping.
#pragma once

#include <cstdint>

namespace pondix::platform {

// Monotonic milliseconds since system start (64 bits).
int64_t TickMs();

// The system's UTC clock as milliseconds since 1970-01-01 00:00 UTC.
int64_t UnixTimeMs();

struct TTimeOfDay {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// The current local time of day.
TTimeOfDay LocalTimeOfDay();

struct TLocalDateTime {
  int Year = 1970;
  int Month = 1;  // 1-12
  int Day = 1;    // 1-31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// The local calendar date and time of a moment given as Unix seconds.
TLocalDateTime LocalDateTimeOf(int64_t UnixSeconds);

void SleepMs(uint32_t Ms);

}  // namespace pondix::platform
