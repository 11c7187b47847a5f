// Worker threads. A worker starts at construction and is joined by its owner.
// On POSIX, console control signals are blocked in every worker, so only
// the control handler's own thread ever receives them.
#pragma once

#include <functional>
#include <thread>

namespace pondix::platform {

class TWorkerThread {
 public:
  explicit TWorkerThread(std::function<void()> Body);
  ~TWorkerThread();  // joins
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  void Join();
  // Lets the thread run on its own; it frees itself when its body ends.
  void Detach();

 private:
  std::thread Thread;
};

}  // namespace pondix::platform
