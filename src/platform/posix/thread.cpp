#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

namespace pondix::platform {

TWorkerThread::TWorkerThread(std::function<void()> Body) {
  // A new thread inherits the creator's signal mask: block the control
  // signals while it is made so that no worker ever receives them.
  sigset_t Block, Saved;
  sigemptyset(&Block);
  sigaddset(&Block, SIGINT);
  sigaddset(&Block, SIGTERM);
  sigaddset(&Block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &Block, &Saved);
  try {
    Thread = std::thread([Body = std::move(Body)] { RunGuarded(Body); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
}

}  // namespace pondix::platform
