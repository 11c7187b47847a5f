// What the files of a sync run share. For src/sync alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/transfer_client.h"
#include "platform/thread.h"

namespace pondix {

// The red line for a name passed over while the run goes on.
void ReportSkipped(const std::string& Name, const std::string& Why);

// The pause before a second or third attempt: 200 ms, then 300 ms.
void PauseBeforeAttempt(int Attempt);

// Runs Work on every job with up to Width threads (this one among them).
// The first error stops the others before their next job and is thrown here
// once all have ended.
template <typename TJob>
void RunParallel(const std::vector<TJob>& Jobs, int Width, TTransferCancel& Cancel,
                 const std::function<void(const TJob&)>& Work) {
  std::atomic<size_t> Next{0};
  std::atomic<bool> Failed{false};
  std::mutex ErrorLock;
  std::exception_ptr Error;
  auto Worker = [&] {
    for (;;) {
      const size_t Index = Next++;
      if (Index >= Jobs.size() || Failed || Cancel.Cancelled()) return;
      try {
        Work(Jobs[Index]);
      } catch (...) {
        std::lock_guard<std::mutex> Hold(ErrorLock);
        if (!Error) Error = std::current_exception();
        Failed = true;
        return;
      }
    }
  };
  std::vector<std::unique_ptr<platform::TWorkerThread>> Helpers;
  const size_t Extra = std::min(Jobs.size(), size_t(Width)) - (Jobs.empty() ? 0 : 1);
  for (size_t i = 0; i < Extra; ++i) {
    try {
      Helpers.push_back(std::make_unique<platform::TWorkerThread>(Worker));
    } catch (const std::exception&) {
      break;  // fewer helpers: the work still gets done
    }
  }
  Worker();
  Helpers.clear();  // joins
  if (Error) std::rethrow_exception(Error);
}

}  // namespace pondix
