#include "platform/system.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace pondix::platform {

void ReleaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

// The Windows heap hands blocks this large to the system on its own.
void ReturnLargeBlocks() {}

std::string CurrentDirectory() {
  std::wstring Buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Size = GetCurrentDirectoryW(DWORD(Buffer.size()), Buffer.data());
    if (Size == 0) return std::string();
    if (Size < Buffer.size()) {
      Buffer.resize(Size);
      return win32::ToUtf8Lossy(Buffer);
    }
    Buffer.resize(Size);  // too small: Size counts the terminator
  }
}

std::string ExecutableDirectory() {
  const std::wstring Path = win32::ModuleFileName();
  const size_t Slash = Path.find_last_of(L"\\/");
  if (Slash == std::wstring::npos) return std::string();
  return win32::ToUtf8Lossy(std::wstring_view(Path).substr(0, Slash + 1));
}

std::string GetEnv(const char* Name) {
  std::wstring WideName;
  if (!Name || !win32::ToWide(Name, WideName) || WideName.empty()) return std::string();
  std::wstring Value;
  DWORD Size = GetEnvironmentVariableW(WideName.c_str(), nullptr, 0);
  // The value may change between the two calls; ask again until it fits.
  while (Size > 0) {
    Value.resize(Size);
    const DWORD Got = GetEnvironmentVariableW(WideName.c_str(), Value.data(), Size);
    if (Got < Size) {
      Value.resize(Got);
      return win32::ToUtf8Lossy(Value);
    }
    Size = Got;
  }
  return std::string();
}

// Windows always sets COMPUTERNAME.
std::string FallbackComputerName() { return std::string(); }

const char* ExecutableName() { return "pondix.exe"; }

const char* SystemName() { return "Windows"; }

}  // namespace pondix::platform
