// Directory change notices with ReadDirectoryChangesW on the whole subtree,
// one overlapped read pending at a time.
#include "platform/dir_watch.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/directory.h"
#include "platform/win32/utf.h"

namespace pondix::platform {

namespace {

// Names, sizes, last-write and creation times; not attributes or access.
constexpr DWORD NotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                               FILE_NOTIFY_CHANGE_CREATION;

// Larger than the classic 8 KiB so bursts overflow less often; the system
// refuses more than 64 KiB on network shares.
constexpr DWORD NoticeBufferSize = 64 * 1024;
constexpr int ListingAttempts = 20;
constexpr DWORD ListingRetryMs = 25;

bool RunsUnderWine() {
  const HMODULE Ntdll = GetModuleHandleW(L"ntdll.dll");
  return Ntdll != nullptr && GetProcAddress(Ntdll, "wine_get_version") != nullptr;
}

TDirChange::TAction ActionOf(DWORD Action) {
  switch (Action) {
    case FILE_ACTION_ADDED:
      return TDirChange::dcAdded;
    case FILE_ACTION_REMOVED:
      return TDirChange::dcRemoved;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return TDirChange::dcRenamedOld;
    case FILE_ACTION_RENAMED_NEW_NAME:
      return TDirChange::dcRenamedNew;
    default:
      return TDirChange::dcModified;
  }
}

class TWin32Watch final : public TDirectoryWatch {
 public:
  TWin32Watch(std::string Root, HANDLE Dir, HANDLE ChangeEvent, HANDLE WakeEvent)
      : Root(std::move(Root)),
        Dir(Dir),
        ChangeEvent(ChangeEvent),
        WakeEvent(WakeEvent),
        Buffer(new DWORD[NoticeBufferSize / sizeof(DWORD)]) {}

  ~TWin32Watch() override {
    bool Settled = true;
    if (ReadPending) {
      // The system writes into Buffer until the read has completed.
      CancelIoEx(Dir, &Overlapped);
      DWORD Bytes = 0;
      Settled = WaitForSingleObject(ChangeEvent, 5000) == WAIT_OBJECT_0 &&
                (GetOverlappedResult(Dir, &Overlapped, &Bytes, FALSE) ||
                 GetLastError() != ERROR_IO_INCOMPLETE);
    }
    CloseHandle(Dir);
    // A read that never settled may still write: keep its buffer and event.
    if (!Settled) {
      Buffer.release();
      return;
    }
    CloseHandle(ChangeEvent);
    CloseHandle(WakeEvent);
  }

  // Changes are recorded from the first read on, so the first is made at once.
  bool Start() {
    if (!StartRead()) return false;
    // Wine's server watches a subdirectory of a subtree watch only once a
    // handle of it has been opened (or it was created after the watch):
    // listing each directory opens it.
    if (UnderWine) WalkTree(std::string(), nullptr);
    return true;
  }

  TWaitResult Wait(int TimeoutMs, std::vector<TDirChange>& Changes) override {
    if (Closed.load()) return wrClosed;
    if (!ReadPending && !StartRead()) return wrFailed;
    HANDLE Handles[2] = {ChangeEvent, WakeEvent};
    DWORD Got = WaitForMultipleObjects(2, Handles, FALSE, DWORD(TimeoutMs < 0 ? 0 : TimeoutMs));
    if (Closed.load() || Got == WAIT_OBJECT_0 + 1) return wrClosed;
    if (Got == WAIT_TIMEOUT) return wrTimeout;
    if (Got != WAIT_OBJECT_0) return wrFailed;
    DWORD Bytes = 0;
    ReadPending = false;
    if (!GetOverlappedResult(Dir, &Overlapped, &Bytes, FALSE)) {
      if (GetLastError() != ERROR_NOTIFY_ENUM_DIR) return wrFailed;
      Bytes = 0;  // too many changes for the buffer: the same as none kept
    }
    if (Bytes == 0) {
      Changes.push_back({TDirChange::dcOverflow, std::string()});
    } else {
      Parse(Bytes, Changes);
    }
    // Read again at once: the system keeps changes only while a read is
    // pending or between reads of the same handle.
    if (!StartRead()) return Changes.empty() ? wrFailed : wrChanges;
    return wrChanges;
  }

  void Close() override {
    Closed.store(true);
    SetEvent(WakeEvent);
  }

  // Wine's server loses track of directories renamed within the tree or
  // moved in (it keeps their old names, or never watches them) and of new
  // directories that reuse the inode of a deleted one, so under wine changes
  // in some directories may go unreported: the owner has to look itself.
  bool Incomplete() const override { return UnderWine; }

 private:
  bool StartRead() {
    ZeroMemory(&Overlapped, sizeof(Overlapped));
    Overlapped.hEvent = ChangeEvent;
    ResetEvent(ChangeEvent);
    if (!ReadDirectoryChangesW(Dir, Buffer.get(), NoticeBufferSize, TRUE, NotifyFilter, nullptr,
                               &Overlapped, nullptr))
      return false;
    ReadPending = true;
    return true;
  }

  void Parse(DWORD Bytes, std::vector<TDirChange>& Changes) {
    const char* Base = reinterpret_cast<const char*>(Buffer.get());
    for (DWORD At = 0; At + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= Bytes;) {
      const auto* Record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(Base + At);
      const DWORD NameBytes = Record->FileNameLength;
      TDirChange Change;
      if (At + offsetof(FILE_NOTIFY_INFORMATION, FileName) + NameBytes <= Bytes &&
          win32::ToUtf8(std::wstring_view(Record->FileName, NameBytes / sizeof(WCHAR)),
                        Change.Name) &&
          !Change.Name.empty()) {
        for (char& C : Change.Name) {
          if (C == '\\') C = '/';
        }
        Change.Action = ActionOf(Record->Action);
        const bool Appeared =
            Change.Action == TDirChange::dcAdded || Change.Action == TDirChange::dcRenamedNew;
        std::string Name = Change.Name;
        Changes.push_back(std::move(Change));
        if (Appeared) ReportContents(Name, Changes);
      }
      // A name with an unpaired surrogate has no UTF-8 form: left out.
      if (Record->NextEntryOffset == 0) break;
      At += Record->NextEntryOffset;
    }
  }

  // A directory moved in is reported by its own name only; what it holds
  // is reported as added here, as on systems that watch each directory.
  void ReportContents(const std::string& Top, std::vector<TDirChange>& Changes) {
    std::wstring Wide;
    if (!win32::ToWide(LocalPath(Top), Wide)) return;
    const DWORD Attributes = GetFileAttributesW(win32::LongPath(Wide).c_str());
    if (Attributes == INVALID_FILE_ATTRIBUTES || !(Attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (Attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return;
    WalkTree(Top, &Changes);
  }

  // Lists every directory below Top (relative; empty for the root), adding
  // what it finds to Changes when given.
  void WalkTree(const std::string& Top, std::vector<TDirChange>* Changes) {
    std::vector<std::string> Pending{Top};
    std::vector<TDirItem> Items;
    while (!Pending.empty()) {
      const std::string Dir = std::move(Pending.back());
      Pending.pop_back();
      if (!ReadListing(LocalPath(Dir), Items)) continue;
      for (const TDirItem& Item : Items) {
        if (Item.Kind == TDirItem::diOther) continue;  // links are never followed
        std::string Rel = Dir.empty() ? Item.Name : Dir + "/" + Item.Name;
        if (Changes) Changes->push_back({TDirChange::dcAdded, Rel});
        if (Item.Kind == TDirItem::diDirectory) Pending.push_back(std::move(Rel));
      }
    }
  }

  // A directory just moved in may still be held by the mover for a moment
  // (a sharing violation): such a listing is tried again shortly.
  static bool ReadListing(const std::string& Path, std::vector<TDirItem>& Items) {
    for (int Attempt = 1;; ++Attempt) {
      if (ReadDirectory(Path, Items)) return true;
      if (GetLastError() != ERROR_SHARING_VIOLATION || Attempt == ListingAttempts) return false;
      Sleep(ListingRetryMs);
    }
  }

  std::string LocalPath(const std::string& Rel) const {
    std::string Path = Root;
    if (Path.back() != '\\' && Path.back() != '/') Path += '\\';
    for (char C : Rel) Path += C == '/' ? '\\' : C;
    return Path;
  }

  const std::string Root;
  const HANDLE Dir;
  const HANDLE ChangeEvent;         // manual reset; signalled when a read completes
  const HANDLE WakeEvent;           // manual reset; signalled by Close
  std::unique_ptr<DWORD[]> Buffer;  // DWORD-aligned, as the system requires
  OVERLAPPED Overlapped{};
  bool ReadPending = false;
  std::atomic<bool> Closed{false};
  const bool UnderWine = RunsUnderWine();
};

}  // namespace

std::unique_ptr<TDirectoryWatch> TDirectoryWatch::Open(const std::string& Root,
                                                       std::vector<std::string>, std::string,
                                                       TDirectoryTest) {
  if (Root.empty()) return nullptr;
  const std::wstring Path = win32::WidePath(Root);
  if (Path.empty()) return nullptr;
  HANDLE Dir = CreateFileW(
      Path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (Dir == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE ChangeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE WakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ChangeEvent == nullptr || WakeEvent == nullptr) {
    if (ChangeEvent) CloseHandle(ChangeEvent);
    if (WakeEvent) CloseHandle(WakeEvent);
    CloseHandle(Dir);
    return nullptr;
  }
  auto Watch = std::make_unique<TWin32Watch>(Root, Dir, ChangeEvent, WakeEvent);
  if (!Watch->Start()) return nullptr;
  return Watch;
}

}  // namespace pondix::platform
