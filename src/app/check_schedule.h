// When to ask a peer again what changed in its list: a regular check after
// every run that went well, sooner and sooner retries after one that did
// not, and at once when a peer that could not be reached is heard again.
// Not thread safe: its owner guards it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace pondix {

class TCheckSchedule {
 public:
  // However quiet the notices, a peer's list is asked about this often.
  static constexpr int64_t CheckIntervalMs = 30000;
  // The first retry after a failure; each further failure doubles it, up
  // to CheckIntervalMs.
  static constexpr int64_t FirstRetryMs = 1000;

  // A run against the peer went well at Tick: the next check is a full
  // interval away, and the retries start over.
  void Succeeded(int64_t Tick) {
    Scheduled = true;
    Failures = 0;
    NextTick = Tick + CheckIntervalMs;
  }

  // A run, a notice or a connection to the peer failed at Tick.
  void Failed(int64_t Tick) {
    Scheduled = true;
    int64_t Delay = FirstRetryMs;
    for (int i = 0; i < Failures && Delay < CheckIntervalMs; ++i) Delay *= 2;
    ++Failures;
    NextTick = Tick + std::min(Delay, CheckIntervalMs);
  }

  // A datagram from the peer at Tick: after a failure the link may be back
  // (a cable, Wi-Fi, a laptop woken up), so the check is due at once rather
  // than at the end of the retry's wait.
  void Heard(int64_t Tick) {
    if (Failing()) NextTick = std::min(NextTick, Tick);
  }

  // Nothing is due before the first run's outcome: a peer never synced
  // with (its clock too far off) is not checked either.
  bool Due(int64_t Tick) const { return Scheduled && Tick >= NextTick; }
  bool Failing() const { return Failures > 0; }
  // True once a run's outcome has been given.
  bool Started() const { return Scheduled; }
  int64_t NextCheck() const { return NextTick; }

 private:
  bool Scheduled = false;
  int Failures = 0;  // in a row, since the last run that went well
  int64_t NextTick = 0;
};

}  // namespace pondix
