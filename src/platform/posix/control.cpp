#include "platform/control.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace pondix::platform {

namespace {

sigset_t ControlSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGHUP);
  return Set;
}

}  // namespace

void InstallControlHandler(TControlCallback Callback) {
  // Workers already block these signals (thread.cpp); blocking them here too
  // leaves the dedicated thread below as their only receiver. Until this
  // runs, a signal takes its default action and ends the process.
  sigset_t Set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
  std::thread([Callback, Set] {
    for (;;) {
      int Signal = 0;
      if (sigwait(&Set, &Signal) == 0) Callback();
    }
  }).detach();
}

}  // namespace pondix::platform
