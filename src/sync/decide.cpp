#include "sync/decide.h"

#include <mutex>
#include <string_view>

#include "core/captions.h"
#include "fs/scanner.h"
#include "sync/run_parts.h"

namespace pondix {

namespace {

constexpr double SecondsPerDay = 86400.0;

// Whether a file with the given local time and size should be replaced by R.
bool RemoteIsNewer(const TFileEntry& R, double LocalModified, int64_t LocalSize,
                   const std::string& LocalHashPath) {
  const int Order = CompareModified(R.Modified, LocalModified);
  if (Order != 0) return Order > 0;
  if (R.Size == LocalSize) return false;
  if (R.Hash.empty()) return true;
  return ComputeFileHash(LocalHashPath) != R.Hash;
}

}  // namespace

bool IsOwnFileName(const std::string& Name) {
  size_t Slash = Name.rfind('/');
  std::string_view Base = std::string_view(Name).substr(Slash == std::string::npos ? 0 : Slash + 1);
  if (IsExcludedName(Base) || IsOwnFolderName(Name)) return true;
  // Below a directory of our own kind: "x.pondixtmp/", letter case aside.
  for (size_t Slash = Name.find('/'); Slash != std::string::npos; Slash = Name.find('/', Slash + 1)) {
    if (EndsWithText(std::string_view(Name).substr(0, Slash), ".pondixtmp")) return true;
  }
  return false;
}

double DiskDays(const platform::TItemInfo& Info) {
  return ModifiedDays(Info.ModifiedUnix, Info.ModifiedNs);
}

bool SameItem(const platform::TItemInfo& A, const platform::TItemInfo& B) {
  if (A.Kind != B.Kind) return false;
  return A.Kind != platform::TItemInfo::ikFile ||
         (A.Size == B.Size && A.ModifiedUnix == B.ModifiedUnix && A.ModifiedNs == B.ModifiedNs);
}

platform::TItemInfo TDiskLook::At(const std::string& Name) {
  const size_t Slash = Name.rfind('/');
  if (Slash != std::string::npos) {
    const std::string Directory = Name.substr(0, Slash);
    auto Known = Directories.find(Directory);
    if (Known == Directories.end()) {
      const bool Present =
          platform::StatBelow(Folder, Directory).Kind == platform::TItemInfo::ikDirectory;
      Known = Directories.emplace(Directory, Present).first;
    }
    if (!Known->second) return platform::TItemInfo{};
  }
  return Now(Name);
}

platform::TItemInfo TDiskLook::Now(const std::string& Name) {
  const size_t Slash = Name.rfind('/');
  const std::string_view Directory =
      Slash == std::string::npos ? std::string_view() : std::string_view(Name).substr(0, Slash);
  if (!Held || Held->RelDir() != Directory) {
    Held.reset();
    try {
      Held = platform::TDirectoryBelow::Open(Folder, Directory);
    } catch (const platform::TError&) {
      return {};  // missing, or a link or a file on the way: nothing there, as StatBelow says
    }
  }
  return Held->Stat(Slash == std::string::npos ? Name : Name.substr(Slash + 1));
}

TDecision Decide(TSyncEngine& Engine, TDiskLook& Disk, const std::string& PeerAddress,
                 const TFileEntry& R, const TFileVersion& RParent, std::string& LocalName,
                 bool ModeNews) {
  TFileEntry Local;
  TFileLineage Lineage;
  bool Known = false;
  {
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    if (const TFileEntry* L = Engine.Entries.Find(R.Name)) {
      Local = *L;
      Lineage = Engine.Entries.LineageOf(R.Name);
      Known = true;
    }
  }
  if (Known) {
    // A name that differs only in letter case is the same file: keep our spelling.
    LocalName = Local.Name;
    const double LocalModified = Engine.Rounded.LocalFor(Local.Name, R.Modified, Local.Modified);
    const bool Same = SameVersion(VersionOf(R), {Local.Size, LocalModified});
    if (Same) {
      // The peer holds the version here: the two are alike in it.
      std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
      Engine.Entries.SetBase(Local.Name, VersionOf(Local));
    }
    const bool Newer =
        RemoteIsNewer(R, LocalModified, Local.Size, LocalPath(Engine.Folder, Local.Name));
    if (!ParseConflictCopyName(Local.Name) &&
        MadeApart({Local.Size, LocalModified}, Lineage, VersionOf(R), RParent)) {
      const std::string Peer = Engine.PeerName(PeerAddress);
      if (Newer) {
        Engine.Conflicts.Add(Local.Name, {Peer, VersionOf(R)});
      } else {
        // The version here stays; the peer keeps its own beside it.
        Engine.Conflicts.Foresee(
            ConflictCopyName(Local.Name, Peer, ModifiedUnixTime(R.Modified).Seconds), Local.Name,
            Peer);
      }
    }
    if (Newer) return dcDownload;
    return Same && ModeNews && R.Executable != Local.Executable ? dcSetMode : dcSkip;
  }
  LocalName = R.Name;
  // A file the list does not know yet (made a moment ago, or in a folder the
  // scan could not read) is judged by what is on disk, never overwritten blindly.
  platform::TItemInfo OnDisk = Disk.At(R.Name);
  if (OnDisk.Kind == platform::TItemInfo::ikDirectory) {
    ReportSkipped(R.Name, "a folder of that name is in the way");
    return dcInTheWay;
  }
  if (OnDisk.Kind == platform::TItemInfo::ikOther) {
    ReportSkipped(R.Name, "something that is not a file is in the way");
    return dcInTheWay;
  }
  if (OnDisk.Kind == platform::TItemInfo::ikFile) {
    return RemoteIsNewer(R, Engine.Rounded.LocalFor(R.Name, R.Modified, DiskDays(OnDisk)),
                         OnDisk.Size, LocalPath(Engine.Folder, R.Name))
               ? dcDownload
               : dcSkip;
  }
  // Deleted here: the peer missed the notice, unless its copy is newer.
  double DeletedAt = 0;
  std::string DeletedBy;
  TDeletionNote Deletion;
  bool Held = false;
  if (Engine.Deleted.Find(R.Name, DeletedAt, &DeletedBy, &Deletion, &Held) &&
      !(R.Modified > DeletedAt + 1.0 / SecondsPerDay)) {
    // Kept back by the guard against mass deletions: neither told nor undone.
    if (Held) return dcSkip;
    // A version changed after the one deleted (there, before the deletion
    // reached it) is a change of its own, and comes back.
    const int Newer = Deletion.Size >= 0 ? CompareModified(R.Modified, Deletion.Modified) : -1;
    if (Newer > 0 || (Newer == 0 && R.Size != Deletion.Size)) {
      const std::string Peer = Engine.PeerName(PeerAddress);
      if (Engine.ConflictsTold.First("changed " + R.Name + " " + Peer + " " +
                                     std::to_string(R.Size) + " " + std::to_string(R.Modified))) {
        WriteLine(TimedCaption(
                      CaptionChangeStays,
                      {R.Name, DeletedBy.empty() ? Engine.ComputerName : Engine.PeerName(DeletedBy),
                       Peer}),
                  clYellow, lkWarning);
      }
      return dcDownload;
    }
    // The user's deletion is told again. One made on a peer's notice is
    // that peer's to tell the others; the peer itself, listing the name
    // again, made it anew (a folder renamed back keeps its files' times).
    if (DeletedBy.empty()) return dcResendDelete;
    if (DeletedBy != PeerAddress) return dcSkip;
  }
  return dcDownload;
}

bool StillWanted(TSyncEngine& Engine, TDiskLook& Disk, TFetchJob& Job) {
  Job.Before = Disk.Now(Job.LocalName);
  switch (Job.Before.Kind) {
    case platform::TItemInfo::ikFile:
      return RemoteIsNewer(*Job.Remote,
                           Engine.Rounded.LocalFor(Job.LocalName, Job.Remote->Modified,
                                                   DiskDays(Job.Before)),
                           Job.Before.Size,
                           LocalPath(Engine.Folder, Job.LocalName));
    case platform::TItemInfo::ikNone: {
      // Listed but gone: deleted here, and the deletion is on its way out.
      std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
      return Engine.Entries.Find(Job.LocalName) == nullptr;
    }
    default:
      return false;
  }
}

}  // namespace pondix
