#include "platform/files.h"

#include <windows.h>
// winbase.h maps ReplaceFile to ReplaceFileW; ours is a different function.
#undef ReplaceFile

#include <vector>

#include "platform/error.h"
#include "platform/win32/utf.h"

namespace pondix::platform {

extern const char PathSeparator = '\\';

namespace {

using win32::LongPath;
using win32::ToWide;
using win32::WidePath;

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t UnixEpochAsFileTime = 116444736000000000;

bool IsAsciiLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

// Closes a file handle when it goes out of scope.
class THandle {
 public:
  explicit THandle(HANDLE Handle = INVALID_HANDLE_VALUE) : Handle(Handle) {}
  ~THandle() { Close(); }
  THandle(THandle&& Other) noexcept : Handle(Other.Release()) {}
  THandle& operator=(THandle&&) = delete;
  bool Valid() const { return Handle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return Handle; }
  HANDLE Release() {
    HANDLE Kept = Handle;
    Handle = INVALID_HANDLE_VALUE;
    return Kept;
  }
  bool Close() {
    if (!Valid()) return true;
    return CloseHandle(Release()) != 0;
  }

 private:
  HANDLE Handle;
};

// Attributes and times of what Path names; a link is followed to its target.
bool TargetInfo(const std::wstring& Path, WIN32_FILE_ATTRIBUTE_DATA& Info) {
  if (Path.empty() || !GetFileAttributesExW(Path.c_str(), GetFileExInfoStandard, &Info)) {
    return false;
  }
  if (!(Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // The attributes above are the link's own; opening it reaches the target.
  THandle Target(CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION ByHandle;
  if (!Target.Valid() || !GetFileInformationByHandle(Target.Get(), &ByHandle)) return false;
  Info.dwFileAttributes = ByHandle.dwFileAttributes;
  Info.ftLastWriteTime = ByHandle.ftLastWriteTime;
  return true;
}

// True when Attributes are those of a plain directory (or plain file).
bool PlainItem(DWORD Attributes, bool Directory) {
  return Attributes != INVALID_FILE_ATTRIBUTES && !(Attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == Directory;
}

// Opens one step of a walk below a root without following it if it is a
// link, and keeps it only if it is what the walk expects. A held directory
// is not shared for deletion, so it cannot be renamed or swapped for a link
// while the walk goes on below it.
THandle OpenStep(const std::wstring& Path, bool Directory) {
  const std::wstring Long = LongPath(Path);
  // Checked by name and again on the handle: some file systems (wine's view
  // of a Unix link) show the link only by name, and the handle check
  // catches a swap between the two.
  if (!PlainItem(GetFileAttributesW(Long.c_str()), Directory)) return THandle();
  const DWORD Access = Directory ? FILE_READ_ATTRIBUTES : GENERIC_READ;
  const DWORD Flags = FILE_FLAG_OPEN_REPARSE_POINT |
                      (Directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_SEQUENTIAL_SCAN);
  THandle Step(CreateFileW(Long.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, Flags, nullptr));
  BY_HANDLE_FILE_INFORMATION Info;
  if (!Step.Valid() || GetFileType(Step.Get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(Step.Get(), &Info) ||
      !PlainItem(Info.dwFileAttributes, Directory)) {
    return THandle();
  }
  return Step;
}

// A component that could not name an item of its own directory: empty, a
// step up or sideways, a hidden separator, or a stream ("name:stream").
bool BadComponent(std::wstring_view Component) {
  return Component.empty() || Component == L"." || Component == L".." ||
         Component.find_first_of(L"\\:") != std::wstring_view::npos;
}

void CreateDirectoriesWide(const std::wstring& Path) {
  if (Path.empty()) return;
  if (CreateDirectoryW(Path.c_str(), nullptr) || GetLastError() != ERROR_PATH_NOT_FOUND) return;
  const size_t Cut = Path.find_last_of(L"\\/");
  if (Cut == std::wstring::npos || Cut == 0) return;
  CreateDirectoriesWide(Path.substr(0, Cut));
  CreateDirectoryW(Path.c_str(), nullptr);
}

}  // namespace

std::string MakeAbsolutePath(const std::string& Path) {
  std::wstring Wide;
  if (!ToWide(Path, Wide)) return Path;
  const bool DriveForm = Path.size() >= 2 && IsAsciiLetter(Path[0]) && Path[1] == ':' &&
                         Wide.size() < MAX_PATH && Path.find("..") == std::string::npos;
  if (DriveForm) return Path;
  std::string Absolute;
  const std::wstring Full = win32::FullPathName(Wide);
  if (Full.empty() || !win32::ToUtf8(Full, Absolute)) return Path;
  return Absolute;
}

bool DirectoryExists(const std::string& Path) {
  if (Path.empty()) return false;
  if (Path == ".") return true;
  std::string Trimmed = Path;
  // Keep the separator of a root ("\", "C:\"): without it the path means something else.
  const bool Root = Trimmed.size() == 1 || (Trimmed.size() == 3 && Trimmed[1] == ':');
  if (!Root && (Trimmed.back() == '\\' || Trimmed.back() == '/')) Trimmed.pop_back();
  WIN32_FILE_ATTRIBUTE_DATA Info;
  return TargetInfo(WidePath(Trimmed), Info) &&
         (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DirectoryListable(const std::string& Path) {
  std::wstring Pattern;
  if (Path.empty() || !ToWide(Path, Pattern)) return false;
  if (Pattern.back() != L'\\' && Pattern.back() != L'/') Pattern += L'\\';
  Pattern += L'*';
  WIN32_FIND_DATAW Data;
  HANDLE Find = FindFirstFileExW(LongPath(Pattern).c_str(), FindExInfoBasic, &Data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (Find == INVALID_HANDLE_VALUE) return false;
  FindClose(Find);
  return true;
}

bool FileExists(const std::string& Path) {
  WIN32_FILE_ATTRIBUTE_DATA Info;
  return TargetInfo(WidePath(Path), Info) && !(Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t FileModifiedUnix(const std::string& Path) {
  WIN32_FILE_ATTRIBUTE_DATA Info;
  if (!TargetInfo(WidePath(Path), Info) || (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return 0;
  }
  const int64_t Ticks = int64_t((uint64_t(Info.ftLastWriteTime.dwHighDateTime) << 32) |
                                Info.ftLastWriteTime.dwLowDateTime);
  return (Ticks - UnixEpochAsFileTime) / 10000000;
}

bool SetFileModifiedUnix(const std::string& Path, int64_t UnixSeconds) {
  // Range that fits a FILETIME (1601 to year 30828).
  if (UnixSeconds < -UnixEpochAsFileTime / 10000000 || UnixSeconds > 910692730085) return false;
  const uint64_t Ticks = uint64_t(UnixSeconds * 10000000 + UnixEpochAsFileTime);
  const FILETIME Time{DWORD(Ticks), DWORD(Ticks >> 32)};
  // Attribute access only: it does not conflict with readers of the content.
  THandle File(CreateFileW(WidePath(Path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  return File.Valid() && SetFileTime(File.Get(), nullptr, nullptr, &Time);
}

bool RemoveFile(const std::string& Path) { return DeleteFileW(WidePath(Path).c_str()) != 0; }

bool ReplaceFile(const std::string& From, const std::string& To) {
  const std::wstring WideFrom = WidePath(From);
  const std::wstring WideTo = WidePath(To);
  if (WideFrom.empty() || WideTo.empty()) return false;
  return MoveFileExW(WideFrom.c_str(), WideTo.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void CreateDirectories(const std::string& Path) { CreateDirectoriesWide(WidePath(Path)); }

// TFileReader

struct TFileReader::TImpl {
  explicit TImpl(THandle File) : File(std::move(File)) {}
  THandle File;
};

std::unique_ptr<TFileReader> TFileReader::Open(const std::string& Path) {
  THandle File(CreateFileW(WidePath(Path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  // Only a file on disk: not a device such as "CON" or a named pipe.
  BY_HANDLE_FILE_INFORMATION Info;
  if (!File.Valid() || GetFileType(File.Get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(File.Get(), &Info) ||
      (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return nullptr;
  }
  std::unique_ptr<TFileReader> Reader(new TFileReader);
  Reader->Impl = std::make_unique<TImpl>(std::move(File));
  return Reader;
}

std::unique_ptr<TFileReader> TFileReader::OpenBelow(const std::string& Root,
                                                    std::string_view RelName) {
  std::wstring Path, Rel;
  if (Root.empty() || RelName.empty() || !ToWide(Root, Path) || !ToWide(RelName, Rel)) {
    return nullptr;
  }
  if (Path.back() != L'\\' && Path.back() != L'/') Path += L'\\';
  // Every directory on the way stays open (and so in place) until the file is open.
  std::vector<THandle> Held;
  size_t Start = 0;
  for (;;) {
    const size_t Slash = Rel.find(L'/', Start);
    const std::wstring_view Component =
        std::wstring_view(Rel).substr(Start, Slash == std::wstring::npos ? Slash : Slash - Start);
    if (BadComponent(Component)) return nullptr;
    Path += Component;
    const bool Last = Slash == std::wstring::npos;
    THandle Step = OpenStep(Path, !Last);
    if (!Step.Valid()) return nullptr;
    if (Last) {
      std::unique_ptr<TFileReader> Reader(new TFileReader);
      Reader->Impl = std::make_unique<TImpl>(std::move(Step));
      return Reader;
    }
    Held.push_back(std::move(Step));
    Path += L'\\';
    Start = Slash + 1;
  }
}

TFileReader::~TFileReader() = default;

int64_t TFileReader::Size() const {
  LARGE_INTEGER Size;
  if (!GetFileSizeEx(Impl->File.Get(), &Size)) return -1;
  return Size.QuadPart;
}

int64_t TFileReader::Read(void* Buffer, size_t Size) {
  const DWORD Chunk = Size > (1u << 30) ? DWORD(1u << 30) : DWORD(Size);
  DWORD Got = 0;
  if (!ReadFile(Impl->File.Get(), Buffer, Chunk, &Got, nullptr)) return -1;
  return Got;
}

// TFileWriter

struct TFileWriter::TImpl {
  TImpl(THandle File, std::string Path) : File(std::move(File)), Path(std::move(Path)) {}
  THandle File;
  std::string Path;
};

std::unique_ptr<TFileWriter> TFileWriter::CreateNew(const std::string& Path) {
  THandle File(CreateFileW(WidePath(Path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!File.Valid()) throw TError("Cannot create file: " + Path);
  std::unique_ptr<TFileWriter> Writer(new TFileWriter);
  Writer->Impl = std::make_unique<TImpl>(std::move(File), Path);
  return Writer;
}

TFileWriter::~TFileWriter() = default;

void TFileWriter::Write(const void* Data, size_t Size) {
  if (!Impl->File.Valid()) throw TError("Cannot write file: " + Impl->Path);
  const char* Bytes = static_cast<const char*>(Data);
  while (Size > 0) {
    const DWORD Chunk = Size > (1u << 30) ? DWORD(1u << 30) : DWORD(Size);
    DWORD Written = 0;
    if (!WriteFile(Impl->File.Get(), Bytes, Chunk, &Written, nullptr) || Written == 0) {
      throw TError("Cannot write file: " + Impl->Path);
    }
    Bytes += Written;
    Size -= Written;
  }
}

void TFileWriter::Close() {
  // Closing can report a write that failed late.
  if (!Impl->File.Close()) throw TError("Cannot write file: " + Impl->Path);
}

}  // namespace pondix::platform
