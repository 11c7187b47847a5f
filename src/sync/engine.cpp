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
#include "sync/fetch.h"
#include "sync/run_parts.h"

namespace pondix {

namespace {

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
