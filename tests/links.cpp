#include "links.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace pondix::testing {

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& Utf8) {
  return fs::path(std::u8string(Utf8.begin(), Utf8.end()));
}

#ifdef _WIN32
bool IsReparsePoint(const std::wstring& Path) {
  const DWORD Attributes = GetFileAttributesW(Path.c_str());
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Under wine: the Unix path of a Windows one, or "" elsewhere.
std::string UnixPath(const std::wstring& Path) {
  using TGetUnixName = char*(CDECL*)(const wchar_t*);
  const auto GetUnixName = reinterpret_cast<TGetUnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!GetUnixName) return "";
  char* Name = GetUnixName(Path.c_str());
  if (!Name) return "";
  std::string Result = Name;
  HeapFree(GetProcessHeap(), 0, Name);
  return Result;
}

// Wine starts a Unix program named by its Windows path: Command runs as a
// Unix process. The handle of one may be signalled before it has run, so
// the caller looks for what it made.
bool RunUnix(std::wstring Command) {
  STARTUPINFOW Startup{};
  Startup.cb = sizeof(Startup);
  PROCESS_INFORMATION Process{};
  if (!CreateProcessW(nullptr, Command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &Startup, &Process)) {
    return false;
  }
  WaitForSingleObject(Process.hProcess, 10000);
  CloseHandle(Process.hThread);
  CloseHandle(Process.hProcess);
  return true;
}

template <typename TDone>
bool WaitFor(TDone Done) {
  for (int Tries = 0; Tries < 250 && !Done(); ++Tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Done();
}

std::wstring Wide(const std::string& Utf8) { return PathOf(Utf8).wstring(); }

bool MakeUnixLink(const std::wstring& Target, const std::wstring& Link) {
  const std::string From = UnixPath(Target), To = UnixPath(Link);
  if (From.empty() || To.empty()) return false;
  return RunUnix(L"Z:\\bin\\ln -s \"" + Wide(From) + L"\" \"" + Wide(To) + L"\"") &&
         WaitFor([&] { return IsReparsePoint(Link); });
}
#endif

}  // namespace

bool MakeLink(const std::string& Target, const std::string& Link, bool Directory) {
#ifdef _WIN32
  // The C++ library of MinGW makes no links; the system call may.
  const DWORD Flags =
      (Directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const std::wstring From = PathOf(Target).wstring(), To = PathOf(Link).wstring();
  // Wine answers success and makes nothing: only a link that is there counts.
  if (CreateSymbolicLinkW(To.c_str(), From.c_str(), Flags) && IsReparsePoint(To)) return true;
  // Wine shows a Unix link to a file as the file itself: none is made.
  if (!Directory || GetFileAttributesW(To.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  return MakeUnixLink(From, To);
#else
  std::error_code Error;
  if (Directory) {
    fs::create_directory_symlink(PathOf(Target), PathOf(Link), Error);
  } else {
    fs::create_symlink(PathOf(Target), PathOf(Link), Error);
  }
  return !Error;
#endif
}

bool MakeJunction(const std::string& Target, const std::string& Link) {
#ifdef _WIN32
  const std::wstring To = PathOf(Link).wstring();
  const std::wstring Full = fs::absolute(PathOf(Target)).wstring();
  if (!CreateDirectoryW(To.c_str(), nullptr)) return false;
  HANDLE Dir = CreateFileW(To.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool Made = false;
  if (Dir != INVALID_HANDLE_VALUE) {
    // REPARSE_DATA_BUFFER's mount point form: the target as the system reads
    // it ("\??\C:\..."), then as it is shown, each ending in a 0.
    const std::wstring Substitute = L"\\??\\" + Full;
    const size_t SubstituteBytes = Substitute.size() * 2, PrintBytes = Full.size() * 2;
    const size_t PathBytes = SubstituteBytes + 2 + PrintBytes + 2;
    std::string Buffer(8 + 8 + PathBytes, '\0');
    auto Put16 = [&](size_t At, size_t Value) {
      const uint16_t Field = uint16_t(Value);
      std::memcpy(&Buffer[At], &Field, 2);
    };
    const DWORD Tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&Buffer[0], &Tag, 4);
    Put16(4, 8 + PathBytes);          // ReparseDataLength
    Put16(8, 0);                      // SubstituteNameOffset
    Put16(10, SubstituteBytes);       // SubstituteNameLength
    Put16(12, SubstituteBytes + 2);   // PrintNameOffset
    Put16(14, PrintBytes);            // PrintNameLength
    std::memcpy(&Buffer[16], Substitute.data(), SubstituteBytes);
    std::memcpy(&Buffer[16 + SubstituteBytes + 2], Full.data(), PrintBytes);
    DWORD Returned = 0;
    Made = DeviceIoControl(Dir, FSCTL_SET_REPARSE_POINT, Buffer.data(), DWORD(Buffer.size()),
                           nullptr, 0, &Returned, nullptr) &&
           IsReparsePoint(To);
    CloseHandle(Dir);
  }
  if (!Made) RemoveDirectoryW(To.c_str());
  return Made;
#else
  return MakeLink(Target, Link, true);
#endif
}

TWineDrive::TWineDrive(const std::string& Dir) {
#ifdef _WIN32
  // Drive letters are links in the prefix's dosdevices folder, beside c:.
  std::string CDrive = UnixPath(L"C:\\");
  while (!CDrive.empty() && CDrive.back() == '/') CDrive.pop_back();
  const size_t Slash = CDrive.rfind('/');
  const std::string Target = UnixPath(Wide(Dir));
  if (Slash == std::string::npos || CDrive.substr(Slash) != "/c:" || Target.empty()) return;
  const DWORD Taken = GetLogicalDrives();
  char Letter = 'y';
  while (Letter > 'd' && (Taken & (1u << (Letter - 'a')))) --Letter;
  if (Letter == 'd') return;
  DeviceLink = CDrive.substr(0, Slash + 1) + Letter + ":";
  const std::wstring RootPath = std::wstring(1, wchar_t(Letter - 'a' + 'A')) + L":\\";
  if (RunUnix(L"Z:\\bin\\ln -s \"" + Wide(Target) + L"\" \"" + Wide(DeviceLink) + L"\"") &&
      WaitFor([&] { return GetFileAttributesW(RootPath.c_str()) != INVALID_FILE_ATTRIBUTES; })) {
    Root = std::string(1, char(Letter - 'a' + 'A')) + ":\\";
  }
#else
  (void)Dir;
#endif
}

TWineDrive::~TWineDrive() {
#ifdef _WIN32
  if (!DeviceLink.empty()) RunUnix(L"Z:\\bin\\rm -f \"" + Wide(DeviceLink) + L"\"");
#endif
}

}  // namespace pondix::testing
