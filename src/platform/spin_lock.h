// A one-word spin lock: compare-and-exchange 0 -> 1, growing back-off while
// busy, store 0 to release. Not re-entrant. Meant for short holds on
// in-memory lists; nothing may block on I/O while holding one.
#pragma once

#include <atomic>
#include <thread>

namespace pondix::platform {

class TSpinLock {
 public:
  void Acquire() {
    int Spins = 0;
    for (;;) {
      int Expected = 0;
      if (Word.compare_exchange_weak(Expected, 1, std::memory_order_acquire)) return;
      if (++Spins < 16) {
        for (int i = 0; i < (1 << Spins) && i < 1024; ++i) {
          if (Word.load(std::memory_order_relaxed) == 0) break;
        }
      } else {
        std::this_thread::yield();
      }
    }
  }
  void Release() { Word.store(0, std::memory_order_release); }

  // Satisfy BasicLockable so std::lock_guard works.
  void lock() { Acquire(); }
  void unlock() { Release(); }

 private:
  std::atomic<int> Word{0};
};

}  // namespace pondix::platform
