// A rate limit that keeps its leading edge but never drops work: the first
// event acts at once, events inside the window are kept, and one round is
// due when the window ends. Not thread safe: its owner guards it.
#pragma once

#include <cstdint>

namespace pondix {

class TRateWindow {
 public:
  explicit TRateWindow(int64_t WindowMs) : WindowMs(WindowMs) {}

  // True when an event at Tick is to be acted on now (the window restarts);
  // false when it falls inside the window and is kept for Due.
  bool Admit(int64_t Tick) {
    if (Started && Tick - LastTick < WindowMs) {
      Kept = true;
      return false;
    }
    Restart(Tick);
    return true;
  }

  // True, once, when a kept event is due at Tick (the window restarts).
  bool Due(int64_t Tick) {
    if (!Kept || Tick - LastTick < WindowMs) return false;
    Restart(Tick);
    return true;
  }

  bool Waiting() const { return Kept; }
  int64_t LastActed() const { return LastTick; }

 private:
  void Restart(int64_t Tick) {
    Started = true;
    Kept = false;
    LastTick = Tick;
  }

  const int64_t WindowMs;
  bool Started = false;  // the first event always passes, whatever the tick
  bool Kept = false;
  int64_t LastTick = 0;
};

}  // namespace pondix
