#include "platform/thread.h"

#include <utility>

namespace pondix::platform {

TWorkerThread::TWorkerThread(std::function<void()> Body) : Thread(std::move(Body)) {}

TWorkerThread::~TWorkerThread() { Join(); }

void TWorkerThread::Join() {
  if (!Thread.joinable()) return;
  // A thread cannot wait for itself; let it finish on its own instead.
  if (Thread.get_id() == std::this_thread::get_id()) {
    Thread.detach();
    return;
  }
  Thread.join();
}

void TWorkerThread::Detach() {
  if (Thread.joinable()) Thread.detach();
}

}  // namespace pondix::platform
