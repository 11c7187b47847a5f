#include "sync/fetch.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/captions.h"
#include "fs/scanner.h"
#include "fs/watcher.h"
#include "platform/error.h"
#include "platform/files.h"
#include "sync/progress.h"
#include "sync/run_parts.h"

namespace pondix {

namespace {

// Puts the received file TempRel in the place of the file Name, which the
// trash keeps. A version here made apart from the one received stays beside
// it as a conflict copy, unless the two hold the same bytes.
void InstallOver(TSyncEngine& Engine, const std::string& TempRel, const std::string& Name) {
  TConflictsPending::TConflict Conflict;
  if (Engine.Conflicts.Take(Name, platform::StatBelow(Engine.Folder, TempRel).Size, Conflict)) {
    std::string CopyName;
    bool Kept = false;
    const platform::TItemInfo Before = platform::StatBelow(Engine.Folder, Name);
    try {
      Kept = KeepConflictCopy(Engine.Folder, Engine.ComputerName, Name, TempRel, CopyName);
    } catch (...) {
      // Not installed: the next attempt keeps the copy.
      Engine.Conflicts.Add(Name, Conflict);
      throw;
    }
    if (Engine.OnConflictCopied) Engine.OnConflictCopied(Name);
    // Saved again while it was copied (a large file takes a while): the
    // save is the newest version here, and goes out; nothing is installed.
    if (!SameItem(Before, platform::StatBelow(Engine.Folder, Name))) throw TChangedHere(Name);
    if (Kept) {
      Engine.ConflictsTold.First(CopyName);
      ReportConflict(Name, Engine.ComputerName, Conflict.Peer, CopyName);
    }
  }
  Engine.Trash.Replace(TempRel, Name);
}

// Names a run writes, with every directory its downloads create, kept on the
// watcher's ignore list: they are not local changes. They leave it once the
// watcher has seen the writes: a deadline it checks, not a pause of the run.
class TOwnWrites {
 public:
  explicit TOwnWrites(const std::shared_ptr<TFileWatcher>& Watcher) : Watcher(Watcher) {}
  ~TOwnWrites() {
    if (!Watcher) return;
    for (const std::string& Name : Names) Watcher->RemoveIgnore(Name, IgnoreAfterDownloadMs);
  }
  TOwnWrites(const TOwnWrites&) = delete;
  TOwnWrites& operator=(const TOwnWrites&) = delete;

  void Add(const std::string& Name) {
    if (Watcher) Watcher->AddIgnore(Name);
    Names.push_back(Name);
  }
  // Options for downloads into the engine's folder from Peer, as a run makes them.
  TDownloadOptions Options(TSyncEngine& Engine, TPeerAbilities& Peer) {
    TDownloadOptions Options;
    Options.Cancel = &Engine.Cancel;
    Options.Peer = &Peer;
    Options.Install = [&Engine](const std::string& TempRel, const std::string& Name) {
      InstallOver(Engine, TempRel, Name);
    };
    Options.OnDirectoryCreated = [this](const std::string& Dir) { Add(Dir); };
    // Each directory is opened after this look and held while files go in:
    // a folder replaced meanwhile (an empty mount point) is not filled.
    Options.CheckFolder = [&Engine] {
      if (!Engine.FolderIsThere()) throw platform::TVolumeError(Engine.Folder + ": the folder is not there");
    };
    return Options;
  }

 private:
  const std::shared_ptr<TFileWatcher>& Watcher;
  std::vector<std::string> Names;
};

// The file a download builds on, where it is now: one of the folder that a
// delete notice has put in the trash since the run chose it is there.
std::string BaseNow(TSyncEngine& Engine, const std::string& Base) {
  if (Base.empty() || IsTrashName(Base) ||
      platform::StatBelow(Engine.Folder, Base).Kind == platform::TItemInfo::ikFile) {
    return Base;
  }
  const auto Kept = Engine.RecentKeeps.Select(
      [&](const TRecentKeeps::TKept& Item) { return SameFileName(Item.Original, Base); });
  return Kept.empty() ? Base : Kept.front().Kept;
}

// A file the download found changed here: the local change wins and goes
// out as any change does.
void ChangedHere(TSyncEngine& Engine, const std::string& LocalName) {
  if (Engine.OnChangedHere) Engine.OnChangedHere(LocalName);
}

// What a run checks just before a received file goes in place: the folder
// has not been found gone meanwhile, and the file there is still the one
// the decision saw. BeforeOf gives what was there when the run looked.
template <typename TBeforeOf>
std::function<bool(const std::string&, const platform::TItemInfo&)> StillAsDecided(
    TSyncEngine& Engine, TBeforeOf BeforeOf) {
  return [&Engine, BeforeOf](const std::string& LocalName, const platform::TItemInfo& Now) {
    if (Engine.FolderLost) throw platform::TVolumeError(Engine.Folder + ": the folder is not there");
    const platform::TItemInfo* Before = BeforeOf(LocalName);
    return Before == nullptr || SameItem(*Before, Now);
  };
}

// After a file is in place: its line, and the list learns it as the disk
// keeps it (OnDisk, what the download found there once it was in place),
// so that a late notice of the write finds nothing new.
void Installed(TSyncEngine& Engine, const TFileEntry& R, const TFileVersion& Parent,
               const std::string& LocalName, const platform::TItemInfo& OnDisk) {
  Engine.Deleted.Forget(LocalName);
  WriteLine(FormatCaption(CaptionDownload, {LocalName, FormatSize(R.Size)}), clLightCyan);
  TFileEntry Entry = R;
  Entry.Name = LocalName;
  // What the file has here: the peer's bit where it told it, else a new file's.
  Entry.Executable = OnDisk.Kind == platform::TItemInfo::ikFile && OnDisk.Executable;
  if (OnDisk.Kind == platform::TItemInfo::ikFile && OnDisk.Size == R.Size) {
    Entry.Modified = DiskDays(OnDisk);
    Engine.Rounded.Note(LocalName, R.Modified, Entry.Modified);
  }
  // Alike with the peer in this version now, and made from what it was made from there.
  const TFileLineage Lineage{VersionOf(Entry), Parent};
  {
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    Engine.Entries.Update(Entry, &Lineage);
  }
  if (ParseConflictCopyName(LocalName) && Engine.ConflictsTold.First(LocalName))
    ReportConflictCopyArrived(Engine.Conflicts, LocalName, Engine.ComputerName);
}

}  // namespace

bool Fetch(TSyncEngine& Engine, const std::string& Address, uint16_t Port, const TFetchJob& Job,
           const std::shared_ptr<TFileWatcher>& Watcher, TPeerAbilities& Peer) {
  const TFileEntry& R = *Job.Remote;
  const std::string& LocalName = Job.LocalName;
  TOwnWrites Own(Watcher);
  Own.Add(LocalName);
  TDownloadOptions Options = Own.Options(Engine, Peer);
  Options.StillAsDecided =
      StillAsDecided(Engine, [&Job](const std::string&) { return &Job.Before; });
  platform::TItemInfo Written;
  Options.Written = &Written;
  if (R.Modified > 0) {
    const TUnixTime Time = ModifiedUnixTime(R.Modified);
    Options.ModifiedUnix = Time.Seconds;
    Options.ModifiedNs = Time.Nanoseconds;
  }
  Options.Executable = Job.Executable;
  // Tied to the size (and time) the list gave: a file that is another one
  // by now is not installed under the list's time, and a broken large
  // download can go on from where it stopped.
  Options.ExpectedSize = R.Size;
  // A large file here in an older version that may share half its blocks
  // with the new one is updated by the blocks that differ.
  std::string Base = Job.Base;
  if (Base.empty() && R.Size >= DeltaMinSize && Job.Before.Kind == platform::TItemInfo::ikFile &&
      Job.Before.Size * 2 >= R.Size) {
    Base = LocalName;
  }
  Options.Digests = &Engine.Digests;
  std::unique_ptr<TSyncProgressHelper> Progress;
  if (R.Size >= ProgressMinSize) {
    Progress = std::make_unique<TSyncProgressHelper>(LocalName, Engine.RedrawProgress);
    Options.OnProgress = [&Progress](int64_t Done, int64_t Total) {
      Progress->OnProgress(Done, Total);
    };
  }
  auto EndProgress = [&] {
    if (Progress) Progress->Finish();
  };
  bool Done = false;
  try {
    for (int Attempt = 1; Attempt <= DownloadAttempts && !Engine.Cancel.Cancelled(); ++Attempt) {
      if (Attempt > 1) PauseBeforeAttempt(Attempt);
      Options.BaseName = BaseNow(Engine, Base);
      Done = DownloadFile(Address, Port, R.Name, Engine.Folder, LocalName, Options);
      if (Done) break;
    }
  } catch (const platform::TVolumeError&) {
    EndProgress();
    throw;
  } catch (const TChangedHere&) {
    EndProgress();
    ChangedHere(Engine, LocalName);
    return false;
  } catch (const platform::TError& E) {
    // This name cannot be written here; the others may.
    EndProgress();
    ReportSkipped(LocalName, E.what());
    return false;
  } catch (...) {
    EndProgress();
    throw;
  }
  EndProgress();
  // Listed while still on the ignore list: the watcher then finds it as listed.
  if (Done) Installed(Engine, R, Job.Parent, LocalName, Written);
  return Done;
}

bool SetModeHere(TSyncEngine& Engine, const TFetchJob& Job,
                 const std::shared_ptr<TFileWatcher>& Watcher) {
  if (!Job.Executable) return true;
  TOwnWrites Own(Watcher);
  Own.Add(Job.LocalName);
  TFileEntry Entry;
  const platform::TItemInfo Before = platform::StatBelow(Engine.Folder, Job.LocalName);
  {
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    const TFileEntry* Listed = Engine.Entries.FindExact(Job.LocalName);
    if (Listed == nullptr) return true;
    Entry = *Listed;
  }
  if (Before.Kind != platform::TItemInfo::ikFile || Before.Size != Entry.Size ||
      DiskDays(Before) != Entry.Modified) {
    return true;
  }
  if (!platform::SetExecutableBelow(Engine.Folder, Job.LocalName, *Job.Executable)) {
    ReportSkipped(Job.LocalName, "its permissions cannot be changed");
    return false;
  }
  Entry.Executable = *Job.Executable;
  std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
  // Unless the list has learnt of another version meanwhile.
  const TFileEntry* Listed = Engine.Entries.FindExact(Job.LocalName);
  if (Listed != nullptr && Listed->Size == Entry.Size && Listed->Modified == Entry.Modified)
    Engine.Entries.Put(Entry);
  return true;
}

std::vector<std::vector<TFetchJob>> MakeBatches(std::vector<TFetchJob> Jobs) {
  std::vector<std::vector<TFetchJob>> Batches;
  int64_t Bytes = 0;
  size_t NameBytes = 0;
  for (TFetchJob& Job : Jobs) {
    // A peer's list may hold any size: a negative one adds nothing (and
    // never overflows the sum).
    const int64_t Size = std::max<int64_t>(Job.Remote->Size, 0);
    if (Batches.empty() || Batches.back().size() >= BatchMaxFiles || Bytes + Size > BatchMaxBytes ||
        NameBytes + Job.Remote->Name.size() > BatchMaxNameBytes) {
      Batches.emplace_back();
      Bytes = 0;
      NameBytes = 0;
    }
    Bytes += Size;
    NameBytes += Job.Remote->Name.size();
    Batches.back().push_back(std::move(Job));
  }
  return Batches;
}

void FetchInBatches(TSyncEngine& Engine, const std::string& Address, uint16_t Port,
                    std::vector<TFetchJob> Pending, const std::shared_ptr<TFileWatcher>& Watcher,
                    TPeerAbilities& Peer, std::atomic<int32_t>& Received,
                    std::atomic<bool>& Unresolved,
                    const std::function<void(const TFetchJob&)>& FetchOne) {
  std::vector<TFetchJob> Alone;
  for (int Fruitless = 0; !Pending.empty() && Fruitless < DownloadAttempts;) {
    if (Engine.Cancel.Cancelled()) return;
    if (Fruitless > 0) PauseBeforeAttempt(Fruitless + 1);
    std::vector<TBatchFile> Files;
    std::vector<TBatchResult> Results;
    bool Spoken = true;
    {
      TOwnWrites Own(Watcher);
      for (const TFetchJob& Job : Pending) {
        const TUnixTime Time =
            Job.Remote->Modified > 0 ? ModifiedUnixTime(Job.Remote->Modified) : TUnixTime{};
        Files.push_back({Job.Remote->Name, Job.LocalName, Time.Seconds, Time.Nanoseconds,
                         Job.Remote->Size, Job.Executable});
        Own.Add(Job.LocalName);
      }
      std::unordered_map<std::string, const platform::TItemInfo*> Before;
      for (const TFetchJob& Job : Pending) Before[Job.LocalName] = &Job.Before;
      TDownloadOptions Options = Own.Options(Engine, Peer);
      Options.StillAsDecided = StillAsDecided(Engine, [&Before](const std::string& LocalName) {
        auto Found = Before.find(LocalName);
        return Found == Before.end() ? nullptr : Found->second;
      });
      Spoken = DownloadFiles(Address, Port, Engine.Folder, Files, Options, Results, [&](size_t i) {
                               ++Received;
                               Installed(Engine, *Pending[i].Remote, Pending[i].Parent,
                                         Pending[i].LocalName, Results[i].Written);
                             });
    }
    if (!Spoken) {
      // Found out with the first batch, which goes alone: the full width.
      RunParallel(Pending, MaxParallelDownloads, Engine.Cancel, FetchOne);
      return;
    }
    std::vector<TFetchJob> Left;
    bool Answered = false;
    for (size_t i = 0; i < Pending.size(); ++i) {
      switch (Results[i].Outcome) {
        case TBatchResult::brNotDone:
          Left.push_back(std::move(Pending[i]));
          continue;
        case TBatchResult::brMissing:
        case TBatchResult::brOtherVersion:
          // Alone, each is asked for by its version where the peer can tell.
          Alone.push_back(std::move(Pending[i]));
          break;
        case TBatchResult::brFailed:
          ReportSkipped(Pending[i].LocalName, Results[i].Error);
          Unresolved = true;
          break;
        case TBatchResult::brChangedHere:
          ChangedHere(Engine, Pending[i].LocalName);
          Unresolved = true;
          break;
        case TBatchResult::brInstalled:
          break;
      }
      Answered = true;
    }
    Fruitless = Answered ? 0 : Fruitless + 1;
    Pending = std::move(Left);
  }
  if (!Pending.empty()) Unresolved = true;
  for (const TFetchJob& Job : Alone) {
    if (Engine.Cancel.Cancelled()) return;
    FetchOne(Job);
  }
}

}  // namespace pondix
