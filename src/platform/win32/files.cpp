#include "platform/files.h"

#include <windows.h>
// winbase.h maps ReplaceFile to ReplaceFileW; ours is a different function.
#undef ReplaceFile

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/temp_name.h"
#include "platform/win32/file_time.h"
#include "platform/win32/listing.h"
#include "platform/win32/utf.h"

namespace pondix::platform {

extern const char PathSeparator = '\\';
extern const bool FilesHaveExecuteBit = false;

namespace {

using win32::FileTimeToUnix;
using win32::LongPath;
using win32::ToWide;
using win32::UnixToFileTime;
using win32::WidePath;

constexpr int ReplaceAttempts = 20;
constexpr DWORD ReplaceRetryMs = 25;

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

// True when Attributes and Tag are those of a directory (or file) that is
// no link; other reparse points (cloud placeholders, deduplicated files)
// hold their own content and count.
bool WalkableItem(DWORD Attributes, DWORD Tag, bool Directory) {
  return Attributes != INVALID_FILE_ATTRIBUTES && !win32::IsLinkItem(Attributes, Tag) &&
         ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == Directory;
}

// Attributes and reparse tag of what Long names, not following it.
bool ItemByName(const std::wstring& Long, DWORD& Attributes, DWORD& Tag) {
  // A listing of the one name: it alone gives the tag without opening.
  if (Long.find_first_of(L"*?") != std::wstring::npos) return false;
  WIN32_FIND_DATAW Data;
  HANDLE Find =
      FindFirstFileExW(Long.c_str(), FindExInfoBasic, &Data, FindExSearchNameMatch, nullptr, 0);
  if (Find == INVALID_HANDLE_VALUE) return false;
  FindClose(Find);
  Attributes = Data.dwFileAttributes;
  Tag = Data.dwReserved0;
  return true;
}

bool SameFile(HANDLE A, HANDLE B) {
  BY_HANDLE_FILE_INFORMATION InfoA, InfoB;
  return GetFileInformationByHandle(A, &InfoA) && GetFileInformationByHandle(B, &InfoB) &&
         InfoA.dwVolumeSerialNumber == InfoB.dwVolumeSerialNumber &&
         InfoA.nFileIndexHigh == InfoB.nFileIndexHigh && InfoA.nFileIndexLow == InfoB.nFileIndexLow;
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
  DWORD Attributes = 0, Tag = 0;
  if (!ItemByName(Long, Attributes, Tag) || !WalkableItem(Attributes, Tag, Directory)) {
    return THandle();
  }
  const DWORD Access = Directory ? FILE_READ_ATTRIBUTES : GENERIC_READ;
  const DWORD Share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD Flags = FILE_FLAG_OPEN_REPARSE_POINT |
                      (Directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_SEQUENTIAL_SCAN);
  THandle Step(CreateFileW(Long.c_str(), Access, Share, nullptr, OPEN_EXISTING, Flags, nullptr));
  FILE_ATTRIBUTE_TAG_INFO Info;
  if (!Step.Valid() || GetFileType(Step.Get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(Step.Get(), FileAttributeTagInfo, &Info, sizeof(Info)) ||
      !WalkableItem(Info.FileAttributes, Info.ReparseTag, Directory)) {
    return THandle();
  }
  if (Directory || !(Info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Step;
  // Opened as a reparse point, a placeholder reads as its stub: the content
  // comes through its filter, from the same file opened again.
  THandle Content(ReOpenFile(Step.Get(), GENERIC_READ, Share, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!Content.Valid() || !SameFile(Step.Get(), Content.Get())) return THandle();
  return Content;
}

// A component that could not name an item of its own directory: empty, a
// step up or sideways, a hidden separator, a stream ("name:stream"), or a
// name that ends in a dot or blank, which the system strips ("a.txt." is
// a.txt, ".pondix-trash." the trash).
bool BadComponent(std::wstring_view Component) {
  return Component.empty() || Component == L"." || Component == L".." ||
         Component.find_first_of(L"\\:") != std::wstring_view::npos ||
         Component.back() == L'.' || Component.back() == L' ';
}

// True when Component, in the directory Dir (ending in '\\'), names an item
// whose own name is another: an 8.3 short name (REPORT~1.TXT) that the
// system takes for "report for 2024.txt". Letter case aside, as the system
// compares. Only such names hold a '~'; a name not there is its own.
bool IsAliasIn(const std::wstring& Dir, const std::wstring& Component) {
  if (Component.find(L'~') == std::wstring::npos) return false;
  WIN32_FIND_DATAW Data;
  HANDLE Find = FindFirstFileExW(LongPath(Dir + Component).c_str(), FindExInfoStandard, &Data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (Find == INVALID_HANDLE_VALUE) return false;
  FindClose(Find);
  return CompareStringOrdinal(Data.cFileName, -1, Component.c_str(), int(Component.size()),
                              TRUE) != CSTR_EQUAL;
}

std::string JoinBelow(const std::string& Root, std::string_view Rel) {
  std::string Path = Root;
  if (!Rel.empty()) {
    if (Path.empty() || (Path.back() != '\\' && Path.back() != '/')) Path += '\\';
    for (char C : Rel) Path += C == '/' ? '\\' : C;
  }
  return Path;
}

// The system's text for Error, without its closing full stop.
std::string SystemMessage(DWORD Error) {
  wchar_t* Text = nullptr;
  const DWORD Length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Error, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
  std::wstring Wide(Text ? Text : L"", Length);
  if (Text) LocalFree(Text);
  while (!Wide.empty() && (Wide.back() == L'\r' || Wide.back() == L'\n' || Wide.back() == L' ' ||
                           Wide.back() == L'.')) {
    Wide.pop_back();
  }
  return Wide.empty() ? "error " + std::to_string(Error) : win32::ToUtf8Lossy(Wide);
}

// Callers pass GetLastError() directly: no other argument allocates, so
// nothing can change it first.
[[noreturn]] void ThrowFileError(const char* What, const std::string& Root, std::string_view Rel,
                                 DWORD Error) {
  const std::string Message =
      std::string(What) + ": " + JoinBelow(Root, Rel) + ": " + SystemMessage(Error);
  if (Error == ERROR_DISK_FULL || Error == ERROR_HANDLE_DISK_FULL || Error == ERROR_WRITE_PROTECT ||
      Error == ERROR_NOT_ENOUGH_QUOTA) {
    throw TVolumeError(Message, Error == ERROR_DISK_FULL || Error == ERROR_HANDLE_DISK_FULL);
  }
  if (Error == ERROR_NOT_SAME_DEVICE) throw TOtherDeviceError(Message);
  throw TError(Message);
}

bool NotFound(DWORD Error) {
  return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
}

// "a/b/c" gives "a/b" and "c"; "c" gives "" and "c".
void SplitParent(std::string_view Rel, std::string_view& Parent, std::string_view& Leaf) {
  const size_t Slash = Rel.rfind('/');
  Parent = Slash == std::string_view::npos ? std::string_view() : Rel.substr(0, Slash);
  Leaf = Slash == std::string_view::npos ? Rel : Rel.substr(Slash + 1);
}

// The way from Root down to a directory beneath it. Every directory on it
// stays open, and so in place, until the walk is destroyed; the caller
// works by full path inside Dir meanwhile.
struct TWalk {
  enum TOutcome { woReached, woBadName, woMissing, woLink, woNotDirectory, woFailed };
  TOutcome Outcome = woReached;
  DWORD Error = 0;        // woFailed: the system's code
  std::string FailedRel;  // the step that failed, relative to Root
  std::vector<THandle> Held;
  std::wstring Dir;  // the directory reached, ending in '\'

  bool Reached() const { return Outcome == woReached; }

  // Throws the error that explains a walk that did not reach its end.
  [[noreturn]] void Throw(const std::string& Root) const {
    const std::string Path = JoinBelow(Root, FailedRel);
    switch (Outcome) {
      case woBadName:
        throw TError("Not a valid name: " + Path);
      case woLink:
        throw TError("Link in the way: " + Path);
      case woNotDirectory:
        throw TError("Not a directory on the way: " + Path);
      case woMissing:
        ThrowFileError("Cannot open directory", Root, FailedRel, ERROR_PATH_NOT_FOUND);
      default:
        ThrowFileError("Cannot open directory", Root, FailedRel, Error);
    }
  }
};

// Walks from Root to RelDir ("" for Root itself), refusing reparse points.
// With Created set, missing directories are made on the way and each one
// made is appended to it.
TWalk WalkBelow(const std::string& Root, std::string_view RelDir,
                std::vector<std::string>* Created = nullptr) {
  TWalk Walk;
  if (Root.empty() || !ToWide(Root, Walk.Dir)) {
    Walk.Outcome = TWalk::woBadName;
    return Walk;
  }
  if (Walk.Dir.back() != L'\\' && Walk.Dir.back() != L'/') Walk.Dir += L'\\';
  // Every component is checked before anything is made.
  std::vector<std::pair<std::wstring, size_t>> Steps;  // component, end in RelDir
  for (size_t Start = 0; !RelDir.empty();) {
    const size_t Slash = RelDir.find('/', Start);
    const bool Last = Slash == std::string_view::npos;
    std::wstring Component;
    if (!ToWide(RelDir.substr(Start, Last ? Slash : Slash - Start), Component) ||
        BadComponent(Component)) {
      Walk.Outcome = TWalk::woBadName;
      Walk.FailedRel = std::string(RelDir);
      return Walk;
    }
    Steps.emplace_back(std::move(Component), Last ? RelDir.size() : Slash);
    if (Last) break;
    Start = Slash + 1;
  }
  for (const auto& [Component, End] : Steps) {
    Walk.FailedRel = std::string(RelDir.substr(0, End));
    if (IsAliasIn(Walk.Dir, Component)) {
      Walk.Outcome = TWalk::woBadName;
      return Walk;
    }
    const std::wstring Path = Walk.Dir + Component;
    const std::wstring Long = LongPath(Path);
    if (Created && GetFileAttributesW(Long.c_str()) == INVALID_FILE_ATTRIBUTES &&
        NotFound(GetLastError())) {
      if (CreateDirectoryW(Long.c_str(), nullptr)) {
        Created->push_back(Walk.FailedRel);
      } else if (const DWORD Error = GetLastError(); Error != ERROR_ALREADY_EXISTS) {
        Walk.Outcome = TWalk::woFailed;
        Walk.Error = Error;
        return Walk;
      }
    }
    THandle Step = OpenStep(Path, true);
    if (!Step.Valid()) {
      const DWORD Attributes = GetFileAttributesW(Long.c_str());
      const DWORD Error = GetLastError();
      if (Attributes == INVALID_FILE_ATTRIBUTES) {
        Walk.Outcome = NotFound(Error) ? TWalk::woMissing : TWalk::woFailed;
        Walk.Error = Error;
      } else if (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        Walk.Outcome = TWalk::woLink;
      } else if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Walk.Outcome = TWalk::woNotDirectory;
      } else {
        Walk.Outcome = TWalk::woFailed;
        Walk.Error = ERROR_ACCESS_DENIED;
      }
      return Walk;
    }
    Walk.Held.push_back(std::move(Step));
    Walk.Dir = Path + L'\\';
  }
  Walk.FailedRel.clear();
  return Walk;
}

// The walk to RelName's directory and RelName's last component, checked.
struct TParentBelow {
  TWalk Walk;
  std::wstring Leaf;
  std::wstring Path() const { return LongPath(Walk.Dir + Leaf); }
};

TParentBelow ParentBelow(const std::string& Root, std::string_view RelName) {
  TParentBelow Parent;
  std::string_view ParentRel, Leaf;
  SplitParent(RelName, ParentRel, Leaf);
  if (!ToWide(Leaf, Parent.Leaf) || BadComponent(Parent.Leaf)) {
    Parent.Walk.Outcome = TWalk::woBadName;
    Parent.Walk.FailedRel = std::string(RelName);
    return Parent;
  }
  Parent.Walk = WalkBelow(Root, ParentRel);
  if (Parent.Walk.Reached() && IsAliasIn(Parent.Walk.Dir, Parent.Leaf)) {
    Parent.Walk.Outcome = TWalk::woBadName;
    Parent.Walk.FailedRel = std::string(RelName);
  }
  return Parent;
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

namespace {

// Which object a path names: the volume and the file index (NTFS puts a
// sequence number in the index, so a reused record gets another one).
bool ObjectIdentity(HANDLE Handle, uint64_t& Volume, uint64_t& Object, DWORD& Links) {
  BY_HANDLE_FILE_INFORMATION Info;
  if (!GetFileInformationByHandle(Handle, &Info) ||
      !(Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  Volume = Info.dwVolumeSerialNumber;
  Object = (uint64_t(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
  Links = Info.nNumberOfLinks;
  return true;
}

HANDLE OpenDirectoryHandle(const std::string& Path) {
  return CreateFileW(WidePath(Path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

struct TDirectoryHold::TImpl {
  HANDLE Handle = INVALID_HANDLE_VALUE;
};

std::unique_ptr<TDirectoryHold> TDirectoryHold::Open(const std::string& Path) {
  HANDLE Handle = OpenDirectoryHandle(Path);
  if (Handle == INVALID_HANDLE_VALUE) return nullptr;
  std::unique_ptr<TDirectoryHold> Hold(new TDirectoryHold());
  Hold->Impl = std::make_unique<TImpl>();
  Hold->Impl->Handle = Handle;
  return Hold;
}

TDirectoryHold::~TDirectoryHold() {
  if (Impl && Impl->Handle != INVALID_HANDLE_VALUE) CloseHandle(Impl->Handle);
}

bool TDirectoryHold::StillAt(const std::string& Path) const {
  uint64_t HeldVolume = 0, HeldObject = 0, NowVolume = 0, NowObject = 0;
  DWORD HeldLinks = 0, NowLinks = 0;
  if (!ObjectIdentity(Impl->Handle, HeldVolume, HeldObject, HeldLinks)) return false;
  THandle Now(OpenDirectoryHandle(Path));
  return Now.Valid() && ObjectIdentity(Now.Get(), NowVolume, NowObject, NowLinks) &&
         NowVolume == HeldVolume && NowObject == HeldObject;
}

bool DirectoryListable(const std::string& Path) {
  std::wstring Pattern;
  if (Path.empty() || !ToWide(Path, Pattern)) return false;
  if (Pattern.back() != L'\\' && Pattern.back() != L'/') Pattern += L'\\';
  Pattern += L'*';
  Pattern = LongPath(Pattern);
  WIN32_FIND_DATAW Data;
  HANDLE Find =
      FindFirstFileExW(Pattern.c_str(), FindExInfoBasic, &Data, FindExSearchNameMatch, nullptr, 0);
  if (Find == INVALID_HANDLE_VALUE) return win32::EmptyListing(GetLastError(), Pattern);
  FindClose(Find);
  return true;
}

std::string FolderIdentity(const std::string& Path) {
  uint64_t Volume = 0, Object = 0;
  DWORD Links = 0;
  THandle Folder(OpenDirectoryHandle(Path));
  if (!Folder.Valid() || !ObjectIdentity(Folder.Get(), Volume, Object, Links)) return std::string();
  return std::to_string(Volume) + ":" + std::to_string(Object);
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
  return FileTimeToUnix(Info.ftLastWriteTime);
}

bool SetFileModifiedUnix(const std::string& Path, int64_t UnixSeconds, int32_t Nanoseconds) {
  FILETIME Time;
  if (!UnixToFileTime(UnixSeconds, Nanoseconds, Time)) return false;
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
  THandle File(CreateFileW(WidePath(Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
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
  // The directories on the way stay open (and so in place) until the file is open.
  const TParentBelow Parent = ParentBelow(Root, RelName);
  if (!Parent.Walk.Reached()) return nullptr;
  THandle File = OpenStep(Parent.Walk.Dir + Parent.Leaf, false);
  if (!File.Valid()) return nullptr;
  std::unique_ptr<TFileReader> Reader(new TFileReader);
  Reader->Impl = std::make_unique<TImpl>(std::move(File));
  return Reader;
}

TFileReader::~TFileReader() = default;

int64_t TFileReader::Size() const {
  LARGE_INTEGER Size;
  if (!GetFileSizeEx(Impl->File.Get(), &Size)) return -1;
  return Size.QuadPart;
}

int64_t TFileReader::ModifiedUnix() const {
  FILETIME Written;
  if (!GetFileTime(Impl->File.Get(), nullptr, nullptr, &Written)) return 0;
  return FileTimeToUnix(Written);
}

TFileReader::TVersion TFileReader::Version() const {
  BY_HANDLE_FILE_INFORMATION Info;
  FILE_BASIC_INFO Basic;
  if (!GetFileInformationByHandle(Impl->File.Get(), &Info)) return {};
  // Without a change time (some file systems) the other fields still tell.
  if (!GetFileInformationByHandleEx(Impl->File.Get(), FileBasicInfo, &Basic, sizeof(Basic)))
    Basic.ChangeTime.QuadPart = 0;
  const uint64_t Index = (uint64_t(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
  const int64_t Size = (int64_t(Info.nFileSizeHigh) << 32) | Info.nFileSizeLow;
  const int64_t Written =
      (int64_t(Info.ftLastWriteTime.dwHighDateTime) << 32) | Info.ftLastWriteTime.dwLowDateTime;
  // From 100 ns units since 1601 to nanoseconds since 1970, as on POSIX.
  constexpr int64_t EpochTicks = 116444736000000000;
  return {Index ^ (uint64_t(Info.dwVolumeSerialNumber) << 32), Size, (Written - EpochTicks) * 100,
          (int64_t(Basic.ChangeTime.QuadPart) - EpochTicks) * 100};
}

bool TFileReader::Seek(int64_t Offset) {
  LARGE_INTEGER Distance;
  Distance.QuadPart = Offset;
  return Offset >= 0 && SetFilePointerEx(Impl->File.Get(), Distance, nullptr, FILE_BEGIN);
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
  if (!File.Valid()) ThrowFileError("Cannot create file", Path, "", GetLastError());
  std::unique_ptr<TFileWriter> Writer(new TFileWriter);
  Writer->Impl = std::make_unique<TImpl>(std::move(File), Path);
  return Writer;
}

std::unique_ptr<TFileWriter> TFileWriter::CreateTempBelow(const std::string& Root,
                                                          std::string_view RelDir,
                                                          std::string& TempRelName) {
  const TWalk Walk = WalkBelow(Root, RelDir);
  if (!Walk.Reached()) Walk.Throw(Root);
  for (int Attempt = 1;; ++Attempt) {
    const std::string Name = NextTempFileName();
    std::string Rel = RelDir.empty() ? Name : std::string(RelDir) + "/" + Name;
    std::wstring WideName;
    ToWide(Name, WideName);
    THandle File(CreateFileW(LongPath(Walk.Dir + WideName).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
    if (File.Valid()) {
      std::unique_ptr<TFileWriter> Writer(new TFileWriter);
      Writer->Impl = std::make_unique<TImpl>(std::move(File), JoinBelow(Root, Rel));
      TempRelName = std::move(Rel);
      return Writer;
    }
    const DWORD Error = GetLastError();
    if ((Error != ERROR_FILE_EXISTS && Error != ERROR_ALREADY_EXISTS) || Attempt == 100) {
      ThrowFileError("Cannot create file", Root, Rel, Error);
    }
  }
}

std::unique_ptr<TFileWriter> TFileWriter::OpenEndBelow(const std::string& Root,
                                                       std::string_view RelName, int64_t& Length) {
  const TParentBelow Parent = ParentBelow(Root, RelName);
  if (!Parent.Walk.Reached()) Parent.Walk.Throw(Root);
  // A reparse point is opened as itself and refused below, never followed.
  THandle File(CreateFileW(Parent.Path().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!File.Valid()) ThrowFileError("Cannot open file", Root, RelName, GetLastError());
  BY_HANDLE_FILE_INFORMATION Info;
  if (!GetFileInformationByHandle(File.Get(), &Info)) {
    ThrowFileError("Cannot open file", Root, RelName, GetLastError());
  }
  if (GetFileType(File.Get()) != FILE_TYPE_DISK ||
      (Info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    ThrowFileError("Cannot open file", Root, RelName, ERROR_ACCESS_DENIED);
  }
  LARGE_INTEGER End{};
  if (!SetFilePointerEx(File.Get(), LARGE_INTEGER{}, &End, FILE_END)) {
    ThrowFileError("Cannot open file", Root, RelName, GetLastError());
  }
  Length = End.QuadPart;
  std::unique_ptr<TFileWriter> Writer(new TFileWriter);
  Writer->Impl = std::make_unique<TImpl>(std::move(File), JoinBelow(Root, RelName));
  return Writer;
}

TFileWriter::~TFileWriter() = default;

void TFileWriter::Write(const void* Data, size_t Size) {
  if (!Impl->File.Valid())
    ThrowFileError("Cannot write file", Impl->Path, "", ERROR_INVALID_HANDLE);
  const char* Bytes = static_cast<const char*>(Data);
  while (Size > 0) {
    const DWORD Chunk = Size > (1u << 30) ? DWORD(1u << 30) : DWORD(Size);
    DWORD Written = 0;
    if (!WriteFile(Impl->File.Get(), Bytes, Chunk, &Written, nullptr)) {
      ThrowFileError("Cannot write file", Impl->Path, "", GetLastError());
    }
    if (Written == 0) ThrowFileError("Cannot write file", Impl->Path, "", ERROR_DISK_FULL);
    Bytes += Written;
    Size -= Written;
  }
}

void TFileWriter::Seek(int64_t Offset) {
  LARGE_INTEGER Distance;
  Distance.QuadPart = Offset;
  if (Offset < 0 || !SetFilePointerEx(Impl->File.Get(), Distance, nullptr, FILE_BEGIN))
    ThrowFileError("Cannot write file", Impl->Path, "", Offset < 0 ? ERROR_INVALID_PARAMETER : GetLastError());
}

bool CopyBytes(TFileReader& From, TFileWriter& To, int64_t Length) {
  return CopyThroughBuffer(From, To, Length);
}

void TFileWriter::SetModified(int64_t UnixSeconds, int32_t Nanoseconds) {
  FILETIME Time;
  // Set on the handle, the time sticks: later writes through it no longer change it.
  if (UnixToFileTime(UnixSeconds, Nanoseconds, Time)) {
    SetFileTime(Impl->File.Get(), nullptr, nullptr, &Time);
  }
}

// Windows files have no execute bit: every file may be run.
void TFileWriter::SetExecutable(bool) {}

void TFileWriter::Close() {
  // Closing can report a write that failed late.
  if (!Impl->File.Close()) ThrowFileError("Cannot write file", Impl->Path, "", GetLastError());
}

TItemInfo StatBelow(const std::string& Root, std::string_view RelName) {
  TItemInfo Item;
  const TParentBelow Parent = ParentBelow(Root, RelName);
  WIN32_FILE_ATTRIBUTE_DATA Info;
  if (!Parent.Walk.Reached() ||
      !GetFileAttributesExW(Parent.Path().c_str(), GetFileExInfoStandard, &Info)) {
    return Item;
  }
  if (Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    Item.Kind = TItemInfo::ikOther;
  } else if (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    Item.Kind = TItemInfo::ikDirectory;
  } else {
    Item.Kind = TItemInfo::ikFile;
    Item.Size = int64_t((uint64_t(Info.nFileSizeHigh) << 32) | Info.nFileSizeLow);
    Item.ModifiedUnix = FileTimeToUnix(Info.ftLastWriteTime, &Item.ModifiedNs);
  }
  return Item;
}

void CreateDirectoriesBelow(const std::string& Root, std::string_view RelDir,
                            std::vector<std::string>* Created) {
  std::vector<std::string> Made;
  const TWalk Walk = WalkBelow(Root, RelDir, &Made);
  if (Created) Created->insert(Created->end(), Made.begin(), Made.end());
  if (!Walk.Reached()) Walk.Throw(Root);
}

void ReplaceBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel) {
  const TParentBelow From = ParentBelow(Root, FromRel);
  if (!From.Walk.Reached()) From.Walk.Throw(Root);
  const TParentBelow To = ParentBelow(Root, ToRel);
  if (!To.Walk.Reached()) To.Walk.Throw(Root);
  const std::wstring FromPath = From.Path(), ToPath = To.Path();
  if (!PlainItem(GetFileAttributesW(FromPath.c_str()), false)) {
    throw TError("Not a file: " + JoinBelow(Root, FromRel));
  }
  const DWORD Target = GetFileAttributesW(ToPath.c_str());
  if (Target != INVALID_FILE_ATTRIBUTES && (Target & FILE_ATTRIBUTE_REPARSE_POINT)) {
    throw TError("Link in the way: " + JoinBelow(Root, ToRel));
  }
  if (Target != INVALID_FILE_ATTRIBUTES && (Target & FILE_ATTRIBUTE_DIRECTORY)) {
    throw TError("Directory in the way: " + JoinBelow(Root, ToRel));
  }
  // A target held open for a moment (a reader, a virus scanner, another
  // replace of the same name) refuses the move: it is tried again shortly.
  for (int Attempt = 1;; ++Attempt) {
    if (MoveFileExW(FromPath.c_str(), ToPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    const DWORD Error = GetLastError();
    const bool Held = Error == ERROR_SHARING_VIOLATION || Error == ERROR_ACCESS_DENIED;
    if (!Held || Attempt == ReplaceAttempts) ThrowFileError("Cannot replace file", Root, ToRel, Error);
    Sleep(ReplaceRetryMs);
  }
}

bool RemoveFileBelow(const std::string& Root, std::string_view RelName) {
  const TParentBelow Parent = ParentBelow(Root, RelName);
  if (!Parent.Walk.Reached()) {
    if (Parent.Walk.Outcome == TWalk::woFailed) Parent.Walk.Throw(Root);
    return false;  // nothing of that name beneath Root
  }
  const std::wstring Path = Parent.Path();
  const DWORD Attributes = GetFileAttributesW(Path.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD Error = GetLastError();
    if (NotFound(Error)) return false;
    ThrowFileError("Cannot delete file", Root, RelName, Error);
  }
  if (!PlainItem(Attributes, false)) return false;
  if (DeleteFileW(Path.c_str())) return true;
  const DWORD Error = GetLastError();
  if (NotFound(Error)) return false;
  ThrowFileError("Cannot delete file", Root, RelName, Error);
}

bool RemoveEmptyDirectoryBelow(const std::string& Root, std::string_view RelName) {
  const TParentBelow Parent = ParentBelow(Root, RelName);
  if (!Parent.Walk.Reached()) return false;
  const std::wstring Path = Parent.Path();
  // A junction or link is a reparse point: left alone. The system refuses a
  // directory that is not empty.
  return PlainItem(GetFileAttributesW(Path.c_str()), true) && RemoveDirectoryW(Path.c_str());
}

bool SetModifiedBelow(const std::string& Root, std::string_view RelName, int64_t UnixSeconds,
                      int32_t Nanoseconds) {
  FILETIME Time;
  const TParentBelow Parent = ParentBelow(Root, RelName);
  if (!UnixToFileTime(UnixSeconds, Nanoseconds, Time) || !Parent.Walk.Reached()) return false;
  // Attribute access only: it does not conflict with readers of the content.
  THandle File(CreateFileW(Parent.Path().c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION Info;
  return File.Valid() && GetFileInformationByHandle(File.Get(), &Info) &&
         PlainItem(Info.dwFileAttributes, false) &&
         SetFileTime(File.Get(), nullptr, nullptr, &Time);
}

bool SetExecutableBelow(const std::string& Root, std::string_view RelName, bool) {
  return StatBelow(Root, RelName).Kind == TItemInfo::ikFile;
}

// TDirectoryBelow: here each operation walks from Root itself, so nothing
// holds the directories open between writes.

struct TDirectoryBelow::TImpl {
  std::string Root;
  std::string RelDir;
  std::string RelName(std::string_view Leaf) const {
    return RelDir.empty() ? std::string(Leaf) : RelDir + "/" + std::string(Leaf);
  }
};

std::unique_ptr<TDirectoryBelow> TDirectoryBelow::Open(const std::string& Root,
                                                       std::string_view RelDir) {
  const TWalk Walk = WalkBelow(Root, RelDir);
  if (!Walk.Reached()) Walk.Throw(Root);
  std::unique_ptr<TDirectoryBelow> Directory(new TDirectoryBelow());
  Directory->Impl = std::make_unique<TImpl>(TImpl{Root, std::string(RelDir)});
  return Directory;
}

TDirectoryBelow::~TDirectoryBelow() = default;

const std::string& TDirectoryBelow::RelDir() const { return Impl->RelDir; }

TItemInfo TDirectoryBelow::Stat(const std::string& Leaf) const {
  return StatBelow(Impl->Root, Impl->RelName(Leaf));
}

std::unique_ptr<TFileWriter> TDirectoryBelow::CreateTemp(std::string& TempLeaf) {
  std::string TempRel;
  auto Writer = TFileWriter::CreateTempBelow(Impl->Root, Impl->RelDir, TempRel);
  TempLeaf = TempRel.substr(TempRel.rfind('/') + 1);
  return Writer;
}

void TDirectoryBelow::Replace(const std::string& FromLeaf, const std::string& ToLeaf) {
  ReplaceBelow(Impl->Root, Impl->RelName(FromLeaf), Impl->RelName(ToLeaf));
}

bool TDirectoryBelow::MoveIfAbsent(const std::string& FromLeaf, const std::string& ToLeaf) {
  return MoveBelow(Impl->Root, Impl->RelName(FromLeaf), Impl->RelName(ToLeaf));
}

std::unique_ptr<TFileReader> TDirectoryBelow::OpenFile(const std::string& Leaf) {
  return TFileReader::OpenBelow(Impl->Root, Impl->RelName(Leaf));
}

bool TDirectoryBelow::RemoveFile(const std::string& Leaf) noexcept {
  try {
    return RemoveFileBelow(Impl->Root, Impl->RelName(Leaf));
  } catch (...) {
    return false;
  }
}

namespace {

// The plain file FromRel and the directory of ToRel, both walked to and
// held; throws when either cannot be reached or FromRel is no plain file.
void RequireFileAndTarget(const std::string& Root, std::string_view FromRel, std::string_view ToRel,
                          TParentBelow& From, TParentBelow& To) {
  From = ParentBelow(Root, FromRel);
  if (!From.Walk.Reached()) From.Walk.Throw(Root);
  To = ParentBelow(Root, ToRel);
  if (!To.Walk.Reached()) To.Walk.Throw(Root);
  const DWORD Attributes = GetFileAttributesW(From.Path().c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES) {
    ThrowFileError("Cannot open file", Root, FromRel, GetLastError());
  }
  if (!PlainItem(Attributes, false)) throw TError("Not a file: " + JoinBelow(Root, FromRel));
}

bool NameTaken(DWORD Error) { return Error == ERROR_ALREADY_EXISTS || Error == ERROR_FILE_EXISTS; }

}  // namespace

TLinkResult LinkBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel) {
  TParentBelow From, To;
  RequireFileAndTarget(Root, FromRel, ToRel, From, To);
  if (CreateHardLinkW(To.Path().c_str(), From.Path().c_str(), nullptr)) return lrLinked;
  const DWORD Error = GetLastError();
  if (NameTaken(Error)) return lrNameTaken;
  // FAT and exFAT answer ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED.
  if (Error == ERROR_INVALID_FUNCTION || Error == ERROR_NOT_SUPPORTED ||
      Error == ERROR_TOO_MANY_LINKS || Error == ERROR_NOT_SAME_DEVICE ||
      Error == ERROR_INVALID_PARAMETER) {
    return lrNotSupported;
  }
  ThrowFileError("Cannot link file", Root, ToRel, Error);
}

bool MoveBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel) {
  TParentBelow From, To;
  RequireFileAndTarget(Root, FromRel, ToRel, From, To);
  // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name.
  if (MoveFileExW(From.Path().c_str(), To.Path().c_str(), 0)) return true;
  const DWORD Error = GetLastError();
  if (NameTaken(Error)) return false;
  ThrowFileError("Cannot move file", Root, ToRel, Error);
}

// MoveFileExW without MOVEFILE_REPLACE_EXISTING has no other way.
void PretendNoRenameat2(bool) {}

bool ListTreeBelow(const std::string& Root, std::string_view RelDir,
                   std::vector<TTreeItem>& Items) {
  Items.clear();
  std::vector<std::string> Pending{std::string(RelDir)};
  bool First = true;
  while (!Pending.empty()) {
    const std::string Rel = std::move(Pending.back());
    Pending.pop_back();
    // The walk holds every directory on the way while this one is listed.
    const TWalk Walk = WalkBelow(Root, Rel);
    if (!Walk.Reached()) {
      if (First) return false;
      continue;
    }
    const std::wstring Pattern = LongPath(Walk.Dir + L"*");
    WIN32_FIND_DATAW Data;
    HANDLE Find = FindFirstFileExW(Pattern.c_str(), FindExInfoBasic, &Data, FindExSearchNameMatch,
                                   nullptr, 0);
    if (Find == INVALID_HANDLE_VALUE) {
      if (First && !win32::EmptyListing(GetLastError(), Pattern)) return false;
      First = false;
      continue;
    }
    First = false;
    std::vector<std::string> Below;
    do {
      const std::wstring_view Name = Data.cFileName;
      std::string Utf8;
      if (Name == L"." || Name == L".." || !win32::ToUtf8(Name, Utf8)) continue;
      if (win32::IsLinkItem(Data.dwFileAttributes, Data.dwReserved0)) continue;
      TTreeItem Item;
      Item.Name = Rel.empty() ? Utf8 : Rel + "/" + Utf8;
      if (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        Item.Info.Kind = TItemInfo::ikDirectory;
        Below.push_back(Item.Name);
      } else {
        Item.Info.Kind = TItemInfo::ikFile;
        Item.Info.Size = int64_t((uint64_t(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow);
        Item.Info.ModifiedUnix = FileTimeToUnix(Data.ftLastWriteTime, &Item.Info.ModifiedNs);
      }
      Items.push_back(std::move(Item));
    } while (FindNextFileW(Find, &Data));
    FindClose(Find);
    Pending.insert(Pending.end(), Below.rbegin(), Below.rend());
  }
  return true;
}

}  // namespace pondix::platform
