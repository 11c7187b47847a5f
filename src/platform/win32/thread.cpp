#include "platform/thread.h"

#include <utility>

namespace pondix::platform {

TWorkerThread::TWorkerThread(std::function<void()> Body)
    : Thread([Body = std::move(Body)] { RunGuarded(Body); }) {}

}  // namespace pondix::platform
