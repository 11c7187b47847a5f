// The application's answers to its workers' events, and the sync threads.
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app.h"
#include "core/captions.h"
#include "fs/scanner.h"
#include "net/discovery.h"
#include "net/transfer_client.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace pondix {

namespace {

void ReportError(const std::exception& E) {
  WriteLine(FormatCaption(CaptionError, {E.what()}), clLightRed, lkError);
}

}  // namespace

// A short-lived thread that runs sync runs against one peer and frees
// itself; the application counts it, so Stop can wait for it.
class TSyncThread {
 public:
  static void Start(TPondixApp& App, const TPeerInfo& Peer, bool Quiet) {
    platform::TWorkerThread([&App, Peer, Quiet] { App.SyncThreadBody(Peer, Quiet); }).Detach();
  }
};

TPeerInfoDynArray TPondixApp::CurrentPeers() {
  // The discovery thread outlives every caller but the main loop, which
  // holds StopLock while it asks.
  TDiscoveryThread* Peers = KnownPeers.load();
  return Peers ? Peers->GetPeers() : TPeerInfoDynArray();
}

void TPondixApp::Beep(int Type) {
  if (Config.Sound) platform::ConsoleBeep(Type);
}

void TPondixApp::HandlePeerJoined(const TPeerInfo& Peer) {
  PeerHeard = true;
  // A datagram can carry any eight bytes as its clock: one that is no
  // number counts as beyond the limit.
  const bool Finite = std::isfinite(Peer.ClockTime);
  const int64_t Drift = Finite ? RoundSeconds(std::fabs(Peer.ClockTime - NowUtc()) * 86400.0) : 0;
  if (Finite && Drift <= MaxClockDriftSec) {
    WriteLine(TimedCaption(CaptionPeerJoined, {Peer.Name, Peer.Address}), clLightGreen);
    Beep(0);
    StartSync(Peer);
    return;
  }
  const TFormatArg DriftText = Finite ? TFormatArg(Drift) : TFormatArg("\xE2\x88\x9E");
  WriteLine(TimedCaption(CaptionClockDrift, {Peer.Name, DriftText, MaxClockDriftSec}), clLightRed,
            lkWarning);
}

std::string TPondixApp::ShownName(const TPeerInfo& Peer) const {
  // A namesake of ours is told apart by its address, as it was when it came.
  return Peer.Name == Config.Name ? Peer.Name + " (" + Peer.Address + ")" : Peer.Name;
}

void TPondixApp::HandlePeerLeft(const TPeerInfo& Peer) {
  WriteLine(TimedCaption(CaptionPeerLeft, {ShownName(Peer)}), clLightRed);
  Beep(0x10);
  // One that comes back may run another version.
  Engine.ForgetPeer(Peer.Address);
  // What waits for it is sent again by a run once it is back (deleted names).
  Engine.Notices.Forget(Peer.Address);
}

void TPondixApp::HandlePeerHeard(const TPeerInfo& Peer) {
  std::lock_guard<std::mutex> Hold(SyncLock);
  auto Found = PeerSync.find(Peer.Address);
  if (Found == PeerSync.end()) return;
  Found->second.Check.Heard(platform::TickMs());
  if (Found->second.Running) Found->second.HeardMeanwhile = true;
}

void TPondixApp::HandleNoticeFailed(const std::string& Address) {
  std::lock_guard<std::mutex> Hold(SyncLock);
  auto Found = PeerSync.find(Address);
  // Only a peer that is synced with: not one whose clock kept it out.
  if (Found != PeerSync.end() && Found->second.Check.Started()) {
    Found->second.Check.Failed(platform::TickMs());
  }
}

void TPondixApp::HandleFileChange(TFileChangeKind Kind, const std::string& Name) {
  LastFolderEventTick = platform::TickMs();
  if (Engine.FolderLost) return;  // looked over as a whole once it is back
  if (Kind == fcRemoved) {
    Local.QueueRemoval(Name);
    return;
  }
  if (!Local.Take(Name)) return;
  Engine.Deleted.Forget(Name);
  // Announced with the rest of its round once the watcher's batch is in
  // (CatchUpChanges), so that one line names a burst of changes.
  PendingChanges.Add(Name);
}

void TPondixApp::AnnounceChanges() {
  for (const std::string& Line : PendingChanges.TakeLines(TimeText())) WriteLine(Line, clYellow);
  NotifyPeersChanged(Engine, CurrentPeers());
}

void TPondixApp::CatchUpChanges() {
  CheckIgnoreFile();
  const int64_t Tick = platform::TickMs();
  if (Tick - LastFolderEventTick >= RemovalQuietMs && Local.RemovalsQueued()) AnnounceRemovals();
  if (Tick - LastFullScanTick >= FullScanEveryMs) HandleMissedChanges();
  // The first round goes at once; changes within the window after it wait
  // for its end and go as one round.
  if (!PendingChanges.Empty() && Changes.Admit(Tick)) AnnounceChanges();
}

void TPondixApp::AnnounceRemovals() {
  const std::vector<std::string> Gone = Local.TakeRemovals();
  if (Gone.empty()) return;
  const TPeerInfoDynArray Peers = CurrentPeers();
  std::vector<TLocalChanges::TUnlisted> Unlisted;
  size_t Count = 0;
  for (const std::string& Name : Gone) {
    Unlisted.push_back(Local.Unlist(Name));
    Count += Unlisted.back().Files.size();
  }
  if (Count == 0) return;
  // The guard against mass deletions: more than half of the files within
  // a minute (a folder emptied by mistake) are held back, not told.
  const int64_t Tick = platform::TickMs();
  while (!RecentRemovals.empty() && Tick - RecentRemovals.front().first > MassDeletionWindowMs)
    RecentRemovals.pop_front();
  size_t Recent = 0;
  for (const auto& [At, Files] : RecentRemovals) Recent += Files;
  RecentRemovals.emplace_back(Tick, Count);
  size_t Listed = 0;
  {
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    Listed = Files.Size();
  }
  const bool Held = Tick < HoldRemovalsUntilTick ||
                    IsMassDeletion(Recent + Count, Listed + Recent + Count);
  if (Held) {
    HoldRemovalsUntilTick = Tick + MassDeletionWindowMs;
    for (const TLocalChanges::TUnlisted& One : Unlisted) {
      for (const TFileEntry& Version : One.Versions)
        Engine.Deleted.Remember(Version.Name, {}, &Version, nullptr, true);
    }
    const size_t HeldNow = Engine.Deleted.HeldCount();
    if (!MassDeletionSaid) {
      MassDeletionSaid = true;
      WriteLine(TimedCaption(CaptionMassDeletion,
                             {int64_t(HeldNow), int64_t(Listed + HeldNow), "within a minute"}),
                clLightRed, lkWarning);
    }
    return;
  }
  for (size_t i = 0; i < Gone.size(); ++i) AnnounceRemoval(Gone[i], Unlisted[i], Peers);
}

void TPondixApp::AnnounceRemoval(const std::string& Name, const TLocalChanges::TUnlisted& Gone,
                                 const TPeerInfoDynArray& Peers) {
  // Nothing of it was listed: nothing for the peers to hear of.
  if (Gone.Files.empty()) return;
  WriteLine(TimedCaption(CaptionFileDeleted, {Name}), clLightRed);
  for (const TFileEntry& Version : Gone.Versions) Engine.Deleted.Remember(Version.Name, {}, &Version);
  for (const std::string& Notice : Gone.Notices) NotifyPeersDeleted(Engine, Notice, Peers);
}

void TPondixApp::HandleMissedChanges() {
  LastFullScanTick = platform::TickMs();
  const std::shared_ptr<TFileWatcher> Current = Engine.GetWatcher();
  if (Current && Current->Incomplete() && !MissedSaid) {
    MissedSaid = true;
    WriteLine(
        TimedCaption(CaptionError, {"Not every folder can be watched here: looking for "
                                    "changes every " +
                                    std::to_string(TFileWatcher::MissedRescanMs / 1000) + " s"}),
        clLightRed, lkError);
  }
  if (Engine.FolderLost) return;
  const std::optional<std::vector<std::string>> Changed = Local.FullScan();
  platform::ReleaseFreeMemory();
  if (!Changed) return;
  LastFolderEventTick = platform::TickMs();
  for (const std::string& Name : *Changed) {
    // The program's own writes are no local change.
    if (Current && Current->IsIgnored(Name)) continue;
    Engine.Deleted.Forget(Name);
    PendingChanges.Add(Name);
  }
  if (PendingChanges.Empty()) return;
  // One round of requests brings every change over.
  Changes.Admit(platform::TickMs());
  AnnounceChanges();
}

void TPondixApp::HandleDeleteNotice(const std::string& Name, const std::string& From) {
  // Its port, to ask it about the name; none when it has left meanwhile.
  TPeerInfo Sender;
  Sender.Address = From;
  for (const TPeerInfo& Peer : CurrentPeers()) {
    if (Peer.Address == From) {
      Sender = Peer;
      Engine.NamePeer(From, ShownName(Peer));
      break;
    }
  }
  // A file that could not go (open elsewhere, the trash out of reach) is
  // tried again by a run soon: the peer's list tells of the deletion.
  if (!ApplyRemoteDelete(Engine, Name, &Sender)) HandleNoticeFailed(From);
}

void TPondixApp::HandleSyncRequest(const std::string& Address) {
  {
    std::lock_guard<std::mutex> Hold(SyncLock);
    // One window per address: one peer's requests (or a stranger's) never
    // swallow another's, and one inside the window is served when it ends
    // (ServeWaitingRequests).
    if (!PeerSync[Address].Requests.Admit(platform::TickMs())) return;
  }
  for (const TPeerInfo& Peer : CurrentPeers()) {
    if (Peer.Address == Address) {
      StartSync(Peer);
      return;
    }
  }
}

void TPondixApp::HandleFilesServed(const std::string& Address, int Count) {
  std::lock_guard<std::mutex> Hold(SyncLock);
  // An address that is no peer's is forgotten soon (ServeWaitingRequests).
  int32_t& Served = PeerSync[Address].Served;
  Served = Count > INT32_MAX - Served ? INT32_MAX : Served + Count;
}

int32_t TPondixApp::TakeServed(const std::string& Address) {
  std::lock_guard<std::mutex> Hold(SyncLock);
  auto Found = PeerSync.find(Address);
  return Found == PeerSync.end() ? 0 : std::exchange(Found->second.Served, 0);
}

void TPondixApp::HandleClipboardChange(const std::string& Text) {
  for (const TPeerInfo& Peer : CurrentPeers()) {
    SendClipboard(Peer.Address, Peer.Port, Text, &Engine.Cancel);
  }
  WriteLine(TimedCaption(CaptionClipboardSent, {int64_t(Text.size())}), clDarkGrey);
}

void TPondixApp::HandleClipboardReceived(const std::string& Text) {
  const std::string Hash = ClipboardHash(Text);  // outside the lock: large texts take a while
  {
    // The fingerprint first: the watcher never sees the text without it.
    std::lock_guard<std::mutex> Hold(ClipboardLock);
    if (ClipboardWatcher) ClipboardWatcher->SetIgnoreHash(Hash);
    if (Clipboard) Clipboard->SetClipboardText(Text);
  }
  WriteLine(TimedCaption(CaptionClipboardReceived, {int64_t(Text.size())}), clLightCyan);
  Beep(0);
}

void TPondixApp::ServeWaitingRequests() {
  std::lock_guard<std::mutex> HoldStop(StopLock);
  if (!Discovery) return;
  const TPeerInfoDynArray Peers = Discovery->GetPeers();
  auto Known = [&Peers](const std::string& Address) -> const TPeerInfo* {
    for (const TPeerInfo& Peer : Peers) {
      if (Peer.Address == Address) return &Peer;
    }
    return nullptr;
  };
  std::vector<std::pair<TPeerInfo, bool>> Due;  // and whether it is a quiet check
  {
    std::lock_guard<std::mutex> Hold(SyncLock);
    const int64_t Tick = platform::TickMs();
    for (auto It = PeerSync.begin(); It != PeerSync.end();) {
      TPeerSyncState& State = It->second;
      const TPeerInfo* Peer = Known(It->first);
      if (State.Requests.Due(Tick)) {
        if (Peer) Due.emplace_back(*Peer, false);
      } else if (Peer && !State.Running && State.Check.Due(Tick)) {
        Due.emplace_back(*Peer, true);
      }
      // Addresses that have gone quiet are forgotten; a known peer's stay,
      // with its checks.
      const bool Idle = !Peer && !State.Requests.Waiting() && !State.Running &&
                        Tick - State.Requests.LastActed() > 60 * SyncRequestRateMs;
      It = Idle ? PeerSync.erase(It) : std::next(It);
    }
  }
  for (const auto& [Peer, Quiet] : Due) StartSync(Peer, Quiet);
}

void TPondixApp::StartSync(const TPeerInfo& Peer, bool Quiet) {
  std::lock_guard<std::mutex> Hold(SyncLock);
  if (SyncStopped) return;
  TPeerSyncState& State = PeerSync[Peer.Address];
  if (State.Running) {
    // Two runs against one peer would fetch the same files twice.
    State.RunAgain = true;
    if (!Quiet) State.AgainLoud = true;
    return;
  }
  try {
    TSyncThread::Start(*this, Peer, Quiet);
  } catch (const std::exception& E) {
    ReportError(E);
    return;
  }
  State.Running = true;
  ++RunningSyncThreads;
}

void TPondixApp::SyncThreadBody(TPeerInfo Peer, bool Quiet) {
  for (;;) {
    bool WentWell = false;
    bool Shown = false;
    try {
      WentWell = SyncPeer(Peer, Quiet, Shown);
    } catch (const std::exception& E) {
      // A folder that went away ends runs; its own line says so. A check
      // that has said nothing stays silent: it is tried again soon.
      if (Shown && !Engine.FolderLost && Engine.FolderIsThere()) ReportError(E);
    } catch (...) {
      if (Shown) {
        WriteLine(FormatCaption(CaptionError, {"Sync with " + Peer.Name + " failed"}), clLightRed,
                  lkError);
      }
    }
    bool AskBack = false;
    if (!Engine.Cancel.Cancelled()) {
      std::lock_guard<std::mutex> Hold(SyncLock);
      TPeerSyncState& State = PeerSync[Peer.Address];
      const int64_t Tick = platform::TickMs();
      if (WentWell) {
        AskBack = State.Check.Failing();
        State.Check.Succeeded(Tick);
      } else {
        State.Check.Failed(Tick);
        // A run that failed while the link came back (its connection was
        // tried just before): the datagram still counts.
        if (State.HeardMeanwhile) State.Check.Heard(Tick);
      }
      State.HeardMeanwhile = false;
    }
    // Back after a failure: the peer may have missed our notices meanwhile,
    // so it is asked to look at our list too.
    if (AskBack) Engine.Notices.SyncRequest(Peer);
    std::unique_lock<std::mutex> Hold(SyncLock);
    TPeerSyncState& State = PeerSync[Peer.Address];
    if (State.RunAgain && !SyncStopped) {
      Quiet = !State.AgainLoud;
      State.RunAgain = false;
      State.AgainLoud = false;
      continue;
    }
    State.Running = false;
    State.RunAgain = false;
    State.AgainLoud = false;
    --RunningSyncThreads;
    // A joining peer's run leaves lists and buffers behind, freed but kept.
    if (RunningSyncThreads == 0) platform::ReleaseFreeMemory();
    // Stop may destroy the application as soon as the count reaches 0: the
    // lock is released and the waiter woken only once this thread is done
    // with everything else.
    std::notify_all_at_thread_exit(SyncEnded, std::move(Hold));
    return;
  }
}

bool TPondixApp::SyncPeer(const TPeerInfo& Peer, bool Quiet, bool& Shown) {
  const std::function<void()> Show = [&] {
    if (Shown) return;
    Shown = true;
    WriteLine(TimedCaption(CaptionSyncing, {Peer.Name}), clLightGrey);
  };
  if (!Quiet) Show();
  // For the lines of what the run takes on from the peer's list (its deletions).
  Engine.NamePeer(Peer.Address, ShownName(Peer));
  TSyncStats Stats;
  SyncWithPeer(Engine, Peer.Address, Peer.Port, Stats, Show);
  if (Engine.Cancel.Cancelled()) return false;
  // Nothing of the peer's doing: its own line says so.
  if (Stats.FolderLost) return true;
  if (Stats.ListFailed) {
    // Not "up to date": nothing could be compared.
    if (Shown) {
      WriteLine(TimedCaption(CaptionError, {"No file list from " + Peer.Name + " (" + Peer.Address +
                                            "): nothing synced"}),
                clLightRed, lkError);
    }
    return false;
  }
  if (!Shown) return !Stats.Unfinished;
  // A run only pulls; what went the other way is what the peer's runs
  // fetched from here since the last result line.
  Stats.Sent = TakeServed(Peer.Address);
  if (Stats.Received > 0 || Stats.Sent > 0) {
    WriteLine(TimedCaption(CaptionSyncResult, {Stats.Received, Stats.Sent}), clLightGrey);
  } else {
    WriteLine(TimedCaption(CaptionUpToDate), clDarkGrey);
  }
  return !Stats.Unfinished;
}

}  // namespace pondix
