#include "platform/clock.h"

#include <time.h>

namespace pondix::platform {

int64_t TickMs() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return int64_t(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

int64_t BootTimeMs() {
  timespec Ts{};
  clock_gettime(CLOCK_BOOTTIME, &Ts);
  return int64_t(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

int64_t UnixTimeMs() {
  timespec Ts{};
  clock_gettime(CLOCK_REALTIME, &Ts);
  return int64_t(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

TTimeOfDay LocalTimeOfDay() {
  time_t Now = time(nullptr);
  tm Local{};
  localtime_r(&Now, &Local);
  return {Local.tm_hour, Local.tm_min, Local.tm_sec};
}

TLocalDateTime LocalDateTimeOf(int64_t UnixSeconds) {
  const time_t When = time_t(UnixSeconds);
  tm Local{};
  localtime_r(&When, &Local);
  return {Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,
          Local.tm_hour,        Local.tm_min,     Local.tm_sec};
}

int64_t UnixSecondsOfLocal(const TLocalDateTime& Local) {
  tm Parts{};
  Parts.tm_year = Local.Year - 1900;
  Parts.tm_mon = Local.Month - 1;
  Parts.tm_mday = Local.Day;
  Parts.tm_hour = Local.Hour;
  Parts.tm_min = Local.Minute;
  Parts.tm_sec = Local.Second;
  Parts.tm_isdst = -1;  // as the zone has it on that day
  return int64_t(mktime(&Parts));
}

void SleepMs(uint32_t Ms) {
  timespec Ts{time_t(Ms / 1000), long(Ms % 1000) * 1000000L};
  while (nanosleep(&Ts, &Ts) != 0) {
  }
}

}  // namespace pondix::platform
