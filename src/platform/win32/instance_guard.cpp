#include "platform/instance_guard.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace pondix::platform {

struct TInstanceGuard::TImpl {
  HANDLE Mutex = nullptr;
  ~TImpl() {
    if (Mutex) CloseHandle(Mutex);
  }
};

std::unique_ptr<TInstanceGuard> TInstanceGuard::Acquire(const std::string& Name, TResult& Result) {
  Result = igUnavailable;
  std::wstring WideName;
  if (!win32::ToWide(Name, WideName)) return nullptr;
  // Not owned: only its existence matters, and the system closes it with the process.
  HANDLE Mutex = CreateMutexW(nullptr, FALSE, WideName.c_str());
  if (!Mutex) return nullptr;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(Mutex);
    Result = igAlreadyHeld;
    return nullptr;
  }
  std::unique_ptr<TInstanceGuard> Guard(new TInstanceGuard);
  Guard->Impl = std::make_unique<TImpl>();
  Guard->Impl->Mutex = Mutex;
  Result = igAcquired;
  return Guard;
}

TInstanceGuard::~TInstanceGuard() = default;

}  // namespace pondix::platform
