#include "platform/instance_guard.h"

#include <windows.h>

#include <cwchar>

#include "platform/win32/utf.h"

namespace pondix::platform {

// A named shared memory block in the session's namespace, named after the
// folder's volume and file index, that holds the holder's process id. The
// system removes it when its last handle closes, that is when the process ends.
struct TInstanceGuard::TImpl {
  HANDLE Mapping = nullptr;
  ~TImpl() {
    if (Mapping) CloseHandle(Mapping);
  }
};

std::unique_ptr<TInstanceGuard> TInstanceGuard::Acquire(const std::string& Folder,
                                                        TResult& Result, int64_t& Holder) {
  Result = igUnavailable;
  Holder = 0;
  const std::wstring Path = win32::WidePath(Folder);
  if (Path.empty()) return nullptr;
  HANDLE Directory = CreateFileW(Path.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Directory == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION Info;
  const BOOL Known = GetFileInformationByHandle(Directory, &Info);
  CloseHandle(Directory);
  if (!Known) return nullptr;
  wchar_t Name[64];
  std::swprintf(Name, sizeof(Name) / sizeof(Name[0]), L"Local\\Pondix_%08lX_%08lX%08lX",
                static_cast<unsigned long>(Info.dwVolumeSerialNumber),
                static_cast<unsigned long>(Info.nFileIndexHigh),
                static_cast<unsigned long>(Info.nFileIndexLow));
  HANDLE Mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), Name);
  if (!Mapping) return nullptr;
  const bool Existed = GetLastError() == ERROR_ALREADY_EXISTS;
  void* View = MapViewOfFile(Mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(DWORD));
  if (Existed) {
    if (View) Holder = *static_cast<volatile DWORD*>(View);
    if (View) UnmapViewOfFile(View);
    CloseHandle(Mapping);
    Result = igAlreadyHeld;
    return nullptr;
  }
  if (View) {
    *static_cast<volatile DWORD*>(View) = GetCurrentProcessId();
    UnmapViewOfFile(View);
  }
  std::unique_ptr<TInstanceGuard> Guard(new TInstanceGuard);
  Guard->Impl = std::make_unique<TImpl>();
  Guard->Impl->Mapping = Mapping;
  Result = igAcquired;
  return Guard;
}

TInstanceGuard::~TInstanceGuard() = default;

}  // namespace pondix::platform
