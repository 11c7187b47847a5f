#include "platform/control.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace pondix::platform {

namespace {

std::atomic<TControlCallback> Callback{nullptr};

// Runs on a thread the system creates for each event.
BOOL WINAPI OnControlEvent(DWORD Event) {
  switch (Event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (TControlCallback Call = Callback.load()) Call();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallControlHandler(TControlCallback Call) {
  Callback.store(Call);
  // Registered once: a second registration would run the callback twice.
  static std::once_flag Registered;
  std::call_once(Registered, [] { SetConsoleCtrlHandler(OnControlEvent, TRUE); });
}

}  // namespace pondix::platform
