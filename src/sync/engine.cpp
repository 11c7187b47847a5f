#include "sync/engine.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/captions.h"
#include "fs/scanner.h"
#include "fs/trash.h"
#include "fs/watcher.h"
#include "net/safe_name.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "sync/claimed_jobs.h"
#include "sync/decide.h"
#include "sync/run_parts.h"

namespace pondix {

namespace {

// The pause before a second or third attempt: 200 ms, then 300 ms.
void PauseBeforeAttempt(int Attempt) { platform::SleepMs(uint32_t(100 * Attempt)); }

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
      Engine.Trash.Replace(TempRel, Name);
    };
    Options.OnDirectoryCreated = [this](const std::string& Dir) { Add(Dir); };
    return Options;
  }

 private:
  const std::shared_ptr<TFileWatcher>& Watcher;
  std::vector<std::string> Names;
};

// A file the download found changed here: the local change wins and goes
// out as any change does.
void ChangedHere(TSyncEngine& Engine, const std::string& LocalName) {
  if (Engine.OnChangedHere) Engine.OnChangedHere(LocalName);
}

// What a run checks just before a received file goes in place: the folder
// is still the one it syncs, and the file there is still the one the
// decision saw. BeforeOf gives what was there when the run looked.
template <typename TBeforeOf>
std::function<bool(const std::string&)> StillAsDecided(TSyncEngine& Engine, TBeforeOf BeforeOf) {
  return [&Engine, BeforeOf](const std::string& LocalName) {
    if (!Engine.FolderIsThere()) throw platform::TVolumeError(Engine.Folder + ": the folder is not there");
    const platform::TItemInfo* Before = BeforeOf(LocalName);
    return Before == nullptr || SameItem(*Before, platform::StatBelow(Engine.Folder, LocalName));
  };
}

void Installed(TSyncEngine& Engine, const TFileEntry& R, const std::string& LocalName);

// Fetches one file with its retries. True when it is in place (and listed).
bool Fetch(TSyncEngine& Engine, const std::string& Address, uint16_t Port, const TFetchJob& Job,
           const std::shared_ptr<TFileWatcher>& Watcher, TPeerAbilities& Peer) {
  const TFileEntry& R = *Job.Remote;
  const std::string& LocalName = Job.LocalName;
  TOwnWrites Own(Watcher);
  Own.Add(LocalName);
  TDownloadOptions Options = Own.Options(Engine, Peer);
  Options.StillAsDecided =
      StillAsDecided(Engine, [&Job](const std::string&) { return &Job.Before; });
  if (R.Modified > 0) {
    const TUnixTime Time = ModifiedUnixTime(R.Modified);
    Options.ModifiedUnix = Time.Seconds;
    Options.ModifiedNs = Time.Nanoseconds;
  }
  // A large file is tied to the size the list gave, so that a broken
  // download can go on from where it stopped.
  if (R.Size >= ResumeMinSize) Options.ExpectedSize = R.Size;
  std::unique_ptr<TSyncProgressHelper> Progress;
  if (Engine.ShowProgress && R.Size >= ProgressMinSize) {
    Progress = std::make_unique<TSyncProgressHelper>(LocalName);
    Options.OnProgress = [&Progress](int64_t Done, int64_t Total) {
      Progress->OnProgress(Done, Total);
    };
  }
  auto EndProgress = [&] {
    if (Progress) WriteRaw("\r", true);
  };
  bool Done = false;
  try {
    for (int Attempt = 1; Attempt <= DownloadAttempts && !Engine.Cancel.Cancelled(); ++Attempt) {
      if (Attempt > 1) PauseBeforeAttempt(Attempt);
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
  if (Done) Installed(Engine, R, LocalName);
  return Done;
}

// The peer's list: only what changed since the last run that finished, from
// a peer that can say so; the whole list otherwise. Reached is set when the
// answer tells where the peer's list stands.
bool FetchList(TSyncEngine& Engine, const std::string& Address, uint16_t Port,
               TPeerAbilities& Peer, TFileEntries& Remote, std::optional<TListPosition>& Reached) {
  Reached.reset();
  if (!Peer.LacksListSince) {
    TListChanges Changes;
    if (RequestListChanges(Address, Port, Peer.Known, Changes, Peer, &Engine.Cancel)) {
      // Changes since a point of another instance, or before the one asked
      // about, cannot be right: the whole list settles it.
      const bool Sound = Changes.Full || (Changes.Now.Instance == Peer.Known.Instance &&
                                          Changes.Now.Generation >= Peer.Known.Generation);
      if (Sound) {
        Remote = std::move(Changes.Entries);
        Reached = Changes.Now;
        return true;
      }
      Peer.Known = TListPosition{};
    } else if (!Peer.LacksListSince) {
      return false;
    }
  }
  return RequestFileList(Address, Port, Remote, &Engine.Cancel);
}

// Small files in batches bounded by count, bytes and name bytes.
std::vector<std::vector<TFetchJob>> MakeBatches(std::vector<TFetchJob> Jobs) {
  std::vector<std::vector<TFetchJob>> Batches;
  int64_t Bytes = 0;
  size_t NameBytes = 0;
  for (TFetchJob& Job : Jobs) {
    if (Batches.empty() || Batches.back().size() >= BatchMaxFiles ||
        Bytes + Job.Remote->Size > BatchMaxBytes ||
        NameBytes + Job.Remote->Name.size() > BatchMaxNameBytes) {
      Batches.emplace_back();
      Bytes = 0;
      NameBytes = 0;
    }
    Bytes += Job.Remote->Size;
    NameBytes += Job.Remote->Name.size();
    Batches.back().push_back(std::move(Job));
  }
  return Batches;
}

// After a file is in place: its line, and the list learns it as the disk
// shows it, so that a late notice of the write finds nothing new.
void Installed(TSyncEngine& Engine, const TFileEntry& R, const std::string& LocalName) {
  Engine.Deleted.Forget(LocalName);
  WriteLine(FormatCaption(CaptionDownload, {LocalName, FormatSize(R.Size)}), clLightCyan);
  TFileEntry Entry = R;
  Entry.Name = LocalName;
  const platform::TItemInfo OnDisk = platform::StatBelow(Engine.Folder, LocalName);
  if (OnDisk.Kind == platform::TItemInfo::ikFile && OnDisk.Size == R.Size) {
    Entry.Modified = DiskDays(OnDisk);
  }
  std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
  Engine.Entries.Update(Entry);
}

// Runs Work on every job with up to Width threads (this one among them).
// The first error stops the others before their next job and is thrown here
// once all have ended.
template <typename TJob>
void RunParallel(const std::vector<TJob>& Jobs, int Width, TTransferCancel& Cancel,
                 const std::function<void(const TJob&)>& Work) {
  std::atomic<size_t> Next{0};
  std::atomic<bool> Failed{false};
  std::mutex ErrorLock;
  std::exception_ptr Error;
  auto Worker = [&] {
    for (;;) {
      const size_t Index = Next++;
      if (Index >= Jobs.size() || Failed || Cancel.Cancelled()) return;
      try {
        Work(Jobs[Index]);
      } catch (...) {
        std::lock_guard<std::mutex> Hold(ErrorLock);
        if (!Error) Error = std::current_exception();
        Failed = true;
        return;
      }
    }
  };
  std::vector<std::unique_ptr<platform::TWorkerThread>> Helpers;
  const size_t Extra = std::min(Jobs.size(), size_t(Width)) - (Jobs.empty() ? 0 : 1);
  for (size_t i = 0; i < Extra; ++i) {
    try {
      Helpers.push_back(std::make_unique<platform::TWorkerThread>(Worker));
    } catch (const std::exception&) {
      break;  // fewer helpers: the work still gets done
    }
  }
  Worker();
  Helpers.clear();  // joins
  if (Error) std::rethrow_exception(Error);
}

// Fetches one batch down one connection and again for what a broken
// connection left out, while each try brings something. Files the peer did
// not have are tried once more on their own; from a peer without batches
// every file goes on its own.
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
        Files.push_back({Job.Remote->Name, Job.LocalName, Time.Seconds, Time.Nanoseconds});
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
                               Installed(Engine, *Pending[i].Remote, Pending[i].LocalName);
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

}  // namespace

bool TSyncEngine::FolderIsThere() const {
  return FolderHold && FolderHold->StillAt(Folder) && platform::DirectoryListable(Folder);
}

std::shared_ptr<TFileWatcher> TSyncEngine::GetWatcher() {
  std::lock_guard<std::mutex> Hold(WatcherLock);
  return Watcher;
}

void TSyncEngine::SetWatcher(std::shared_ptr<TFileWatcher> NewWatcher) {
  std::lock_guard<std::mutex> Hold(WatcherLock);
  Watcher = std::move(NewWatcher);
}

std::shared_ptr<TPeerAbilities> TSyncEngine::PeerAbilities(const std::string& Address,
                                                           uint16_t Port) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  std::shared_ptr<TPeerAbilities>& Known = Peers[Address + ":" + std::to_string(Port)];
  if (!Known) Known = std::make_shared<TPeerAbilities>();
  return Known;
}

void TSyncEngine::ForgetPeer(const std::string& Address) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  std::erase_if(Peers, [&](const auto& Item) { return Item.first.rfind(Address + ":", 0) == 0; });
}

void SyncWithPeer(TSyncEngine& Engine, const std::string& Address, uint16_t Port,
                  TSyncStats& Stats) {
  Stats = TSyncStats{};
  if (Engine.FolderLost || !Engine.FolderIsThere()) {
    // An empty mount point in its place must not be filled.
    Stats.FolderLost = true;
    return;
  }
  const std::shared_ptr<TPeerAbilities> Peer = Engine.PeerAbilities(Address, Port);
  TFileEntries Remote;
  // Where the peer's list stands once this run has dealt with all of it.
  std::optional<TListPosition> Reached;
  // Asked again as a download would be: a peer busy for a moment is no
  // reason to skip a run.
  for (int Attempt = 1;; ++Attempt) {
    if (FetchList(Engine, Address, Port, *Peer, Remote, Reached)) break;
    if (Attempt == DownloadAttempts || Engine.Cancel.Cancelled()) {
      Stats.ListFailed = true;
      return;
    }
    PauseBeforeAttempt(Attempt + 1);
  }
  // Set by whatever leaves an entry undone: the next run asks again from
  // where the last finished run left off.
  std::atomic<bool> Unresolved{false};
  struct TRemember {
    TPeerAbilities& Peer;
    const std::optional<TListPosition>& Reached;
    const std::atomic<bool>& Unresolved;
    const TTransferCancel& Cancel;
    bool Finished = false;
    ~TRemember() {
      if (Finished && Reached && !Unresolved && !Cancel.Cancelled()) Peer.Known = *Reached;
    }
  } Remember{*Peer, Reached, Unresolved, Engine.Cancel};
  if (Remote.empty()) {
    Remember.Finished = true;
    return;
  }
  const std::shared_ptr<TFileWatcher> Watcher = Engine.GetWatcher();

  // First every decision (quick: the lists, and the disk only where the
  // list knows nothing), then the transfers.
  std::vector<TFetchJob> Small, Large;
  TDiskLook Disk(Engine.Folder);
  std::vector<std::string> Resend;
  for (const TFileEntry& R : Remote) {
    if (Engine.Cancel.Cancelled()) return;
    if (R.Name.find("..") != std::string::npos) continue;
    if (!IsSafeWireName(R.Name)) {
      ReportSkipped(R.Name, "not a valid file name here");
      continue;
    }
    if (IsOwnFileName(R.Name)) continue;
    std::string LocalName;
    switch (Decide(Engine, Disk, R, LocalName)) {
      case dcSkip:
        continue;
      case dcResendDelete:
        Resend.push_back(R.Name);
        continue;
      case dcDownload:
        break;
    }
    (R.Size >= ProgressMinSize ? Large : Small).push_back(TFetchJob{&R, std::move(LocalName), {}});
  }

  std::atomic<int32_t> Received{0};
  const std::function<void(const TFetchJob&)> FetchOne = [&](const TFetchJob& Job) {
    if (Fetch(Engine, Address, Port, Job, Watcher, *Peer)) {
      ++Received;
    } else {
      Unresolved = true;
    }
  };
  TLaterJobs Later;
  const std::function<void(const TFetchJob&)> FetchClaimed = [&](const TFetchJob& Job) {
    TClaimedJobs Claimed(Engine, {Job}, Later);
    for (const TFetchJob& Mine : Claimed.Jobs) FetchOne(Mine);
  };
  const std::function<void(const std::vector<TFetchJob>&)> FetchBatch =
      [&](const std::vector<TFetchJob>& Batch) {
        TClaimedJobs Claimed(Engine, Batch, Later);
        FetchInBatches(Engine, Address, Port, Claimed.Jobs, Watcher, *Peer, Received, Unresolved,
                       FetchOne);
      };
  // Small files in batches, each down one connection; from a peer without
  // batches several at a time, a connection each, so that the round trips
  // overlap. Large ones one after the other, each with its progress line.
  std::vector<std::vector<TFetchJob>> Batches;
  if (!Peer->LacksGetFiles) {
    Batches = MakeBatches(std::move(Small));
    Small.clear();
  }
  // A peer not yet known to take batches is asked with one first.
  if (!Batches.empty() && !Peer->HasGetFiles) {
    FetchBatch(Batches.front());
    Batches.erase(Batches.begin());
    if (Peer->LacksGetFiles) {
      Small.clear();
      for (std::vector<TFetchJob>& Batch : Batches)
        for (TFetchJob& Job : Batch) Small.push_back(std::move(Job));
      Batches.clear();
    }
  }
  if (Batches.empty()) {
    RunParallel(Small, MaxParallelDownloads, Engine.Cancel, FetchClaimed);
  } else {
    RunParallel(Batches, ParallelBatches, Engine.Cancel, FetchBatch);
  }
  Stats.Received = Received;
  for (const TFetchJob& Job : Large) {
    if (Engine.Cancel.Cancelled()) break;
    FetchClaimed(Job);
    Stats.Received = Received;
  }
  // What another run was fetching: once it is done, mostly in place.
  for (std::vector<TFetchJob> Waiting = Later.Take(); !Waiting.empty(); Waiting = Later.Take()) {
    for (const TFetchJob& Job : Waiting) {
      Engine.Claims.WaitFree(Job.LocalName, Engine.Cancel);
      if (Engine.Cancel.Cancelled()) break;
      FetchClaimed(Job);
    }
    if (Engine.Cancel.Cancelled()) break;
  }
  Stats.Received = Received;
  // Last: a peer that has just arrived learns who we are meanwhile, and
  // takes delete notices only from peers it knows.
  for (const std::string& Name : Resend) SendDeleteNotice(Address, Port, Name);
  Remember.Finished = true;
}

}  // namespace pondix
