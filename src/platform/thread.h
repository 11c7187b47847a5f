// Worker threads. A worker starts at construction and is joined by its owner.
// On POSIX, console control signals are blocked in every worker, so only
// the control handler's own thread ever receives them.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <thread>

namespace pondix::platform {

class TWorkerThread {
 public:
  // Body runs behind a last-resort barrier: an exception that escapes it
  // ends this thread with a line on standard error, never the process.
  // Callers that can say more catch what they expect themselves.
  explicit TWorkerThread(std::function<void()> Body);
  ~TWorkerThread();  // joins
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Waits for the thread to end. Called from the thread itself (a thread
  // that frees its own object), it detaches instead: the body then ends on
  // its own.
  void Join();
  // Lets the thread run on its own; it frees itself when its body ends.
  void Detach();

 private:
  static void RunGuarded(const std::function<void()>& Body);

  std::thread Thread;
};

// The thread's own start differs by system (signal masks); the rest is
// std::thread's.
inline TWorkerThread::~TWorkerThread() { Join(); }

inline void TWorkerThread::Join() {
  if (!Thread.joinable()) return;
  // A thread cannot wait for itself; let it finish on its own instead.
  if (Thread.get_id() == std::this_thread::get_id()) {
    Thread.detach();
    return;
  }
  Thread.join();
}

inline void TWorkerThread::Detach() {
  if (Thread.joinable()) Thread.detach();
}

inline void TWorkerThread::RunGuarded(const std::function<void()>& Body) {
  try {
    Body();
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "pondix: a worker thread ended: %s\n", Error.what());
  } catch (...) {
    std::fputs("pondix: a worker thread ended on an unknown error\n", stderr);
  }
}

}  // namespace pondix::platform
