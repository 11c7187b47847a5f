// Clocks and sleeping.
#pragma once

#include <cstdint>

namespace pondix::platform {

// Monotonic milliseconds since system start (64 bits).
int64_t TickMs();

// Milliseconds since system start, time asleep (suspend, hibernation)
// included: it keeps step with the UTC clock unless someone sets that.
int64_t BootTimeMs();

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
// The moment (Unix seconds) of a local calendar date and time. A time that
// comes twice (when daylight saving ends) gives one of the two.
int64_t UnixSecondsOfLocal(const TLocalDateTime& Local);

void SleepMs(uint32_t Ms);

}  // namespace pondix::platform
